/*
 * Talks to a control socket as a one-shot exchange: connect, send everything, end the sending
 * side, then gather the answer until the peer closes or the time is up. The descriptor belongs to
 * the caller of control_connect; control_converse closes its own after the reading loop.
 */
#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

int control_connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the size less one keep the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string control_converse(const std::string& path, const std::string& bytes, int timeout_ms, std::string* error) {
    using Clock = std::chrono::steady_clock;
    int fd = control_connect(path);
    if (fd < 0) {
        if (error) *error = "cannot connect";
        return "";
    }
    // MSG_NOSIGNAL turns a peer that has gone into an error return, not a SIGPIPE that would end
    // the test run. The answer is still read after a short send.
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) && error)
        *error = "short send";
    shutdown(fd, SHUT_WR);  // the answer then ends once every command is answered
    std::string answer;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            if (error) *error = "no end of the answer";
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or a signal goes back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = std::strerror(errno);
            break;
        }
        if (n == 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

std::string control_command(const std::string& path, const std::string& command, int timeout_ms) {
    return control_converse(path, command + "\n", timeout_ms);
}
