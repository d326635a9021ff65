// zntest-machine: changes the simulated machine of a running zntest, or reads its
// screen, through the control socket named by ZNTEST_CONTROL.
//   zntest-machine cable none|loopback|idle
//   zntest-machine cable udp LOCAL REMOTE
//   zntest-machine partner auto|100fd|100hd|10fd|10hd
//   zntest-machine card N COMMAND...      (the Nth card of the machine file)
//   zntest-machine screen                 (cells and cursor, in hexadecimal)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int ANSWER_TIMEOUT_MS = 30000;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: zntest-machine COMMAND...\n"
                     "  cable none|loopback|idle unplug the cable, fit a loopback plug, or plug it\n"
                     "                           into a network where nobody answers\n"
                     "  cable udp LOCAL REMOTE   a cable of UDP datagrams from LOCAL (a.b.c.d:port)\n"
                     "                           to REMOTE (a.b.c.d:port, or a multicast group)\n"
                     "  partner auto|100fd|100hd|10fd|10hd\n"
                     "                           what the other end of the cable offers\n"
                     "  card N COMMAND...        address the Nth card (from 0)\n"
                     "  screen                   the text screen, in hexadecimal\n"
                     "The running zntest is found through ZNTEST_CONTROL.\n");
        return 2;
    }
    const char* path = std::getenv("ZNTEST_CONTROL");
    if (path == nullptr || *path == 0) {
        std::fprintf(stderr, "zntest-machine: ZNTEST_CONTROL is not set\n");
        return 2;
    }
    std::string command;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) command += ' ';
        command += argv[i];
    }
    command += '\n';
    sockaddr_un addr{};
    if (std::strlen(path) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "zntest-machine: ZNTEST_CONTROL: socket path longer than %zu bytes\n",
                     sizeof addr.sun_path - 1);
        return 2;
    }
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "zntest-machine: cannot make a socket: %s\n", std::strerror(errno));
        return 1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        if (e == ENOENT || e == ECONNREFUSED)
            std::fprintf(stderr, "zntest-machine: no zntest is listening on %s%s\n", path,
                         e == ECONNREFUSED ? " (a socket left by a run that has ended)" : "");
        else
            std::fprintf(stderr, "zntest-machine: cannot connect to %s: %s\n", path, std::strerror(e));
        return 1;
    }
    // One command, then our side ends: zntest answers and closes the connection.
    std::size_t off = 0;
    while (off < command.size()) {
        ssize_t n = send(fd, command.data() + off, command.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "zntest-machine: cannot send to %s: %s\n", path, std::strerror(errno));
            return 1;
        }
        off += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, ANSWER_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            std::fprintf(stderr, "zntest-machine: no answer from %s within %d s\n", path, ANSWER_TIMEOUT_MS / 1000);
            return 1;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "zntest-machine: the answer from %s broke off: %s\n", path, std::strerror(errno));
            return 1;
        }
        if (n == 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::fputs(answer.c_str(), stdout);
    return answer.rfind("error", 0) == 0 ? 1 : 0;
}
