/*
 * Stores finished record lines in a report file or a database, whichever the report setting names.
 * open_record_sink() picks the kind, and each open() creates its object only after the platform
 * has opened the target, so a null pointer always comes with an error text. append() then hands
 * each line on and returns the platform's result.
 */
#include "base/adapter/record_sink.h"

#include <nlohmann/json.hpp>

#include "platform/platform.h"

std::unique_ptr<ReportFileSink> ReportFileSink::open(const std::string& path, std::string& problem) {
    if (!report_file_open(path, problem)) return nullptr;
    return std::unique_ptr<ReportFileSink>(new ReportFileSink(path));
}

bool ReportFileSink::append(std::string_view line, std::string& problem) { return report_file_append(line, problem); }

std::unique_ptr<DatabaseSink> DatabaseSink::open(const std::string& conninfo, std::string& problem) {
    if (!report_database_open(conninfo, problem)) return nullptr;
    return std::unique_ptr<DatabaseSink>(new DatabaseSink());
}

bool DatabaseSink::append(std::string_view line, std::string& problem) {
    // The newline only separates lines in a file; the stored body goes without it.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // The columns come from the line the records made: one source for both.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    // Parsing is told not to throw, so bad text arrives here as a discarded value.
    if (record.is_discarded() || !record.is_object()) {
        problem = "the record is not one JSON object";
        return false;
    }
    ReportRow row;
    row.time = record.value("time", "");
    // A record without a card has null here, and the column then keeps its initial value.
    const nlohmann::json& card = record["card"];
    if (card.is_object()) row.card = card.value("network_id", "");
    row.function = record.value("function", "");
    row.outcome = record.value("outcome", "");
    row.body = std::string(line);
    return report_database_store(row, problem);
}

std::unique_ptr<RecordSink> open_record_sink(const std::string& report, std::string& error) {
    std::string problem;
    if (is_database_name(report)) {
        std::unique_ptr<RecordSink> db = DatabaseSink::open(report, problem);
        if (!db) error = "zntest: ZNTEST_REPORT: the database: " + problem;
        return db;
    }
    std::unique_ptr<RecordSink> sink = ReportFileSink::open(report, problem);
    if (!sink) error = "zntest: ZNTEST_REPORT: " + report + ": " + problem;
    return sink;
}
