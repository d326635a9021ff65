#include "base/adapter/result_report.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/adapter/controller_init.h"
#include "base/adapter/program_version.h"
#include "base/adapter/verdict.h"
#include "base/model/register_model.h"
#include "platform/platform.h"

namespace {

std::mutex g_mutex;
std::unique_ptr<RecordSink> g_sink;
std::string g_failure;  // the first record lost, for the end of the run
unsigned g_lost = 0;
// The function under way (record_in_progress), written should the run end before it.
std::optional<ResultRecord> g_in_progress;
// The run's own fields in every record, and when the function under way started.
std::string g_station, g_run;
int64_t g_started_ms = 0;

// With the lock held.
void write_record(const ResultRecord& record) {
    if (!g_sink) return;
    std::string problem;
    int64_t now = utc_time_ms();
    RecordStamp stamp{utc_text(now), machine_kind(), utc_text(g_started_ms), now - g_started_ms, g_station, g_run};
    if (g_sink->append(record_line(record, stamp), problem)) return;
    ++g_lost;
    if (g_failure.empty()) g_failure = problem;
}

void cut_short(RunEnd how) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_in_progress) return;
    ResultRecord record = std::move(*g_in_progress);
    g_in_progress.reset();
    switch (how) {
    case RunEnd::signal: record.outcome = "interrupted"; break;
    case RunEnd::keys_ended: record.outcome = "keys ended"; break;
    case RunEnd::machine:
        record.outcome = "card not reachable";
        record.verdict = "fail";
        break;
    }
    write_record(record);
}

std::string lost_line() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_failure.empty() || !g_sink) return "";
    return "zntest: ZNTEST_REPORT: " + g_sink->name() + ": " + std::to_string(g_lost) +
           (g_lost == 1 ? " record was" : " records were") + " not written: " + g_failure;
}

ResultRecord make_record(const std::optional<ResultCard>& card, const char* function, const char* outcome,
                         ResultDetails details) {
    char version[16];
    std::snprintf(version, sizeof version, "%d.%02d", PROGRAM_VERSION_MAJOR, PROGRAM_VERSION_MINOR);
    ResultRecord r;
    r.version = version;
    r.function = function;
    r.outcome = outcome;
    r.card = card;
    r.details = std::move(details);
    r.verdict = judge_record(r).verdict;
    return r;
}

}  // namespace

bool start_records(const std::string& report, std::string& error) {
    std::unique_ptr<RecordSink> sink = open_record_sink(report, error);
    if (!sink) return false;
    keep_records(std::move(sink));
    return true;
}

void keep_records(std::unique_ptr<RecordSink> sink) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sink = std::move(sink);
        g_station = station_name();
        g_run = run_uuid();
        g_started_ms = utc_time_ms();  // the production run's start: the program's
    }
    at_records_end({cut_short, lost_line});
}

bool result_records_kept() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sink != nullptr;
}

void record_result(const ResultRecord& record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_in_progress.reset();
    write_record(record);
    g_started_ms = utc_time_ms();
}

void record_started() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_started_ms = utc_time_ms();
}

void record_in_progress(const ResultRecord& record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_sink) g_in_progress = record;
}

ResultCard result_card() {
    ResultCard c{};
    c.bus = static_cast<uint8_t>(adapter.pci_bus);
    c.device = static_cast<uint8_t>(adapter.pci_device);
    c.function = 0;  // the program finds function 0 of each device
    c.vendor_id = vendor_id();
    c.device_id = device_id();
    c.revision = revision_id();
    std::memcpy(c.network_id, adapter.station_address, sizeof c.network_id);
    // Clears the I/O flag in bit 0 but keeps the upper half, which adapter.io_base cuts off.
    c.io_base = pci_shadow[PCI_BAR0].value & ~1u;
    c.interrupt_line = irq_line();
    return c;
}

void report_result(const char* function, const char* outcome, ResultDetails details) {
    record_result(make_record(result_card(), function, outcome, std::move(details)));
}

void report_result(const std::optional<ResultCard>& card, const char* function, const char* outcome,
                   ResultDetails details) {
    record_result(make_record(card, function, outcome, std::move(details)));
}

void report_in_progress(const char* function, ResultDetails details) {
    if (!result_records_kept()) return;
    // Its verdict should a signal or the end of the keys cut it short.
    ResultRecord r = make_record(result_card(), function, "interrupted", std::move(details));
    r.outcome.clear();
    record_in_progress(r);
}

std::string image_network_id(const uint8_t* image) {
    uint8_t id[6];
    network_id_of_image(image, id);
    return network_id_text(id);
}
