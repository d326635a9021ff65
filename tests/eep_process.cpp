/*
 * Runs the program under test as a child process, feeds it input through one pipe and gathers its
 * output through another, with an optional kill at a chosen moment. The parent first reads until
 * the output closes, then polls for the exit status, and both phases obey the same deadlines,
 * measured from just before the fork.
 */
#include "eep_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long us_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

}  // namespace

// A negative kill_after_us means no planned kill. When a pipe or the fork fails, the result comes
// back without ran being set.
ProcessResult run_zntest_in(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
                            const std::map<std::string, std::string>& env, int timeout_ms, long kill_after_us) {
    ProcessResult r;
    int in[2], out[2];
    // Close-on-exec keeps the spare pipe ends out of the program; an inherited write end of its
    // own input would hide the end of that input. The dup2 copies do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0) return r;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return r;
    }
    std::vector<std::string> argv_s = {ZNTEST_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(126);
        unsetenv("ZNTEST_CONTROL");
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, its read would never see the end of the output.
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return r;
    }
    r.ran = true;
    // The input is small: it fits the pipe, and closing it is the end of the input.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);

    bool killed = false;
    const long timeout_us = static_cast<long>(timeout_ms) * 1000;
    bool reading = true;
    int wstatus = 0;
    for (;;) {
        long now = us_since(start);
        // A planned kill at 5000 us under a 60000 ms timeout leaves timed_out false; the loop then
        // goes on to drain the output and reap the child.
        if (!killed && ((kill_after_us >= 0 && now >= kill_after_us) || now >= timeout_us)) {
            r.timed_out = now >= timeout_us;
            kill(pid, SIGKILL);
            killed = true;
        }
        // Closed output does not prove the process has ended, so the wait must not block or the
        // deadlines would go unchecked.
        if (!reading) {
            if (waitpid(pid, &wstatus, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        long due = timeout_us;
        if (!killed && kill_after_us >= 0) due = std::min(due, kill_after_us);
        // Waits until the next deadline, capped at 20 ms: 7500 us left gives 7 ms, and under 1 ms
        // gives 0, which polls without sleeping so the kill lands close to its time.
        int wait_ms = killed ? 20 : static_cast<int>(std::clamp((due - now) / 1000, 0L, 20L));
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, wait_ms) > 0) {
            char buf[4096];
            ssize_t got = read(out[0], buf, sizeof buf);
            if (got > 0)
                r.out.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                reading = false;  // the program has ended (or closed its output)
        }
    }
    close(out[0]);
    if (WIFEXITED(wstatus)) {
        // The child may exit by itself just as the timeout strikes; that still counts as a
        // timeout, though its status is kept.
        r.exited = !r.timed_out;
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
    return r;
}
