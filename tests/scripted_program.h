// The real zntest as a test station runs it: no terminal, standard input a pipe the
// test holds open (or writes a key script into), output in files, and the control
// socket for keys and the screen through the real zntest-machine tool.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process_run.h"
#include "screen_dump.h"
#include "temp_dir.h"

class ScriptedProgram {
public:
    // Starts ZNTEST_BINARY with `args` in `dir`, the control socket at dir/zn.sock and
    // the extra environment given.
    ScriptedProgram(const std::string& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env)
        : dir_(dir), control_(dir + "/zn.sock") {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_s = {ZNTEST_BINARY};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::string out = dir + "/stdout", err = dir + "/stderr";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            if (chdir(dir.c_str()) != 0) _exit(126);
            unsetenv("ZNTEST_MACHINE");
            unsetenv("ZNTEST_REPORT");
            setenv("ZNTEST_CONTROL", control_.c_str(), 1);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        input_ = in[1];
    }
    ~ScriptedProgram() {
        close_input();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ScriptedProgram(const ScriptedProgram&) = delete;
    ScriptedProgram& operator=(const ScriptedProgram&) = delete;

    bool started() const { return pid_ > 0; }
    bool signal(int sig) const { return pid_ > 0 && !exited_ && kill(pid_, sig) == 0; }
    std::string control_path() const { return control_; }

    // Bytes on standard input (a key script).
    void type(const std::string& text) {
        int fd = input_.load();
        if (fd >= 0 && !text.empty()) [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
    }
    void close_input() {
        int fd = input_.exchange(-1);
        if (fd >= 0) close(fd);
    }

    // zntest-machine with these arguments: its exit status, standard output and error.
    using ToolRun = ::ToolRun;
    ToolRun tool(const std::vector<std::string>& args, int timeout_ms = 60000) const {
        return run_machine_tool(control_, args, timeout_ms, true);
    }
    ToolRun keys(const std::string& script) const { return tool({"keys", script}); }
    std::string screen_text() const { return tool({"screen", "--text"}).out; }
    // The character codes of the cells, 25 rows of 80; empty when the screen could not be read.
    std::vector<std::string> screen_codes() const {
        ScreenDump d{};
        if (!parse_screen_dump(tool({"screen"}).out, d)) return {};
        std::vector<std::string> rows;
        for (int r = 0; r < 25; ++r) rows.push_back(d.text(r, 0, 80));
        return rows;
    }
    // Waits (generously) for the screen's text to hold `text`.
    bool wait_for_text(const std::string& text, int timeout_ms = 60000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The program's exit status once it has ended; -1 when it did not end in time.
    int wait_exit(int timeout_ms = 60000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!exited_) {
            int st = 0;
            pid_t got = waitpid(pid_, &st, WNOHANG);
            if (got == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    std::string out() const { return read_file(dir_ + "/stdout"); }
    std::string err() const { return read_file(dir_ + "/stderr"); }

private:
    std::string dir_, control_;
    pid_t pid_ = -1;
    std::atomic<int> input_{-1};
    bool exited_ = false;
    int status_ = -1;
};
