// The control socket of the real binary: clients that say nothing, say too much or
// several things, two zntest processes on one path, and the end of the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>

#include "control_client.h"
#include "process_run.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int START_MS = 60000;
constexpr int EXIT_MS = 30000;
constexpr int ANSWER_MS = 30000;

// Sends `bytes`, ends our side and reads the answer to its end. `error` gets the
// failure of a read (a reset, for one).
std::string converse(const std::string& path, const std::string& bytes, std::string* error = nullptr) {
    return control_converse(path, bytes, ANSWER_MS, error);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The real binary without a terminal and with no input, standard output and error in files.
RunResult run_plain(const std::string& control_path, const std::string& dir) {
    return ::run_plain(
        PlainRun{.args = "/v", .env = {{"ZNTEST_CONTROL", control_path}}, .unset = {"ZNTEST_MACHINE"}, .files = dir});
}

class ControlSocket : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
    }
    // zntest /v in a terminal (the built-in machine), on the given control path or
    // the session's own; returns once its menu is up.
    std::unique_ptr<TmuxSession> start(const std::string& control_path = "") {
        std::map<std::string, std::string> env;
        if (!control_path.empty()) env["ZNTEST_CONTROL"] = control_path;
        auto s = std::make_unique<TmuxSession>("/v", env);
        EXPECT_TRUE(s->started());
        std::string path = control_path.empty() ? s->control_path() : control_path;
        bool up = wait_until(
            [&] {
                // Row 11, column 50: the highlight of the first entry (attribute 4Bh).
                ScreenDump d{};
                return parse_screen_dump(converse(path, "screen\n"), d) && d.attr[11][50] == 0x4B;
            },
            START_MS);
        EXPECT_TRUE(up) << s->capture();
        return s;
    }
    TempDir temp_{"zntest-control"};
    std::string dir_;
};

}  // namespace

