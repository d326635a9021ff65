/*
 * Carries Ethernet frames over IPv4 UDP, one frame to a datagram, through one socket point to
 * point or two on a multicast group. UdpWire::open() sets up the sockets, learns the address
 * frames leave from, and only then starts the receiving thread, which sleeps until a datagram or
 * the stop pipe wakes it. That thread and poll() both go through take_one(), under one lock, which
 * sorts out foreign, looped-back and wrongly sized datagrams before the receiver sees them.
 * Sending takes no lock and never waits. The destructor ends the thread through the pipe before it
 * closes the sockets.
 */
#include "machines/sim/card/udp_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {

namespace {

// One byte past the longest frame: a longer datagram is cut there, and MSG_TRUNC tells
// its real length.
constexpr std::size_t RECEIVE_BUFFER = UdpWire::MAX_FRAME + 1;
constexpr int POLL_BATCH = 256;
constexpr int SOCKET_BUFFER_BYTES = 1 << 20;  // room for a burst while the card is busy
// A TTL of 1 keeps group traffic on the local network: routers do not forward it.
constexpr unsigned char MULTICAST_TTL = 1;

sockaddr_in to_sockaddr(const UdpEndpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.address);
    a.sin_port = htons(e.port);
    return a;
}

UdpEndpoint from_sockaddr(const sockaddr_in& a) { return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

std::string system_error(const char* what, const UdpEndpoint& e) {
    return std::string(what) + " " + endpoint_name(e) + ": " + std::strerror(errno);
}

// The buffer sizes are a wish: the system may grant less, and the socket is used all the same.
int udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int size = SOCKET_BUFFER_BYTES;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

bool bind_to(int fd, const UdpEndpoint& e) {
    sockaddr_in a = to_sockaddr(e);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

UdpEndpoint bound_name(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return from_sockaddr(a);
}

}  // namespace

// `out` is written only on success, so a caller's earlier value survives a refused text.
bool parse_endpoint(const std::string& text, bool port_required, UdpEndpoint& out) {
    std::string host = text;
    unsigned long port = 0;
    std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string digits = text.substr(colon + 1);
        // Checked before std::stoul, which would accept a sign or leading blanks and throw on no
        // digits. Five digits cannot overflow: "99999" passes here and falls to the range check
        // below. A second colon also fails here, as a non-digit.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stoul(digits);
        if (port == 0 || port > 65535) return false;
    } else if (port_required) {
        return false;
    }
    in_addr a{};
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    out = {ntohl(a.s_addr), static_cast<uint16_t>(port)};
    return true;
}

std::string endpoint_name(const UdpEndpoint& e) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", e.address >> 24, (e.address >> 16) & 0xFF, (e.address >> 8) & 0xFF,
                  e.address & 0xFF);
    std::string s = buf;
    if (e.port != 0) s += ":" + std::to_string(e.port);
    return s;
}

