// Runs the real zntest as a production script does: in a given directory, with a
// given standard input, its output collected; optionally killed at a given moment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

struct ProcessResult {
    bool ran = false;        // the program could be started
    bool exited = false;     // ended by itself
    int status = -1;         // its exit status when it exited
    int signal = 0;          // the signal that ended it otherwise
    bool timed_out = false;  // killed because it overran timeout_ms
    std::string out;         // standard output and standard error
};

// kill_after_us >= 0: SIGKILL that many microseconds after the start (unless it has
// ended by then).
ProcessResult run_zntest_in(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
                            const std::map<std::string, std::string>& env, int timeout_ms, long kill_after_us = -1);
