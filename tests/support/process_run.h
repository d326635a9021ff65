// Programs run by the tests and the benchmarks: any program with its output collected
// and a bound on its time, the real binary run by the shell as a script runs it, the
// zntest-machine tool, and a wait for a condition.
#pragma once

#include <sys/wait.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// `s` as one shell word.
std::string shell_quote(const std::string& s);

// The exit status in a wait status; -1 when the program did not exit (or was not run).
inline int exit_code(int wait_status) {
    return wait_status >= 0 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Runs a program (searched in PATH) with the environment changed by `env` and without
// the variables in `unset`, standard input from /dev/null, collecting its standard
// output (and its standard error with it, when with_errors); kills it after
// timeout_ms. Returns the wait status, or -1 when it could not be run or was killed.
int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                std::string* out, int timeout_ms);
int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::vector<std::string>& unset, std::string* out, int timeout_ms, bool with_errors = false);

struct RunResult {
    int status = -1;  // the exit status; -1 when the command did not exit
    std::string out, err;
};

// Runs the shell command `cmd`, which writes its output to the file `out` and its
// errors to the file `err`, and reads both back.
RunResult run_shell(const std::string& cmd, const std::string& out, const std::string& err);

// The real binary without a terminal, started by the shell: its standard input a file
// holding `input` (/dev/null when there is none), its output and errors in files of
// their own, `timeout` ending a run that hangs (with status 124, which no case expects).
struct PlainRun {
    std::string args;                         // shell words after the binary
    std::map<std::string, std::string> env;   // set for the run
    std::vector<std::string> unset;           // taken out of its environment
    std::optional<std::string> input;         // its whole standard input
    std::string files;                        // the folder of the in, out and err files; "" a fresh one
    std::string cwd;                          // the run's current directory; "" this process's
    int timeout_s = 120;
    std::string before;                       // a shell command run first in that directory (a limit)
    std::string prefix;                       // words before the binary (a change of user)
};
RunResult run_plain(const PlainRun& run);

// zntest-machine with `args` on the control socket at control_path: its exit status
// (-1 when it did not exit in time) and its standard output, its errors too when
// with_errors.
struct ToolRun {
    int status = -1;
    std::string out;
};
ToolRun run_machine_tool(const std::string& control_path, const std::vector<std::string>& args, int timeout_ms,
                         bool with_errors = false);

// Polls `cond` every poll_ms until it holds or timeout_ms have passed; then once more.
bool wait_until(const std::function<bool()>& cond, int timeout_ms, int poll_ms = 50);
