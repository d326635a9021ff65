#include "platform/hosted/control.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "machines/machine.h"
#include "platform/hosted/hosted.h"

namespace hosted {

namespace {

std::atomic<bool> g_running{false};
int g_listen_fd = -1;
std::string g_path;
std::thread* g_thread = nullptr;

std::string screen_dump() {
    // 25 lines of 160 hexadecimal digits (character, attribute for each cell), then
    // the cursor: row, column, start and end scan line.
    const uint8_t* cells = visible_cells();
    std::string out;
    char buf[8];
    for (int r = 0; r < 25; ++r) {
        for (int i = 0; i < 160; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", cells[r * 160 + i]);
            out += buf;
        }
        out += '\n';
    }
    ScreenState& s = screen();
    std::snprintf(buf, sizeof buf, "%d", s.cursor_row.load());
    out += std::string("cursor ") + buf;
    std::snprintf(buf, sizeof buf, "%d", s.cursor_col.load());
    out += std::string(" ") + buf;
    std::snprintf(buf, sizeof buf, "%02X", s.cursor_start.load());
    out += std::string(" ") + buf;
    std::snprintf(buf, sizeof buf, "%02X", s.cursor_end.load());
    out += std::string(" ") + buf + "\n";
    return out;
}

void serve(int fd) {
    // Only the user who runs zntest may change its machine.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid()) {
        close(fd);
        return;
    }
    std::string line;
    char ch;
    while (line.size() < 512 && read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
    std::string answer = control_command(line);
    if (answer.empty() || answer.back() != '\n') answer += '\n';
    std::size_t off = 0;
    while (off < answer.size()) {
        ssize_t n = write(fd, answer.data() + off, answer.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    close(fd);
}

void loop() {
    while (g_running.load()) {
        pollfd p{g_listen_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept(g_listen_fd, nullptr, nullptr);
        if (fd >= 0) serve(fd);
    }
}

}  // namespace

std::string control_command(const std::string& line) {
    std::string cmd = line;
    while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == ' ')) cmd.pop_back();
    if (cmd == "screen") return screen_dump();
    if (cmd == "ping") return "ok";
    Machine* m = current_machine();
    if (m == nullptr) return "error: no machine";
    return m->control(cmd);
}

void control_start(const std::string& path) {
    if (g_running.load()) return;
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "zntest: ZNTEST_CONTROL: socket path too long: %s\n", path.c_str());
        return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());  // a stale one
    mode_t old_mask = umask(0077);  // the socket is the user's alone
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old_mask);
    if (bound != 0 || listen(fd, 4) != 0) {
        std::fprintf(stderr, "zntest: ZNTEST_CONTROL: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        close(fd);
        return;
    }
    g_listen_fd = fd;
    g_path = path;
    g_running.store(true);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    g_thread = new std::thread(loop);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void control_stop() {
    if (!g_running.exchange(false)) return;
    if (g_thread != nullptr) {
        g_thread->join();
        delete g_thread;
        g_thread = nullptr;
    }
    close(g_listen_fd);
    unlink(g_path.c_str());
}

}  // namespace hosted
