// The control socket: one thread serves every client through poll, so a client that
// connects and sends nothing holds up no other client and never the end of the run.
#include "platform/hosted/control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "machines/machine.h"
#include "platform/hosted/hosted.h"
#include "platform/hosted/script_commands.h"

namespace hosted {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t LINE_LIMIT = 512;
// A command line must arrive whole within this time of the one before (or of the
// connection): a client that sends a byte now and then does not keep its slot.
constexpr int CLIENT_IDLE_MS = 5000;
constexpr int CLOSE_DRAIN_MS = 1000;    // after the last answer, for the client to hang up
constexpr std::size_t MAX_CLIENTS = 16;
constexpr int PROBE_TIMEOUT_MS = 2000;  // a running zntest answers "ping" well within this
constexpr int STOP_WAIT_MS = 2000;
constexpr int SCREEN_COPY_WAIT_MS = 500;

// Each client is served in turn, one command a round, so that a client with many
// commands waiting delays every other by one command at most; and a client is read only
// while it takes its answers, so that one that does not costs a bounded amount of memory.
constexpr std::size_t READ_AHEAD = 4096;     // bytes read and not yet taken, at most
constexpr std::size_t ANSWER_LIMIT = 16384;  // unwritten answer bytes past which reading stops

struct Client {
    int fd = -1;
    std::string pending;      // bytes read, not yet taken as commands
    bool ended = false;       // the client has ended its side; `pending` is all there is
    std::string in;           // the command line being taken
    bool discarding = false;  // the rest of a line over the limit
    std::string out;          // answer bytes not yet written
    bool closing = false;     // nothing more is answered: close once `out` is written
    bool shut = false;        // our side is shut down; waiting for the client to hang up
    // When the next line must have arrived whole (moved on by each line end and by each
    // answer the client takes); once shut, when the connection is closed regardless.
    Clock::time_point deadline;
};

int g_listen_fd = -1;
int g_wake[2] = {-1, -1};
std::string g_path;
dev_t g_dev = 0;
ino_t g_ino = 0;
std::atomic<bool> g_running{false};
std::atomic<bool> g_stopping{false};
std::mutex g_done_mutex;
std::condition_variable g_done_cv;
bool g_done = false;

std::string hex_byte(uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

std::string screen_dump() {
    // 25 lines of 160 hexadecimal digits (character, attribute for each cell), then
    // the cursor: row, column, start and end scan line.
    ScreenCopy copy;
    screen_copy(copy, SCREEN_COPY_WAIT_MS);
    std::string out;
    out.reserve(25 * 161 + 32);
    for (int r = 0; r < 25; ++r) {
        for (int i = 0; i < 160; ++i) out += hex_byte(copy.cells[r * 160 + i]);
        out += '\n';
    }
    out += "cursor " + std::to_string(copy.cursor_row) + " " + std::to_string(copy.cursor_col) + " " +
           hex_byte(copy.cursor_start) + " " + hex_byte(copy.cursor_end) + "\n";
    return out;
}

void answer(Client& c, std::string text) {
    if (text.empty() || text.back() != '\n') text += '\n';
    c.out += text;
}

void finish(Client& c, const std::string& last_answer) {
    answer(c, last_answer);
    c.closing = true;
}

Clock::time_point after(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

void take_line(Client& c) {
    answer(c, control_command(c.in));
    c.in.clear();
}

// Takes bytes of `pending` until one answer is made (true) or they run out (false).
bool take_command(Client& c) {
    std::size_t i = 0;
    bool answered = false;
    while (i < c.pending.size() && !answered) {
        char ch = c.pending[i++];
        if (ch == '\n') {
            c.deadline = after(CLIENT_IDLE_MS);  // a whole line: the next one has its own time
            if (c.discarding) {
                c.discarding = false;
            } else {
                take_line(c);
                answered = true;
            }
        } else if (!c.discarding) {
            c.in += ch;
            if (c.in.size() > LINE_LIMIT) {
                answer(c, "error: command longer than " + std::to_string(LINE_LIMIT) + " bytes");
                c.in.clear();
                c.discarding = true;
                answered = true;
            }
        }
    }
    c.pending.erase(0, i);
    return answered;
}

// One command of the client's, if it has one and takes its answers; at the end of what
// it sent, a last line without its line end counts too.
void serve_one(Client& c) {
    if (c.closing || c.out.size() >= ANSWER_LIMIT) return;
    if (take_command(c) || !c.ended) return;
    if (!c.discarding && !c.in.empty()) take_line(c);
    c.closing = true;
}

bool wants_reading(const Client& c) {
    return !c.ended && !c.closing && c.pending.size() < READ_AHEAD && c.out.size() < ANSWER_LIMIT;
}

// Whether serve_one has something to do without waiting for the client.
bool has_work(const Client& c) {
    return !c.closing && c.out.size() < ANSWER_LIMIT && (!c.pending.empty() || c.ended);
}

void accept_client(std::list<Client>& clients) {
    int fd = accept4(g_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Client c;
    c.fd = fd;
    c.deadline = after(CLIENT_IDLE_MS);
    // Only the user who runs zntest may change its machine.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        finish(c, "error: the peer's credentials cannot be read");
    } else if (peer.uid != geteuid()) {
        finish(c, "error: permission denied: this zntest takes commands from user " + std::to_string(geteuid()) +
                      " only, not from user " + std::to_string(peer.uid));
    } else if (clients.size() >= MAX_CLIENTS) {
        finish(c, "error: busy: " + std::to_string(MAX_CLIENTS) + " control connections are open");
    }
    clients.push_back(std::move(c));
}

// Reads what the client sent, as much as there is room for; false when the connection
// is to be dropped at once.
bool read_client(Client& c) {
    char buf[READ_AHEAD];
    for (;;) {
        std::size_t room = c.shut ? sizeof buf : READ_AHEAD - c.pending.size();
        ssize_t n = recv(c.fd, buf, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) {
            c.ended = true;
            return !c.shut;
        }
        // A byte is no line: the deadline stays where it is.
        if (!c.shut) c.pending.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

bool write_client(Client& c) {
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        c.out.erase(0, static_cast<std::size_t>(n));
        c.deadline = after(CLIENT_IDLE_MS);
    }
    if (c.closing && !c.shut) {
        // Our side ends here; the connection closes when the client hangs up, so that
        // nothing it still sends turns the close into a reset.
        shutdown(c.fd, SHUT_WR);
        c.shut = true;
        c.deadline = after(CLOSE_DRAIN_MS);
    }
    return true;
}

void loop() {
    std::list<Client> clients;
    while (!g_stopping.load()) {
        std::vector<pollfd> fds;
        fds.push_back({g_wake[0], POLLIN, 0});
        fds.push_back({g_listen_fd, POLLIN, 0});
        Clock::time_point next = after(1000);
        bool work = false;
        for (Client& c : clients) {
            short events = 0;
            // After our side is shut, reading only waits for the client to hang up.
            if (wants_reading(c) || (c.shut && !c.ended)) events |= POLLIN;
            if (!c.out.empty()) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            if (c.deadline < next) next = c.deadline;
            work = work || has_work(c);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        int n = poll(fds.data(), fds.size(), work ? 0 : static_cast<int>(std::max<long long>(0, wait) + 1));
        if (n < 0 && errno != EINTR) break;
        if (g_stopping.load()) break;
        if (n > 0 && (fds[1].revents & POLLIN) != 0) accept_client(clients);
        std::size_t i = 2;
        Clock::time_point now = Clock::now();
        for (auto it = clients.begin(); it != clients.end(); ++i) {
            Client& c = *it;
            short rev = i < fds.size() && fds[i].fd == c.fd ? fds[i].revents : 0;
            bool keep = true;
            if ((rev & POLLIN) != 0 || ((rev & POLLHUP) != 0 && wants_reading(c))) keep = read_client(c);
            if (keep && (rev & POLLERR) != 0) keep = false;
            if (keep) serve_one(c);
            if (keep && now >= c.deadline) {
                if (c.closing || !c.out.empty()) {
                    keep = false;  // the client neither takes its answers nor hangs up
                } else {
                    std::string idle = std::to_string(CLIENT_IDLE_MS / 1000) + " s";
                    bool begun = !c.in.empty() || !c.pending.empty() || c.discarding;
                    finish(c, begun ? "error: no line end within " + idle : "error: no command within " + idle);
                    c.deadline = after(CLOSE_DRAIN_MS);
                }
            }
            if (keep) keep = write_client(c);
            if (keep && c.shut && c.ended) keep = false;  // all answered, and the client has hung up its side
            if (!keep) {
                close(c.fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Client& c : clients) close(c.fd);
    std::lock_guard<std::mutex> lock(g_done_mutex);
    g_done = true;
    g_done_cv.notify_all();
}

// Whether something answers on an existing socket at the path: "zntest" when it is
// a running zntest, "program" for any other listener, "" for a stale socket.
std::string probe(const std::string& path, const sockaddr_un& addr, std::string& error) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return "error";
    }
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == ECONNREFUSED) {
        close(fd);
        return "";
    }
    if (rc != 0 && errno != EAGAIN && errno != EINPROGRESS) {
        error = path + ": " + std::strerror(errno);
        close(fd);
        return "error";
    }
    // A listener (a full backlog is one too): ask it who it is.
    std::string reply;
    send(fd, "ping\n", 5, MSG_NOSIGNAL);
    Clock::time_point deadline = after(PROBE_TIMEOUT_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
        if (reply.find('\n') != std::string::npos) break;
    }
    close(fd);
    return reply.rfind("ok", 0) == 0 || reply.rfind("error: permission denied", 0) == 0 ? "zntest" : "program";
}

}  // namespace

std::string control_command(const std::string& line) {
    // Keys are taken as written: a blank at the end of the line is a key too.
    if (line.rfind("keys ", 0) == 0)
        return keys_command(line.substr(5, line.size() - 5 - (line.back() == '\r' ? 1 : 0)));
    std::string cmd = line;
    while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == ' ')) cmd.pop_back();
    if (cmd == "screen") return screen_dump();
    if (cmd == "screen --text") return screen_text_command();
    if (cmd == "ping") return "ok";
    Machine* m = current_machine();
    if (m == nullptr) return "error: no machine";
    return m->control(cmd);
}

bool control_start(const std::string& path, std::string& error) {
    if (g_running.load()) return true;
    const std::string what = "zntest: ZNTEST_CONTROL: ";
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        error = what + "socket path longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes: " + path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = what + path + " exists and is not a socket";
            return false;
        }
        std::string probe_error;
        std::string who = probe(path, addr, probe_error);
        if (who == "zntest") {
            error = what + "another zntest is listening on " + path;
            return false;
        }
        if (who == "program") {
            error = what + "another program is listening on " + path;
            return false;
        }
        if (who == "error") {
            error = what + "cannot check the socket " + probe_error;
            return false;
        }
        unlink(path.c_str());  // a stale socket, left by a run that did not end cleanly
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = what + "cannot make a socket: " + std::strerror(errno);
        return false;
    }
    mode_t old_mask = umask(0077);  // the socket is the user's alone
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bind_errno = errno;
    umask(old_mask);
    if (bound != 0) {
        error = what + "cannot listen on " + path + ": " +
                (bind_errno == EADDRINUSE ? "another program took the path meanwhile" : std::strerror(bind_errno));
        close(fd);
        return false;
    }
    if (listen(fd, 16) != 0 || lstat(path.c_str(), &st) != 0 || pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = what + "cannot listen on " + path + ": " + std::strerror(errno);
        unlink(path.c_str());
        close(fd);
        return false;
    }
    g_listen_fd = fd;
    g_path = path;
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_running.store(true);
    // The control thread never takes the process's signals.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(loop).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

void control_stop() {
    if (!g_running.exchange(false)) return;
    g_stopping.store(true);
    screen_copy_cancel();
    char wake = 1;
    [[maybe_unused]] ssize_t n = write(g_wake[1], &wake, 1);
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(g_done_mutex);
        done = g_done_cv.wait_for(lock, std::chrono::milliseconds(STOP_WAIT_MS), [] { return g_done; });
    }
    // The path is removed only while it still names this process's socket: another
    // zntest may have been given the path since.
    struct stat st {};
    if (lstat(g_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == g_dev && st.st_ino == g_ino)
        unlink(g_path.c_str());
    if (done) close(g_listen_fd);  // else the thread may still use it; the process ends anyway
}

}  // namespace hosted