TEST_F(ControlSocket, ASilentClientHoldsUpNeitherOtherClientsNorTheEnd) {
    struct Case { const char* how; int sig; int status; };
    const Case cases[] = {{"SIGTERM", SIGTERM, 128 + SIGTERM}, {"SIGINT", SIGINT, 128 + SIGINT},
                          {"SIGHUP", SIGHUP, 128 + SIGHUP},    {"Esc", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::unique_ptr<TmuxSession> s = start();
        std::string path = s->control_path();
        int silent = control_connect(path);
        ASSERT_GE(silent, 0);
        int half = control_connect(path);  // half a command, no line end
        ASSERT_GE(half, 0);
        ASSERT_EQ(send(half, "scr", 3, MSG_NOSIGNAL), 3);
        EXPECT_EQ(converse(path, "ping\n"), "ok\n");
        if (c.sig != 0)
            ASSERT_TRUE(s->signal_program(c.sig));
        else
            s->send_keys("Escape");
        int status = -1;
        EXPECT_TRUE(s->wait_exit(EXIT_MS, &status)) << s->capture();
        EXPECT_EQ(status, c.status);
        EXPECT_FALSE(path_exists(path));
        close(silent);
        close(half);
    }
}

TEST_F(ControlSocket, SeveralCommandsAndOverlongLinesOnOneConnectionAreAnswered) {
    std::unique_ptr<TmuxSession> s = start();
    std::string error;
    std::string answer =
        converse(s->control_path(), "ping\n" + std::string(600, 'a') + "\nping\r\ncable none\nping", &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(answer, "ok\nerror: command longer than 512 bytes\nok\nok cable none\nok\n");
    // A client that connects and says nothing is told so and let go.
    int fd = control_connect(s->control_path());
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    int ready = -1;
    do ready = poll(&p, 1, ANSWER_MS);
    while (ready < 0 && errno == EINTR);
    ASSERT_EQ(ready, 1);
    char buf[128] = {};
    ssize_t n = -1;
    do n = recv(fd, buf, sizeof buf - 1, 0);
    while (n < 0 && errno == EINTR);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "error: no command within 5 s\n");
    close(fd);
}

// A client that sends a thousand commands at once is answered one command a round: a
// second client's command is answered while the flood's answers are still coming, in a
// small part of the time they take.
TEST_F(ControlSocket, AFloodingClientHoldsUpNoOtherClient) {
    std::unique_ptr<TmuxSession> s = start();
    const std::string path = s->control_path();
    constexpr int FLOOD = 1000;
    int flood = control_connect(path);
    ASSERT_GE(flood, 0);
    std::atomic<int> answers{0};
    Clock::time_point first{}, last{};
    std::thread reader([&] {
        std::string tail;
        char buf[65536];
        while (answers.load() < FLOOD) {
            pollfd p{flood, POLLIN, 0};
            if (poll(&p, 1, ANSWER_MS) <= 0) break;
            ssize_t n = recv(flood, buf, sizeof buf, 0);
            if (n <= 0) break;
            tail.append(buf, static_cast<std::size_t>(n));
            // Each screen answer ends with its cursor line.
            for (std::size_t at; (at = tail.find("\ncursor ")) != std::string::npos;) {
                std::size_t end = tail.find('\n', at + 1);
                if (end == std::string::npos) break;
                tail.erase(0, end + 1);
                if (answers.fetch_add(1) == 0) first = Clock::now();
                last = Clock::now();
            }
        }
    });
    std::string commands;
    for (int i = 0; i < FLOOD; ++i) commands += "screen\n";
    ASSERT_EQ(send(flood, commands.data(), commands.size(), MSG_NOSIGNAL), static_cast<ssize_t>(commands.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the flood is being answered
    Clock::time_point asked = Clock::now();
    EXPECT_EQ(converse(path, "ping\n"), "ok\n");
    Clock::time_point answered = Clock::now();
    int answered_before = answers.load();
    reader.join();
    close(flood);
    ASSERT_EQ(answers.load(), FLOOD) << "every screen of the flood";
    double ping_ms = std::chrono::duration<double, std::milli>(answered - asked).count();
    double flood_ms = std::chrono::duration<double, std::milli>(last - first).count();
    std::printf("second client answered in %.1f ms, after %d of %d flood answers; the flood's answers took %.1f ms\n",
                ping_ms, answered_before, FLOOD, flood_ms);
    EXPECT_LT(answered_before, FLOOD) << "answered while the flood was still going";
    EXPECT_LT(ping_ms, flood_ms / 2) << "in a small part of the flood's time";
}

// A client that writes commands and never reads its answers is not read beyond a small
// bound: its writes stall, or it is let go, and other clients are answered as before.
TEST_F(ControlSocket, AClientThatTakesNoAnswersIsNotReadWithoutEnd) {
    std::unique_ptr<TmuxSession> s = start();
    const std::string path = s->control_path();
    constexpr std::size_t BOUND = 8 << 20;
    int greedy = control_connect(path);
    ASSERT_GE(greedy, 0);
    std::string commands;
    for (int i = 0; i < 13107; ++i) commands += "ping\n";  // 64 KiB
    std::size_t written = 0;
    bool stopped = false;  // the writes stalled for two seconds, or the connection was dropped
    while (written < BOUND && !stopped) {
        pollfd p{greedy, POLLOUT, 0};
        int ready = poll(&p, 1, 2000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
            stopped = true;
            break;
        }
        ssize_t n = send(greedy, commands.data(), commands.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) {
            stopped = true;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    std::printf("a client that reads nothing got %zu bytes of commands in\n", written);
    EXPECT_TRUE(stopped);
    EXPECT_LT(written, BOUND);
    EXPECT_EQ(converse(path, "ping\n"), "ok\n");
    close(greedy);
    EXPECT_EQ(converse(path, "ping\n"), "ok\n");
}

TEST_F(ControlSocket, ASecondZntestOnALivePathIsRefusedAndTheFirstGoesOn) {
    std::unique_ptr<TmuxSession> first = start();
    RunResult second = run_plain(first->control_path(), dir_);
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "");  // the screen was never touched
    EXPECT_EQ(second.err, "zntest: ZNTEST_CONTROL: another zntest is listening on " + first->control_path() + "\n");
    EXPECT_EQ(converse(first->control_path(), "ping\n"), "ok\n");
}

TEST_F(ControlSocket, AtItsEndAZntestRemovesOnlyItsOwnSocket) {
    std::string path = dir_ + "/shared.sock";
    std::unique_ptr<TmuxSession> first = start(path);
    // The first one's socket goes (removed by hand); a second zntest gets the path.
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::unique_ptr<TmuxSession> second = start(path);
    first->send_keys("Escape");
    int status = -1;
    EXPECT_TRUE(first->wait_exit(EXIT_MS, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(converse(path, "ping\n"), "ok\n");  // still the second one's
    second->send_keys("Escape");
    EXPECT_TRUE(second->wait_exit(EXIT_MS, &status));
    EXPECT_FALSE(path_exists(path));
}

TEST_F(ControlSocket, AStaleSocketIsTakenOver) {
    std::string path = dir_ + "/stale.sock";
    {
        // A socket with no listener, as a killed run leaves it.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    std::unique_ptr<TmuxSession> s = start(path);
    EXPECT_EQ(converse(path, "ping\n"), "ok\n");
}

TEST_F(ControlSocket, PathsThatCannotBeListenedOnStopTheRunBeforeTheScreen) {
    std::string file = dir_ + "/notes.txt";
    std::ofstream(file) << "keep me\n";
    std::string missing_dir = dir_ + "/no/such/dir/zn.sock";
    std::string too_long = dir_ + "/" + std::string(120, 'l');
    struct Case { std::string path, err; };
    const Case cases[] = {
        {file, "zntest: ZNTEST_CONTROL: " + file + " exists and is not a socket\n"},
        {missing_dir, "zntest: ZNTEST_CONTROL: cannot listen on " + missing_dir + ": No such file or directory\n"},
        {too_long, "zntest: ZNTEST_CONTROL: socket path longer than 107 bytes: " + too_long + "\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run_plain(c.path, dir_);
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err, c.err);
    }
    std::stringstream kept;
    kept << std::ifstream(file).rdbuf();
    EXPECT_EQ(kept.str(), "keep me\n");
}

TEST_F(ControlSocket, AnotherUserIsToldThatTheSocketIsNotTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second user: run as root";
    // zntest runs as an unprivileged user; root, who may connect to any socket, is
    // still not that user.
    const uid_t user = 65534;
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    std::string path = dir_ + "/user.sock";
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(keys[0], STDIN_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(keys[1]);
        if (setgid(user) != 0 || setuid(user) != 0) _exit(99);
        setenv("ZNTEST_CONTROL", path.c_str(), 1);
        unsetenv("ZNTEST_MACHINE");
        execl(ZNTEST_BINARY, ZNTEST_BINARY, "/v", static_cast<char*>(nullptr));
        _exit(98);
    }
    close(keys[0]);
    EXPECT_TRUE(wait_until([&] { return path_exists(path); }, START_MS));
    std::string error;
    EXPECT_EQ(converse(path, "ping\n", &error),
              "error: permission denied: this zntest takes commands from user 65534 only, not from user 0\n");
    EXPECT_EQ(error, "");
    close(keys[1]);  // the end of its input ends the run
    int status = -1;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, EXIT_MS);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
