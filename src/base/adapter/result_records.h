// The records a test station keeps: each finished function's result, one JSON object
// a line (man/zntest-report.schema.json). Texts are as the screen showed them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The selected card: its PCI place and identity, network ID, I/O base and interrupt.
struct ResultCard {
    uint8_t bus, device, function;
    uint16_t vendor_id, device_id;
    uint8_t revision;
    uint8_t network_id[6];
    uint32_t io_base;
    uint8_t interrupt_line;
};
// F2: a row of the function test's window, its PASS or FAIL, and the failure text the
// run showed for it ("" when it showed none).
struct FunctionTestRow {
    std::string name;
    bool passed;
    std::string message;
    // The EEPROM test's row only: whether the words it wrote over read back as before.
    std::optional<bool> words_restored = std::nullopt;
};
struct FunctionTestResult {
    std::vector<FunctionTestRow> rows;  // the rows that got a result, top to bottom
    bool stopped;                       // Esc at a failure ended the run early
};
// The production run and the EEPROM screen's upload and download.
struct EepromResult {
    std::string old_id, new_id, next_id;  // network IDs; "" where the function has none
    int words_written;                    // words the run wrote, checksum words included
    int words_failed;                     // writes whose cycle did not end in time
    std::string verify;                   // "ok", "mismatch at byte NNh: wrote XX, read YY", "" (none)
    int exit_status;                      // the process's exit status; -1 for the menu's functions
    std::string problem;                  // what stopped it, as the screen said
};
// A network run, either side, with every counter of its window by name.
struct NetworkRunResult {
    std::string mode;  // "ping-pong master", "ping-pong responder", "external loopback", ...
    std::string side;  // "master" or "responder"
    uint32_t run_time_ms;
    uint32_t frames_sent, frames_received;
    std::vector<std::pair<std::string, uint32_t>> counters;
    int tx_kbps, rx_kbps;  // the last figures shown, -1 when none was
    int frame_length = -1;  // the length of the last frame sent, -1 when none was
    std::string menu_name;  // the mode as its menu shows it: "Ping-Pong Master Mode", ...
};
// A Wake-on-LAN test, either side.
struct WakeUpResult {
    std::string side;  // "target" or "sender"
    std::string test;  // "magic packet" or "wake-up frame"
    int state;         // the state the run reached
    std::vector<std::string> rows;  // the window's rows as the run left them
    std::string final_row;
    std::string failure;  // the failure shown, "" when none
    std::optional<uint16_t> pmcsr;  // the target: its card's PMCSR as the run left it
};
struct PortSelectResult {
    std::string choice;  // the menu text chosen, "" on Esc
    std::string link;    // "100 Full", "10 Half", ... or "none", as the card reported it at the end
};
using ResultDetails =
    std::variant<std::monostate, FunctionTestResult, EepromResult, NetworkRunResult, WakeUpResult, PortSelectResult>;
struct ResultRecord {
    std::string version;
    std::string function;  // "function_test", "production_run", ...
    std::string outcome;
    std::string verdict;  // "pass", "fail" or "not run" (base/adapter/verdict.h)
    std::optional<ResultCard> card;  // none when the run ended before a card was chosen
    ResultDetails details;
};

// What the run adds to every record as it is written.
struct RecordStamp {
    std::string time;     // when it was written: UTC, ISO 8601 with milliseconds (utc_text)
    std::string machine;  // the machine's kind: "simulated" or "host"
    std::string started;  // when its function started, as `time`
    int64_t duration_ms;  // how long it took
    std::string station;  // ZNTEST_STATION, else the host's name
    std::string run;      // the program run's UUID, the same in all its records
};
// Records with the fields of this version: when, how long, where, which run, verdict.
constexpr int RECORD_VERSION = 2;
// The record's line of the report, line end included. Fields in the order the schema
// documents them; a text off the screen in UTF-8, its character codes as the screen
// shows them.
std::string record_line(const ResultRecord& record, const RecordStamp& stamp);
// Milliseconds since 1970-01-01 UTC as the records write a time: 2026-12-21T11:32:34.229Z.
std::string utc_text(int64_t ms);
// Network ID bytes as the records and the screens write them: 00-54-5A-00-00-18.
std::string network_id_text(const uint8_t* id);
