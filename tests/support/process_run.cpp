/*
 * Runs programs in two ways. run_program spawns one directly, reads its output through a pipe and
 * reaps it under a single deadline; run_machine_tool builds on it. run_plain puts together a shell
 * command line with its streams redirected to files, and run_shell runs that and reads the files
 * back.
 */
#include "process_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so less than a millisecond left already counts as 0, the value callers take as
// expired.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// A single quote cannot stand inside single quotes, so each one closes the word, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                std::string* out, int timeout_ms) {
    return run_program(argv, env, {}, out, timeout_ms);
}

int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::vector<std::string>& unset, std::string* out, int timeout_ms, bool with_errors) {
    if (argv.empty()) return -1;
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    // Removal comes before the additions, so a name in both unset and env ends up set.
    for (const std::string& name : unset) merged.erase(name);
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    // The pointers are taken only once env_strings is complete, since growing it could move the
    // strings they point into. It must also outlive the spawn, as args must for argp.
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; the copies made by
    // dup2 below do not inherit the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The actions run in the order added: the copies have to be made before the closefrom below
    // shuts fds[1] in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (with_errors) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // Nothing else of ours: a tmux server started here outlives the call, and must not
    // hold the test runner's pipes open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end, the read below would never see the end of the output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }

    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string collected;
    bool killed = false;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int left = remaining_ms(deadline);
        // After the kill the loop ends without draining the pipe; what was collected so far is
        // still handed to the caller.
        if (left == 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        // Nothing to read yet: the next turn checks the deadline.
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // 0 means every holder of the write end has closed it, which may be before the program
        // exits.
        if (got <= 0) break;
        collected.append(buf, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    // The output has ended; the program itself gets what is left of its time.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // A program can close its output and run on, so the deadline holds here too. After the
        // kill the loop continues until waitpid has reaped the child, and killed stops a second
        // signal.
        if (remaining_ms(deadline) == 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (out != nullptr) *out = collected;
    return killed ? -1 : status;
}

RunResult run_shell(const std::string& cmd, const std::string& out, const std::string& err) {
    RunResult r;
    int w = std::system(cmd.c_str());
    // WIFEXITED is asked only of a real wait status, as system returns -1 when it could not start
    // the shell.
    r.status = w != -1 && WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

RunResult run_plain(const PlainRun& run) {
    // Declared out here so that a fresh folder lasts until run_shell has read the output files; it
    // is removed on return.
    std::optional<TempDir> fresh;
    std::string files = run.files;
    if (files.empty()) {
        fresh.emplace("zntest-run");
        files = fresh->path();
    }
    std::string in = "/dev/null";
    if (run.input) {
        in = files + "/in";
        write_file(in, *run.input);
    }
    std::string cmd;
    // Joined with &&, so a failed cd or before command keeps the binary from running. Both act on
    // the shell itself, so a limit set there is inherited by the binary.
    if (!run.cwd.empty()) cmd += "cd " + shell_quote(run.cwd) + " && ";
    if (!run.before.empty()) cmd += run.before + " && ";
    cmd += "timeout " + std::to_string(run.timeout_s) + " env";
    // env takes its -u options before the assignments. The names go in unquoted, only the values
    // are quoted.
    for (const std::string& name : run.unset) cmd += " -u " + name;
    for (const auto& [k, v] : run.env) cmd += " " + k + "=" + shell_quote(v);
    if (!run.prefix.empty()) cmd += " " + run.prefix;
    cmd += " " + shell_quote(ZNTEST_BINARY);
    // args, like prefix and before, is left unquoted so that the shell splits it into words.
    if (!run.args.empty()) cmd += " " + run.args;
    cmd += " <" + shell_quote(in) + " >" + shell_quote(files + "/out") + " 2>" + shell_quote(files + "/err");
    return run_shell(cmd, files + "/out", files + "/err");
}

ToolRun run_machine_tool(const std::string& control_path, const std::vector<std::string>& args, int timeout_ms,
                         bool with_errors) {
    std::vector<std::string> argv = {ZNTEST_MACHINE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r;
    r.status = exit_code(run_program(argv, {{"ZNTEST_CONTROL", control_path}}, {}, &r.out, timeout_ms, with_errors));
    return r;
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms, int poll_ms) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    // The last look catches a condition that came true during the final sleep, and gives a timeout
    // of 0 one check.
    return cond();
}
