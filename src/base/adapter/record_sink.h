// Where the records go. A kind of store is a class of its own beside the report file,
// chosen at start by what ZNTEST_REPORT names; the records and their lines do not
// change with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

class RecordSink {
public:
    virtual ~RecordSink() = default;
    // Stores one record's line (its line end included) whole, or not at all: false with
    // `problem` set, and the record is lost.
    virtual bool append(std::string_view line, std::string& problem) = 0;
    // The store as messages name it (the report file's path).
    virtual const std::string& name() const = 0;
};

// The report file: the platform's, opened at start, appended to a line at a time.
class ReportFileSink final : public RecordSink {
public:
    // The file at `path`, or none with `problem` set (the path not included).
    static std::unique_ptr<ReportFileSink> open(const std::string& path, std::string& problem);
    bool append(std::string_view line, std::string& problem) override;
    const std::string& name() const override { return path_; }

private:
    explicit ReportFileSink(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// A line's database (ZNTEST_REPORT a connection string): each record one row, its line
// whole and its time, station, run, card, function and outcome as columns of their own.
class DatabaseSink final : public RecordSink {
public:
    // Connected, or none with `problem` set.
    static std::unique_ptr<DatabaseSink> open(const std::string& conninfo, std::string& problem);
    bool append(std::string_view line, std::string& problem) override;
    const std::string& name() const override { return name_; }

private:
    DatabaseSink() = default;
    std::string name_ = "the database";  // the string itself may hold a password
};

// The store `report` (ZNTEST_REPORT's value) names: a line's database or a file's path. None, with the one
// line that says why, when it cannot be used.
std::unique_ptr<RecordSink> open_record_sink(const std::string& report, std::string& error);
