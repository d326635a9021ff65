// The report file (ZNTEST_REPORT): one JSON object a line for each finished function.
// Each line goes out in one write to a file opened for appending, so lines of two
// programs sharing the file never interleave; a write that fails loses that record,
// never the run, and is told once the terminal is given back. A write that the file
// takes only in part is cut off again, so that no torn line stays for the next record
// to be glued to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fileio/replace_file.h"
#include "platform/hosted/hosted.h"
#include "platform/hosted/line_db.h"
#include "platform/hosted/record_database.h"
#include "platform/hosted/terminal/cp437.h"
#include "platform/platform.h"

namespace {

// Fields in the order the records document them.
using json = nlohmann::ordered_json;

std::mutex g_mutex;
int g_fd = -1;
std::string g_path;
// A line's database in place of the file (ZNTEST_REPORT a connection string).
hosted::RecordDatabase& g_db = *new hosted::RecordDatabase;
std::string g_machine;
std::string g_failure;  // the first failed write, for the end of the run
unsigned g_lost = 0;
// The function under way (record_in_progress), written should the run end before it.
std::optional<ResultRecord> g_in_progress;

std::string hex(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

std::string id_text(const uint8_t* id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
    return buf;
}

// Texts the program leaves empty where it has none are null in the record.
json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// A text off the screen: its code page 437 characters as the screen shows them.
std::string glyphs(const std::string& s) {
    std::string out;
    for (char ch : s) {
        auto code = static_cast<uint8_t>(ch);
        if (code >= 0x20 && code < 0x7F) {
            out += ch;
            continue;
        }
        terminal::append_utf8(out, code == 0 ? U' ' : terminal::cp437_glyph(code));
    }
    return out;
}

json glyphs_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(glyphs(s)); }

std::string utc_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
    return buf;
}

json card_json(const ResultCard& c) {
    return {{"bus", c.bus},
            {"device", c.device},
            {"function", c.function},
            {"vendor_id", hex(c.vendor_id, 4)},
            {"device_id", hex(c.device_id, 4)},
            {"revision", hex(c.revision, 2)},
            {"network_id", id_text(c.network_id)},
            {"io_base", hex(c.io_base, 8)},
            {"interrupt_line", c.interrupt_line}};
}

struct Details {
    json operator()(const std::monostate&) const { return json::object(); }
    json operator()(const FunctionTestResult& r) const {
        json rows = json::array();
        for (const FunctionTestRow& row : r.rows) {
            json entry = {
                {"name", glyphs(row.name)}, {"result", row.passed ? "PASS" : "FAIL"}, {"message", glyphs(row.message)}};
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
                {"rx_kbps", r.rx_kbps < 0 ? json(nullptr) : json(r.rx_kbps)}};
    }
    json operator()(const WakeUpResult& r) const {
        json rows = json::array();
        for (const std::string& row : r.rows) rows.push_back(glyphs(row));
        return {{"side", r.side},
                {"test", r.test},
                {"state", r.state},
                {"rows", rows},
                {"final_row", glyphs(r.final_row)},
                {"failure", glyphs_or_null(r.failure)}};
    }
    json operator()(const PortSelectResult& r) const {
        return {{"choice", glyphs_or_null(r.choice)}, {"link", r.link}};
    }
};

void note_failure(const std::string& why) {
    ++g_lost;
    if (g_failure.empty()) g_failure = why;
}

// With the lock held.
void write_record(const ResultRecord& record) {
    if (g_fd < 0 && !g_db.is_open()) return;
    json line = {{"time", utc_now()},
                 {"version", record.version},
                 {"machine", g_machine},
                 {"card", record.card ? card_json(*record.card) : json(nullptr)},
                 {"function", record.function},
                 {"outcome", record.outcome},
                 {"details", std::visit(Details{}, record.details)}};
    // A file name in a problem text may hold bytes that are no UTF-8: they are replaced.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (g_db.is_open()) {
        std::string why;
        text.pop_back();
        if (!g_db.store(line["time"], record.card ? id_text(record.card->network_id) : "", record.function,
                        record.outcome, text, why))
            note_failure(why);
        return;
    }
    ssize_t n = -1;
    do n = write(g_fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        note_failure(std::strerror(errno));
    } else if (static_cast<std::size_t>(n) != text.size()) {
        // The record is whole or not there: the bytes the file took go again. They end
        // where this descriptor's offset stands after the appending write.
        off_t end = lseek(g_fd, 0, SEEK_CUR);
        bool cut = end >= n && ftruncate(g_fd, end - n) == 0;
        note_failure("the file took " + std::to_string(n) + " of a record's " + std::to_string(text.size()) +
                     " bytes" + (cut ? "" : ", and they could not be cut off again"));
    }
}

}  // namespace

namespace hosted {

bool report_start(const std::string& path, const std::string& machine_kind, std::string& error) {
    if (hosted::is_connection_string(path)) {
        // The string may hold a password: it is never repeated.
        std::string problem;
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_db.open(path, problem)) {
            error = "zntest: ZNTEST_REPORT: the database: " + problem;
            return false;
        }
        g_path = "the database";
        g_machine = machine_kind;
        return true;
    }
    const std::string what = "zntest: ZNTEST_REPORT: " + path + ": ";
    // Never through a planted link, never blocked by a FIFO: only a regular file is a report.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        int e = errno;
        struct stat st {};
        if (e == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            error = what + "is a symbolic link: a report file is not reached through one";
        else if (e == ENXIO)
            error = what + "is not a regular file";
        else
            error = what + std::strerror(e);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = what + "is not a regular file";
        close(fd);
        return false;
    }
    // The rule c46.pkt has: a file that grants nobody write permission stays as it is,
    // also for root, whom the system lets open it.
    if (!fileio::root_may_write(st)) {
        error = what + std::strerror(EACCES);
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fd = fd;
    g_path = path;
    g_machine = machine_kind;
    return true;
}

std::string report_end_message() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_failure.empty()) return "";
    return "zntest: ZNTEST_REPORT: " + g_path + ": " + std::to_string(g_lost) +
           (g_lost == 1 ? " record was" : " records were") + " not written: " + g_failure;
}

}  // namespace hosted

bool result_records_kept() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_fd >= 0 || g_db.is_open();
}

void record_result(const ResultRecord& record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_in_progress.reset();
    write_record(record);
}

void record_in_progress(const ResultRecord& record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0 || g_db.is_open()) g_in_progress = record;
}

namespace hosted {

void report_end_in_progress(int status) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_in_progress) return;
    ResultRecord record = std::move(*g_in_progress);
    g_in_progress.reset();
    if (status > SIGNAL_STATUS_BASE)
        record.outcome = "interrupted";
    else if (status == END_OF_INPUT_STATUS || status == UNTIL_STATUS || status == KEY_SCRIPT_STATUS)
        record.outcome = "keys ended";
    else
        record.outcome = "card not reachable";  // the machine ended the run
    write_record(record);
}

}  // namespace hosted
