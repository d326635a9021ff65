// A shell command that runs the real binary with its standard output and error
// redirected into files, and what it left there.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct RunResult {
    int status = -1;  // the exit status; -1 when the command did not exit
    std::string out, err;
};

// Runs cmd, which writes the binary's output to the file out and its errors to err.
inline RunResult run_shell(const std::string& cmd, const std::string& out, const std::string& err) {
    RunResult r;
    int w = std::system(cmd.c_str());
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    std::stringstream so, se;
    so << std::ifstream(out).rdbuf();
    se << std::ifstream(err).rdbuf();
    r.out = so.str();
    r.err = se.str();
    return r;
}
