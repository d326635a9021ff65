// The verdict of a result record, by one set of rules for the program that writes the
// records and for zntest-report that reads them: "pass", "fail" or "not run" (the run
// was left before it tested anything). The rules only look at the record, never at
// the card, so that a record read back from a file is judged as it was when written.
#pragma once

#include <string>
#include <string_view>

#include "base/adapter/result_records.h"

// One object each for every file that includes this (inline), so that a verdict may be
// told by its address: each string literal of its own could stand at an address of its
// own in each file.
inline constexpr char VERDICT_PASS[] = "pass";
inline constexpr char VERDICT_FAIL[] = "fail";
inline constexpr char VERDICT_NOT_RUN[] = "not run";

struct Verdict {
    const char* verdict;  // one of the three above
    std::string why;      // what failed or why nothing ran, as the screen said it; "" for a pass
};

// The function test: FAIL in any row fails it, a run that got through all its rows
// passes, one left before its first row did not run; one cut short after rows that
// passed, refused (the card was not initialized) or whose card could not be reached
// fails.
// A network run passes when it sent and received at least one frame, every frame sent
// was echoed (the master, the loopbacks) or every frame received was echoed back (the
// responder), and no error counter moved (network_error_counter); it fails on "no
// responder" and "time-out"; with no frame either way it did not run.
// A wake-up test passes when the side reached its last state (the target: the card
// woke in each low power state and the sender acknowledged it; the sender: every
// report of the target came); a failure shown fails it, Esc before the partner
// answered is no run, Esc later a fail.
// A production run passes when the card was programmed and its EEPROM read back as
// written, with no write that did not end; the template run, a card selection left
// and a run ended before it wrote anything did not run; all else fails.
// The EEPROM screen's upload as the production run (declined or no file: not run);
// its download passes when the file was saved; a port selection passes when an entry
// was chosen, Esc is no run.
Verdict judge_record(const ResultRecord& record);

// The counters of a network run's window that only errors move: the transmit and
// receive error summaries and every condition that sets them (underflow, excess and
// late collisions, no carrier, loss of carrier, transmit jabber time-out; FIFO
// overflow, CRC error, receive watchdog, collision seen, frame too long, runt frame,
// descriptor error), and the master's and responder's own counts of frames that came
// back wrong or not at all (non-echo packets, string compare errors, transmit and
// echo time-outs). Deferrals, collisions that were retried, heartbeat fails, dribbling
// bits, multicast and Ethernet-type frames are conditions of a healthy link.
bool network_error_counter(std::string_view name);
