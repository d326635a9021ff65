// zntest-machine: changes the simulated machine of a running zntest, or reads its
// screen, through the control socket named by ZNTEST_CONTROL.
//   zntest-machine cable none|loopback
//   zntest-machine cable udp LOCAL REMOTE
//   zntest-machine partner auto|100fd|100hd|10fd|10hd
//   zntest-machine card N COMMAND...      (the Nth card of the machine file)
//   zntest-machine screen                 (cells and cursor, in hexadecimal)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: zntest-machine COMMAND...\n"
                     "  cable none|loopback      unplug the cable or fit a loopback plug\n"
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
        std::fprintf(stderr, "zntest-machine: socket path too long\n");
        return 2;
    }
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "zntest-machine: no zntest is listening on %s\n", path);
        return 1;
    }
    if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return 1;
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    std::fputs(answer.c_str(), stdout);
    return answer.rfind("error", 0) == 0 ? 1 : 0;
}
