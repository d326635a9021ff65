// The report file as the tests read it: its lines as JSON objects, and each line
// checked against the published schema by the validator Debian ships for it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process_run.h"
#include "temp_dir.h"

inline std::vector<std::string> report_lines(const std::string& path) { return lines_of(read_file(path)); }

// The records, parsed; a line that is no JSON gives a null entry.
inline std::vector<nlohmann::json> report_records(const std::string& path) {
    std::vector<nlohmann::json> records;
    for (const std::string& line : report_lines(path))
        records.push_back(nlohmann::json::parse(line, nullptr, false).is_discarded() ? nlohmann::json()
                                                                                     : nlohmann::json::parse(line));
    return records;
}

// "" when every line of the file is a record the schema allows; otherwise what the
// validator said.
inline std::string schema_problems(const std::string& path) {
    std::string out;
    int st = run_program({"/usr/bin/python3", ZNTEST_SOURCE_DIR "/tests/validate_records.py",
                          ZNTEST_SOURCE_DIR "/man/zntest-report.schema.json", path},
                         {}, &out, 60000);
    if (exit_code(st) == 0) return "";
    return out.empty() ? "the validator did not run (status " + std::to_string(st) + ")" : out;
}
