// A record's line of the report: one JSON object, its fields in the order the schema
// documents them.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/adapter/result_records.h"
#include "platform/pc_charset.h"

namespace {

using json = nlohmann::ordered_json;

// digits is a minimum width: hex(5, 2) gives "05", while a wider value is printed whole. Eight
// digits of a 32-bit value fit the buffer with room to spare.
std::string hex(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

// Texts the program leaves empty where it has none are null in the record.
json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// A text off the screen: its characters as the screen shows them.
std::string glyphs(const std::string& s) { return cp437_text_utf8(s); }

// The emptiness test comes before the conversion, so a missing text becomes null and not an empty
// string.
json glyphs_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(glyphs(s)); }

// The identities and the I/O base are hexadecimal strings with leading zeros kept, while bus,
// device, function and interrupt line stay JSON numbers.
json card_json(const ResultCard& c) {
    return {{"bus", c.bus},
            {"device", c.device},
            {"function", c.function},
            {"vendor_id", hex(c.vendor_id, 4)},
            {"device_id", hex(c.device_id, 4)},
            {"revision", hex(c.revision, 2)},
            {"network_id", network_id_text(c.network_id)},
            {"io_base", hex(c.io_base, 8)},
            {"interrupt_line", c.interrupt_line}};
}

// The visitor for a record's details: std::visit picks the overload by the type the variant holds,
// so a new type of details needs an overload here before record_line() compiles. A record without
// details gives an empty object, not null, which lets record_line() add a key to it.
struct Details {
    json operator()(const std::monostate&) const { return json::object(); }
    json operator()(const FunctionTestResult& r) const {
        json rows = json::array();
        for (const FunctionTestRow& row : r.rows) {
            json entry = {
                {"name", glyphs(row.name)}, {"result", row.passed ? "PASS" : "FAIL"}, {"message", glyphs(row.message)}};
            // The key is present only in rows that carry a count; the others leave it out instead
            // of giving null.
            if (row.words_restored) entry["words_restored"] = *row.words_restored;
            rows.push_back(std::move(entry));
        }
        return {{"rows", rows}, {"stopped", r.stopped}};
    }
    json operator()(const EepromResult& r) const {
        return {{"old_id", text_or_null(r.old_id)},
                {"new_id", text_or_null(r.new_id)},
                {"next_id", text_or_null(r.next_id)},
                {"words_written", r.words_written},
                {"words_failed", r.words_failed},
                {"verify", text_or_null(r.verify)},
                {"exit_status", r.exit_status < 0 ? json(nullptr) : json(r.exit_status)},
                {"problem", text_or_null(r.problem)}};
    }
    // Negative rates and a negative frame length stand for "not measured" and become null, so a
    // rate of 0 stays distinct from no rate at all.
    json operator()(const NetworkRunResult& r) const {
        json counters = json::object();
        for (const auto& [name, value] : r.counters) counters[name] = value;
        return {{"mode", r.mode},
                {"side", r.side},
                {"run_time_ms", r.run_time_ms},
                {"frames_sent", r.frames_sent},
                {"frames_received", r.frames_received},
                {"counters", counters},
                {"tx_kbps", r.tx_kbps < 0 ? json(nullptr) : json(r.tx_kbps)},
                {"rx_kbps", r.rx_kbps < 0 ? json(nullptr) : json(r.rx_kbps)},
                {"frame_length", r.frame_length < 0 ? json(nullptr) : json(r.frame_length)},
                {"menu_name", r.menu_name}};
    }
    // An empty failure becomes null, but an empty final row stays an empty string.
    json operator()(const WakeUpResult& r) const {
        json rows = json::array();
        for (const std::string& row : r.rows) rows.push_back(glyphs(row));
        return {{"side", r.side},
                {"test", r.test},
                {"state", r.state},
                {"rows", rows},
                {"final_row", glyphs(r.final_row)},
                {"failure", glyphs_or_null(r.failure)},
                {"power", power(r.pmcsr)}};
    }
    // PMCSR as the card's power state (its low two bits) and its PME enable and status.
    static json power(const std::optional<uint16_t>& pmcsr) {
        // Without a PMCSR value the whole power field is null. Otherwise the mask keeps the index
        // within the four names: 8103h gives D3 with both pme_enable and pme_status true.
        if (!pmcsr) return nullptr;
        static const char* const STATES[] = {"D0", "D1", "D2", "D3"};
        return {{"state", STATES[*pmcsr & 3]}, {"pme_enable", (*pmcsr & 0x0100) != 0},
                {"pme_status", (*pmcsr & 0x8000) != 0}};
    }
    json operator()(const PortSelectResult& r) const {
        return {{"choice", glyphs_or_null(r.choice)}, {"link", r.link}};
    }
};

}  // namespace

// Builds the details first, then the whole object, and writes it without indentation. Line breaks
// inside texts are escaped by the JSON writer, so the newline added at the end is the only one and
// one record is one line.
std::string record_line(const ResultRecord& record, const RecordStamp& stamp) {
    json details = std::visit(Details{}, record.details);
    // The production run: the ID the card holds now, once programmed and verified.
    if (record.function == "production_run") {
        // The ID is given only if the details are an EEPROM result, the outcome begins with
        // "programmed" and the verification reads "ok". In every other case the key is still
        // written, as null, so each production_run record has it.
        const auto* d = std::get_if<EepromResult>(&record.details);
        bool programmed = d != nullptr && record.outcome.rfind("programmed", 0) == 0 && d->verify == "ok";
        details["programmed_id"] = programmed ? text_or_null(d->new_id) : json(nullptr);
    }
    json line = {{"time", stamp.time},
                 {"record_version", RECORD_VERSION},
                 {"started", stamp.started},
                 {"duration_ms", stamp.duration_ms < 0 ? 0 : stamp.duration_ms},
                 {"station", stamp.station},
                 {"run", stamp.run},
                 {"version", record.version},
                 {"machine", stamp.machine},
                 {"card", record.card ? card_json(*record.card) : json(nullptr)},
                 {"function", record.function},
                 {"outcome", record.outcome},
                 {"verdict", record.verdict},
                 {"details", std::move(details)}};
    // A file name in a problem text may hold bytes that are no UTF-8: they are replaced.
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Milliseconds since 1970-01-01 UTC become a date and a time of day. 0 gives
// 1970-01-01T00:00:00.000Z.
std::string utc_text(int64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds{ms}};
    // Rounding down, not toward zero, keeps the time of day positive before 1970: -1 ms falls on
    // day -1 with 86,399,999 ms left, which is 1969-12-31T23:59:59.999Z.
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{t - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return buf;
}

// Reads six bytes at id, which must not be null; the text is 17 characters long.
std::string network_id_text(const uint8_t* id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
    return buf;
}
