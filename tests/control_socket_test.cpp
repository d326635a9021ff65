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

#include <algorithm>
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
#include <vector>

#include "control_client.h"
#include "process_run.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int START_MS = 60000;
constexpr int EXIT_MS = 30000;
constexpr int ANSWER_MS = 30000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long SANITIZER_MEMORY_FACTOR = 12;
#else
constexpr long SANITIZER_MEMORY_FACTOR = 1;
#endif

// Sends `bytes`, ends our side and reads the answer to its end. `error` gets the
// failure of a read (a reset, for one).
std::string converse(const std::string& path, const std::string& bytes, std::string* error = nullptr) {
    return control_converse(path, bytes, ANSWER_MS, error);
}

// Reads what has come on `fd` into `got` until it ends with `ending` or the peer closes
// (`closed`), for at most timeout_ms.
void read_until(int fd, std::string& got, const std::string& ending, int timeout_ms, bool& closed) {
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed && !got.ends_with(ending)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) closed = true;
        else got.append(buf, static_cast<std::size_t>(n));
    }
}

// One command on an open connection and its one-line answer.
std::string ask(int fd, const std::string& command) {
    std::string got;
    bool closed = false;
    if (send(fd, (command + "\n").data(), command.size() + 1, MSG_NOSIGNAL) != static_cast<ssize_t>(command.size() + 1))
        return "short send";
    read_until(fd, got, "\n", ANSWER_MS, closed);
    return got;
}

long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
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

// Clients that send commands with long answers ("faults", 6 KiB) and read none of them:
// each costs the program its unread answers up to the limit and its unread commands up to
// the read-ahead (some 20 KiB), not the answers to all it sent, until it is let go for
// taking none; meanwhile another client is answered.
TEST_F(ControlSocket, ClientsThatTakeNoAnswersCostTheProgramBoundedMemory) {
    std::unique_ptr<TmuxSession> s = start();
    const std::string path = s->control_path();
    pid_t pid = s->program_pid();
    ASSERT_GT(pid, 0);
    constexpr int GREEDY = 15;                   // every slot but one
    constexpr std::size_t MOST_BYTES = 4 << 20;  // per client, in case nothing stalls it
    // 15 clients at their limits hold under 400 KiB; a sanitizer's shadow memory and its
    // quarantine of freed blocks multiply what the program's allocations cost.
    constexpr long GROWTH_BOUND_KB = 4096 * SANITIZER_MEMORY_FACTOR;
    constexpr int LET_GO_MS = 60000;             // far past the five seconds
    std::string commands;
    for (int i = 0; i < 9362; ++i) commands += "faults\n";  // 64 KiB
    // The resident peak is counted from here on.
    { std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5\n"; }
    long before = status_kb(pid, "VmHWM");
    ASSERT_GT(before, 0);
    std::vector<int> greedy;
    std::vector<std::size_t> written(GREEDY, 0);
    for (int i = 0; i < GREEDY; ++i) {
        greedy.push_back(control_connect(path));
        ASSERT_GE(greedy.back(), 0);
    }
    // Writes until no client could write for two seconds (or one reached its bound); a
    // client the program has let go is done.
    auto let_go = [](short revents) { return (revents & (POLLERR | POLLHUP)) != 0; };
    std::vector<bool> done(GREEDY, false);
    for (bool stalled = false, full = false; !stalled && !full;) {
        std::vector<pollfd> fds;
        for (int i = 0; i < GREEDY; ++i) fds.push_back({done[i] ? -1 : greedy[i], POLLOUT, 0});
        int ready = poll(fds.data(), fds.size(), 2000);
        if (ready < 0 && errno == EINTR) continue;
        stalled = ready == 0 || std::all_of(done.begin(), done.end(), [](bool d) { return d; });
        for (int i = 0; i < GREEDY && !stalled; ++i) {
            if (let_go(fds[i].revents)) done[i] = true;
            if (done[i] || (fds[i].revents & POLLOUT) == 0) continue;
            ssize_t n = send(greedy[i], commands.data(), commands.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) written[i] += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) done[i] = true;
            full = full || written[i] >= MOST_BYTES;
        }
    }
    EXPECT_EQ(converse(path, "ping\n"), "ok\n");
    // The peak is taken once the program is done with them all.
    bool all_let_go = wait_until(
        [&] {
            for (int fd : greedy) {
                pollfd p{fd, 0, 0};
                if (poll(&p, 1, 0) != 1 || !let_go(p.revents)) return false;
            }
            return true;
        },
        LET_GO_MS);
    long after = status_kb(pid, "VmHWM");
    std::size_t most = *std::max_element(written.begin(), written.end());
    std::printf("%d clients that read nothing: at most %zu bytes of commands each, the program grew %ld KiB\n", GREEDY,
                most, after - before);
    EXPECT_LT(most, MOST_BYTES) << "their writes stall";
    EXPECT_TRUE(all_let_go) << "each is let go for taking no answers";
    EXPECT_LT(after - before, GROWTH_BOUND_KB);
    for (int fd : greedy) close(fd);
    EXPECT_EQ(converse(path, "ping\n"), "ok\n");
}

