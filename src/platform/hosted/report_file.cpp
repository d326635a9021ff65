// The report file (ZNTEST_REPORT) as the PC gives it to the records: a file opened for
// appending, each line going out in one write, so that lines of two programs sharing
// the file never interleave. A write that the file takes only in part is cut off
// again, so that no torn line stays for the next record to be glued to. The records
// themselves, their lines and what is said of those lost are the program's
// (base/adapter).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "fileio/own_file.h"
#include "fileio/replace_file.h"
#include "platform/hosted/hosted.h"
#include "platform/hosted/line_db.h"
#include "platform/hosted/record_database.h"
#include "platform/platform.h"

namespace {

std::mutex g_mutex;
int g_fd = -1;
std::atomic<bool> g_host{false};
// A line's database in place of the file (ZNTEST_REPORT a connection string); kept
// to the end of the process, as the file's descriptor is.
hosted::RecordDatabase& g_db = *new hosted::RecordDatabase;
// The records' hooks for the run's end (at_records_end).
std::atomic<void (*)(RunEnd)> g_cut_short{nullptr};
std::atomic<std::string (*)()> g_lost_line{nullptr};

}  // namespace

int64_t utc_time_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const char* machine_kind() { return g_host.load() ? "host" : "simulated"; }

std::string station_name() { return hosted::line_station(); }

std::string run_uuid() { return hosted::line_run_id(); }

bool is_database_name(const std::string& report) { return hosted::is_connection_string(report); }

bool report_database_open(const std::string& conninfo, std::string& problem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_db.open(conninfo, problem);
}

bool report_database_store(const ReportRow& record, std::string& problem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_db.store(record.time, record.card, record.function, record.outcome, record.body, problem);
}

bool report_file_open(const std::string& path, std::string& problem) {
    int fd = fileio::open_own_file(path, O_WRONLY | O_APPEND, problem);
    if (fd < 0) return false;
    // The rule c46.pkt has: a file that grants nobody write permission stays as it is,
    // also for root, whom the system lets open it.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !fileio::root_may_write(st)) {
        problem = std::strerror(EACCES);
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0) close(g_fd);
    g_fd = fd;
    return true;
}

bool report_file_append(std::string_view line, std::string& problem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd < 0) {
        problem = "no report file is open";
        return false;
    }
    ssize_t n = -1;
    do n = write(g_fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        problem = std::strerror(errno);
        return false;
    }
    if (static_cast<std::size_t>(n) == line.size()) return true;
    // The line is whole or not there: the bytes the file took go again. They end where
    // this descriptor's offset stands after the appending write.
    off_t end = lseek(g_fd, 0, SEEK_CUR);
    bool cut = end >= n && ftruncate(g_fd, end - n) == 0;
    problem = "the file took " + std::to_string(n) + " of a record's " + std::to_string(line.size()) + " bytes" +
              (cut ? "" : ", and they could not be cut off again");
    return false;
}

void at_records_end(RecordsEnd hooks) {
    g_cut_short.store(hooks.cut_short);
    g_lost_line.store(hooks.lost_line);
}

namespace hosted {

void set_host_machine(bool host) { g_host.store(host); }

void report_end_in_progress(int status) {
    void (*cut_short)(RunEnd) = g_cut_short.load();
    if (cut_short == nullptr) return;
    if (status > SIGNAL_STATUS_BASE)
        cut_short(RunEnd::signal);
    else if (status == END_OF_INPUT_STATUS || status == UNTIL_STATUS || status == KEY_SCRIPT_STATUS)
        cut_short(RunEnd::keys_ended);
    else
        cut_short(RunEnd::machine);
}

std::string report_end_message() {
    std::string (*lost_line)() = g_lost_line.load();
    return lost_line != nullptr ? lost_line() : "";
}

}  // namespace hosted