std::unique_ptr<UdpWire> UdpWire::open(const UdpEndpoint& local, const UdpEndpoint& remote, Receiver receiver,
                                       std::string& error, bool* local_end) {
    // Returning early destroys `w`, whose destructor closes whatever was opened so far; no thread
    // is running yet at any of these exits.
    auto fail = [&](std::string why, bool local_at_fault) {
        error = std::move(why);
        if (local_end) *local_end = local_at_fault;
        return nullptr;
    };
    std::unique_ptr<UdpWire> w(new UdpWire);
    w->remote_ = remote;
    w->receiver_ = std::move(receiver);
    w->shared_ = remote.multicast();
    if (remote.port == 0) return fail("the far end " + endpoint_name(remote) + " needs a port", false);
    w->rx_fd_ = udp_socket();
    if (w->rx_fd_ < 0) return fail(system_error("cannot open a socket for", local), true);
    if (!w->shared_) {
        if (!bind_to(w->rx_fd_, local)) return fail(system_error("cannot bind", local), true);
        w->tx_fd_ = w->rx_fd_;
    } else {
        // Every member binds the group's port; frames leave from a socket of their own
        // so that a station can tell its own frames from the others'.
        int on = 1;
        // Has to come before the bind: it lets several stations on one host share the group's
        // port.
        setsockopt(w->rx_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (!bind_to(w->rx_fd_, {remote.address, remote.port})) return fail(system_error("cannot bind", remote), false);
        w->tx_fd_ = udp_socket();
        // Port 0 lets the system pick a free port, which gives stations on the same host different
        // source addresses.
        if (w->tx_fd_ < 0 || !bind_to(w->tx_fd_, {local.address, 0}))
            return fail(system_error("cannot bind", {local.address, 0}), true);
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(remote.address);
        m.imr_interface.s_addr = htonl(local.address);
        if (setsockopt(w->rx_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            return fail(system_error("cannot join", remote), false);
        in_addr iface{};
        iface.s_addr = htonl(local.address);
        // Loopback stays on so that other stations on this host hear the frames; the sender's own
        // copy comes back too, and take_one() discards it.
        unsigned char loop = 1, ttl = MULTICAST_TTL;
        if (setsockopt(w->tx_fd_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0 ||
            setsockopt(w->tx_fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
            setsockopt(w->tx_fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            return fail(system_error("cannot send to", remote), false);
    }
    // Read after the bind, when the chosen port is known, and before the thread starts, since
    // take_one() compares senders with it.
    w->source_ = bound_name(w->tx_fd_);
    if (pipe2(w->stop_fds_, O_CLOEXEC) != 0) return fail(system_error("cannot set up", local), true);
    // The receiving thread must never take the program's signals.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so everything is blocked just around the
    // creation and the caller's mask is put back afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    UdpWire* self = w.get();
    w->thread_ = std::thread([self] { self->receive_loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return w;
}

// The thread is joined before any descriptor is closed; otherwise it could wait on a number the
// system has already given to something else.
UdpWire::~UdpWire() {
    if (thread_.joinable()) {
        char stop = 1;
        while (write(stop_fds_[1], &stop, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : {stop_fds_[0], stop_fds_[1], rx_fd_}) {
        if (fd >= 0) close(fd);
    }
    // Point to point both names hold one descriptor, which must be closed only once.
    if (tx_fd_ >= 0 && tx_fd_ != rx_fd_) close(tx_fd_);
}

void UdpWire::send(const uint8_t* frame, std::size_t length) {
    sockaddr_in to = to_sockaddr(remote_);
    sendto(tx_fd_, frame, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// True means a datagram was taken off the socket, even one then discarded, so poll() goes on past
// unwanted ones to the frames behind them.
bool UdpWire::take_one(std::vector<uint8_t>& buffer) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(rx_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    UdpEndpoint sender = from_sockaddr(from);
    if (shared_ && sender == source_) return true;  // our own frame, looped back by the group
    // Point to point only the far end is on the wire; whatever else reaches the port is
    // no frame of this cable.
    if (!shared_ && !(sender == remote_)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    auto length = static_cast<std::size_t>(n);
    // Must precede the receiver call: for a 3000-byte datagram `length` is 3000 while the buffer
    // holds only 1515 bytes.
    if (length < MIN_FRAME || length > MAX_FRAME) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Runs with rx_lock_ held by the caller, so the receiver must not call poll() on this same
    // wire; the bytes are valid only during the call, as the buffer is reused.
    receiver_(buffer.data(), length);
    return true;
}

void UdpWire::poll() {
    std::unique_lock<std::mutex> l(rx_lock_, std::try_to_lock);
    if (!l.owns_lock()) return;  // the receiving thread is taking one this moment
    if (poll_buffer_.empty()) poll_buffer_.resize(RECEIVE_BUFFER);
    // A bounded batch: a flood at the port cannot keep the caller here, it only waits
    // for the next look.
    for (int i = 0; i < POLL_BATCH && take_one(poll_buffer_); ++i) {
    }
}

void UdpWire::receive_loop() {
    std::vector<uint8_t> buffer(RECEIVE_BUFFER);
    for (;;) {
        pollfd p[2] = {{rx_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the data, so steady traffic cannot delay the shutdown.
        if (p[1].revents != 0) return;
        if (!(p[0].revents & POLLIN)) continue;
        // Taken only after the wait: held during it, the lock would turn every poll() away.
        std::lock_guard<std::mutex> l(rx_lock_);
        take_one(buffer);  // nothing when poll() took it first
    }
}

}  // namespace sim