// Sixteen clients are served at once and the seventeenth is told the program is busy;
// when one of the sixteen goes, a new client takes its slot.
TEST_F(ControlSocket, SixteenClientsAreServedAndTheSeventeenthIsTurnedAway) {
    std::unique_ptr<TmuxSession> s = start();
    const std::string path = s->control_path();
    constexpr int SLOTS = 16;
    // Each holder has just been answered, so it keeps its slot for five seconds; a try in
    // which one of them was let go before the end (a very slow machine) is made again.
    bool held = false;
    for (int attempt = 0; attempt < 3 && !held; ++attempt) {
        std::vector<int> holders;
        bool served = true;
        for (int i = 0; i < SLOTS && served; ++i) {
            holders.push_back(control_connect(path));
            served = holders.back() >= 0 && ask(holders.back(), "ping") == "ok\n";
            EXPECT_TRUE(served) << "client " << i + 1 << " is served";
        }
        std::string turned_away = converse(path, "ping\n");
        held = served;
        for (int fd : holders) held = held && ask(fd, "ping") == "ok\n";
        if (held) {
            EXPECT_EQ(turned_away, "error: busy: 16 control connections are open\n");
            close(holders.front());
            EXPECT_TRUE(wait_until([&] { return converse(path, "ping\n") == "ok\n"; }, ANSWER_MS))
                << "a slot is free again";
        }
        for (std::size_t i = held ? 1 : 0; i < holders.size(); ++i)
            if (holders[i] >= 0) close(holders[i]);
        if (!served) break;
    }
    EXPECT_TRUE(held) << "the sixteen kept their slots through a try";
}

// A command line must arrive whole within five seconds of the line before it (or of the
// connection): clients that send a byte every half second, on every slot, are let go
// as silent ones are, also while they go on sending after the last answer (which the
// program reads only for a second, so that the close is clean); then a new client is
// answered.
TEST_F(ControlSocket, ClientsThatDribbleALineAreLetGoInTime) {
    std::unique_ptr<TmuxSession> s = start();
    const std::string path = s->control_path();
    constexpr int SLOTS = 16;
    constexpr int GIVE_UP_MS = 45000;  // far past the five seconds
    struct Dribbler {
        int fd = -1;
        std::string got;
        bool closed = false;
        std::string expected;
    };
    std::vector<Dribbler> clients(SLOTS);
    for (int i = 0; i < SLOTS; ++i) {
        Dribbler& d = clients[i];
        d.fd = control_connect(path);
        ASSERT_GE(d.fd, 0);
        // Half of them after a whole line: the time runs from its end.
        d.expected = i % 2 == 0 ? "error: no line end within 5 s\n" : "ok\nerror: no line end within 5 s\n";
        if (i % 2 != 0) {
            ASSERT_EQ(send(d.fd, "ping\n", 5, MSG_NOSIGNAL), 5);
        }
    }
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(GIVE_UP_MS);
    for (bool all_closed = false; !all_closed && Clock::now() < end;) {
        all_closed = true;
        for (Dribbler& d : clients) {
            if (d.closed) continue;
            all_closed = false;
            (void)send(d.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            read_until(d.fd, d.got, "\n\n", 0, d.closed);  // what has come
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (int i = 0; i < SLOTS; ++i) {
        EXPECT_TRUE(clients[i].closed) << "client " << i << " is let go";
        EXPECT_EQ(clients[i].got, clients[i].expected) << "client " << i;
        close(clients[i].fd);
    }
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
