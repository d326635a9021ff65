// Runs the real zntest in a pseudo-terminal under tmux, for tests that type keys at
// it and read what it shows: the pane's text (as the user sees it) and the program's
// own text cells (through the control socket).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "process_run.h"
#include "screen_dump.h"
#include "temp_dir.h"

class TmuxSession {
public:
    // Starts ZNTEST_BINARY with the given argument string (shell words) in a detached
    // tmux session of width x height on a private tmux socket, with ZNTEST_CONTROL set
    // to a fresh socket path in a temp dir and the extra environment given; the pane
    // stays after the program ends. The pane's terminal type is tmux-256color unless
    // `env` names another as TERM.
    //
    // With `shell_after_exit` the program runs under a small shell that, once it
    // ends, prints "[zntest exited N, terminal modes kept]" (or "... changed") and
    // keeps the pane alive, so the terminal's state afterwards can be examined. The
    // program starts in `dir` (this process's current directory when empty).
    explicit TmuxSession(const std::string& args, const std::map<std::string, std::string>& env = {},
                         int width = 80, int height = 25, bool shell_after_exit = false,
                         const std::string& dir = "");
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // False when tmux could not start the session (every other call then fails).
    bool started() const { return started_; }

    // tmux key names, space separated: "Down Enter". Through the terminal, or, once
    // keys_through_control() is called, straight into the program's key buffer through
    // the control socket (for tests whose subject is not the terminal: no escape
    // sequence is parsed, nothing hangs on the terminal's timing).
    void send_keys(const std::string& keys);
    void keys_through_control() { keys_by_control_ = true; }
    void send_text(const std::string& text);  // typed literally
    std::string capture() const;              // pane text, lines joined with '\n'
    bool wait_for_text(const std::string& needle, int timeout_ms) const;
    // The program's exit status once it has ended (128 + N when signal N ended it).
    bool wait_exit(int timeout_ms, int* status) const;
    std::string control(const std::string& command) const;  // zntest-machine COMMAND
    bool screen(ScreenDump& out) const;
    bool wait_for_screen(const std::function<bool(const ScreenDump&)>& pred, int timeout_ms,
                         ScreenDump* last = nullptr) const;
    void resize(int width, int height);
    std::string control_path() const { return control_path_; }

    // A tmux format about the pane, e.g. "#{alternate_on}".
    std::string display(const std::string& format) const;
    // The process id of zntest itself (0 when it is not running).
    pid_t program_pid() const;
    bool signal_program(int sig) const;
    // The session's name on its server, the target of the tmux commands that need one.
    static constexpr const char* SESSION = "main";
    // Runs tmux with these arguments on the session's server; returns its output.
    std::string tmux(const std::vector<std::string>& args, int* status = nullptr) const;

private:
    TempDir temp_;
    std::string temp_dir_;
    std::string socket_name_;
    std::string control_path_;
    bool wrapped_ = false;
    bool started_ = false;
    bool keys_by_control_ = false;
};
