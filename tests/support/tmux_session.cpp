/*
 * Runs a program in a pane of a private tmux server and watches it from outside. The constructor
 * writes the server's configuration and starts the session; later calls reach the pane through
 * tmux(), which names the same socket each time, or reach the program through its control socket.
 * Waiting is done by polling until a deadline. The destructor stops the server before the
 * temporary folder, which holds the configuration and both sockets, is removed.
 */
#include "tmux_session.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "process_run.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TMUX_TIMEOUT_MS = 10000;
constexpr int CONTROL_TIMEOUT_MS = 5000;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// Together with the process id this gives sessions of one process, and of test processes running
// side by side, different socket names.
std::atomic<int> g_session_counter{0};

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> kids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return kids;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Entries that are not process numbers are passed over: "self" converts to 0, and a name
        // with anything behind its digits leaves `end` short of the terminator.
        if (pid <= 0 || *end != 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        // A process may end between the listing and this read; it is then skipped.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold spaces, so read after the ')'.
        std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // For "42 (a b) S 7 ..." this reads from " S 7 ...", so the state is "S" and the parent 7.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) kids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return kids;
}

std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

TmuxSession::TmuxSession(const std::string& args, const std::map<std::string, std::string>& env, int width,
                         int height, bool shell_after_exit, const std::string& dir)
    : temp_("zntest-tmux"), wrapped_(shell_after_exit) {
    // `temp_dir_` stays empty here, which tells the destructor that there is no server to stop.
    if (!temp_.made()) return;
    temp_dir_ = temp_.path();
    socket_name_ = "zntest-" + std::to_string(getpid()) + "-" + std::to_string(g_session_counter.fetch_add(1));
    control_path_ = temp_dir_ + "/control.sock";
    {
        // tmux sets the pane's TERM itself: a TERM among `env` picks the type it sets.
        auto term = env.find("TERM");
        std::string type = term != env.end() ? term->second : "tmux-256color";
        std::ofstream conf(temp_dir_ + "/tmux.conf");
        // With the status line off the pane gets the full height, and remain-on-exit keeps a dead
        // pane, so that its text and exit status can still be read.
        conf << "set -s escape-time 0\n"
                "set -g default-terminal " << shell_quote(type) << "\n"
                "set -g status off\n"
                "set -g remain-on-exit on\n"
                "set -g history-limit 1000\n";
    }

    std::string program = shell_quote(ZNTEST_BINARY) + (args.empty() ? "" : " " + args);
    std::string command;
    if (wrapped_) {
        // Ctrl-C reaches the shell as well as the program. A trap that does nothing keeps the
        // shell alive, while the program starts with the default action, which an ignored signal
        // would not give it. The terminal modes are compared before anything is printed, and the
        // sleep then holds the pane open.
        command = "trap : INT; ulimit -c 0; modes=$(stty -g); " + program +
                  "; status=$?; if [ \"$(stty -g)\" = \"$modes\" ]; then kept=kept; else kept=changed; fi; "
                  "printf '\\n[zntest exited %d, terminal modes %s]\\n' \"$status\" \"$kept\"; "
                  "exec sleep 3600";
    } else {
        // The program takes the shell's place, so the pane's process id and exit status are its
        // own; program_pid() and wait_exit() rely on this.
        command = "exec " + program;
    }
    std::vector<std::string> cmd = {"new-session", "-d",  "-s", SESSION, "-x", std::to_string(width), "-y",
                                    std::to_string(height)};
    if (!dir.empty()) {
        cmd.push_back("-c");
        cmd.push_back(dir);
    }
    std::map<std::string, std::string> pane_env = {
        {"ZNTEST_CONTROL", control_path_}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
    // Entries of `env` replace the defaults above.
    for (const auto& [k, v] : env) pane_env[k] = v;
    for (const auto& [k, v] : pane_env) {
        cmd.push_back("-e");
        cmd.push_back(k + "=" + v);
    }
    cmd.push_back(command);
    int status = -1;
    tmux(cmd, &status);
    // This says that tmux made the session, not that the program is still running or ready for
    // input.
    started_ = status == 0;
}

TmuxSession::~TmuxSession() {
    // The server goes before its folder does: kill-server returns before the server has
    // left, and a server still closing its socket while the folder is removed leaves the
    // folder behind. Its socket gone, it has.
    if (temp_dir_.empty()) return;
    tmux({"kill-server"});
    const std::string socket = temp_dir_ + "/tmux-" + std::to_string(getuid()) + "/" + socket_name_;
    // `temp_` is destroyed after this body, so the folder goes only once the socket is gone or
    // five seconds have passed. The path is the one tmux builds from TMUX_TMPDIR, the user id and
    // the -L name.
    wait_until([&] { return access(socket.c_str(), F_OK) != 0; }, 5000, 10);
}

std::string TmuxSession::tmux(const std::vector<std::string>& args, int* status) const {
    std::vector<std::string> argv = {"tmux", "-u", "-L", socket_name_, "-f", temp_dir_ + "/tmux.conf"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // The server's sockets live in the temp dir; its panes speak UTF-8.
    int st = run_program(argv, {{"TMUX_TMPDIR", temp_dir_}, {"LC_ALL", "C.UTF-8"}}, {"TMUX"}, &out,
                         TMUX_TIMEOUT_MS);
    // -1 stands for a tmux that could not be run, was killed or did not exit by itself.
    if (status != nullptr) *status = (st >= 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    return out;
}

void TmuxSession::send_keys(const std::string& keys) {
    if (keys_by_control_) {
        // The program's key script: a one-character name is that key, any other a name
        // in braces (the script knows tmux's key names).
        std::string script;
        // "a Enter {" becomes "a{Enter}{{": a brace opens a name in the script, so a literal one
        // is doubled. Blanks only separate the keys.
        for (const std::string& k : split_words(keys)) {
            if (k == "{") script += "{{";
            else if (k.size() == 1) script += k;
            else script += "{" + k + "}";
        }
        run_machine_tool(control_path_, {"keys", script}, CONTROL_TIMEOUT_MS);
        return;
    }
    std::vector<std::string> args = {"send-keys", "-t", SESSION};
    for (const std::string& k : split_words(keys)) args.push_back(k);
    tmux(args);
}

// With -l the text "Enter" arrives as five letters, not as the key. This goes through the terminal
// even after keys_through_control().
void TmuxSession::send_text(const std::string& text) { tmux({"send-keys", "-t", SESSION, "-l", text}); }

std::string TmuxSession::capture() const {
    // Empty rows at the bottom of the pane are dropped with the last line break.
    std::string out = tmux({"capture-pane", "-p", "-t", SESSION});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool TmuxSession::wait_for_text(const std::string& needle, int timeout_ms) const {
    // The deadline is checked after each look, so a timeout of 0 still looks once, and a slow tmux
    // call can carry the wait past its end.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (capture().find(needle) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

bool TmuxSession::wait_exit(int timeout_ms, int* status) const {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int dead_without_status = 0;
    for (;;) {
        if (wrapped_) {
            std::string text = capture();
            std::size_t at = text.find("[zntest exited ");
            if (at != std::string::npos) {
                // 15 is the length of the text searched for; atoi stops at the comma, so "[zntest
                // exited 3, ..." gives 3. For a death by signal the shell has already put 128 + N
                // there.
                if (status != nullptr) *status = std::atoi(text.c_str() + at + 15);
                return true;
            }
        } else {
            // "dead|status|signal": a signal death leaves the status empty, and both
            // stay empty for a moment after the pane's terminal has closed.
            std::string state = display("#{pane_dead}|#{pane_dead_status}|#{pane_dead_signal}");
            // "1|3|" gives status 3 and "1||9" gives 137. An answer without both bars, such as the
            // empty one of a failed call, leaves both parts empty and the polling goes on.
            std::size_t bar1 = state.find('|');
            std::size_t bar2 = bar1 == std::string::npos ? bar1 : state.find('|', bar1 + 1);
            std::string code = bar2 == std::string::npos ? "" : state.substr(bar1 + 1, bar2 - bar1 - 1);
            std::string signal = bar2 == std::string::npos ? "" : state.substr(bar2 + 1);
            if (state.compare(0, 2, "1|") == 0) {
                if (!code.empty() || !signal.empty()) {
                    int value = !code.empty() ? std::atoi(code.c_str()) : 128 + std::atoi(signal.c_str());
                    if (status != nullptr) *status = value;
                    return true;
                }
                // Under load the server now and then misses its child's exit and
                // leaves it a zombie; another SIGCHLD makes it collect the status.
                if (++dead_without_status % 5 == 0) {
                    long server = std::atol(display("#{pid}").c_str());
                    // The check matters: an empty answer converts to 0, and kill() with 0 would
                    // signal this process's whole group.
                    if (server > 0) kill(static_cast<pid_t>(server), SIGCHLD);
                }
            }
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

std::string TmuxSession::control(const std::string& command) const {
    return run_machine_tool(control_path_, split_words(command), CONTROL_TIMEOUT_MS).out;
}

bool TmuxSession::screen(ScreenDump& out) const { return parse_screen_dump(control("screen"), out); }

bool TmuxSession::wait_for_screen(const std::function<bool(const ScreenDump&)>& pred, int timeout_ms,
                                  ScreenDump* last) const {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    ScreenDump dump{};
    for (;;) {
        bool ok = screen(dump);
        // `last` keeps the latest whole screen even when the wait fails, for use in a failure
        // message; it is untouched when none was read.
        if (ok && last != nullptr) *last = dump;
        if (ok && pred(dump)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

void TmuxSession::resize(int width, int height) {
    tmux({"resize-window", "-t", SESSION, "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string TmuxSession::display(const std::string& format) const {
    std::string out = tmux({"display-message", "-p", "-t", SESSION, format});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

pid_t TmuxSession::program_pid() const {
    std::istringstream in(display("#{pane_dead} #{pane_pid}"));
    std::string dead;
    long pid = 0;
    // A dead pane still reports its old process id, which may belong to another process by now, so
    // the pane must be alive.
    if (!(in >> dead >> pid) || dead != "0" || pid <= 0) return 0;
    if (!wrapped_) return static_cast<pid_t>(pid);
    // Under the wrapper the pane's process is the shell, and the program is its child. Once the
    // program has ended no child has that name, and the result is 0.
    for (pid_t child : children_of(static_cast<pid_t>(pid)))
        if (process_name(child) == "zntest") return child;
    return 0;
}

bool TmuxSession::signal_program(int sig) const {
    pid_t pid = program_pid();
    // True means the signal was sent, not that the program has acted on it; wait_exit() tells when
    // it has ended.
    return pid > 0 && kill(pid, sig) == 0;
}
