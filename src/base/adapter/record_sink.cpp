#include "base/adapter/record_sink.h"

#include "platform/platform.h"

std::unique_ptr<ReportFileSink> ReportFileSink::open(const std::string& path, std::string& problem) {
    if (!report_file_open(path, problem)) return nullptr;
    return std::unique_ptr<ReportFileSink>(new ReportFileSink(path));
}

bool ReportFileSink::append(std::string_view line, std::string& problem) { return report_file_append(line, problem); }

std::unique_ptr<RecordSink> open_record_sink(const std::string& report, std::string& error) {
    std::string problem;
    std::unique_ptr<RecordSink> sink = ReportFileSink::open(report, problem);
    if (!sink) error = "zntest: ZNTEST_REPORT: " + report + ": " + problem;
    return sink;
}
