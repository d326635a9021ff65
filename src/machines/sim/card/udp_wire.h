// A cable made of UDP datagrams: each datagram carries one raw Ethernet frame without
// its check sequence, the plain format of virtual machines' datagram network back
// ends. Point to point between a local and a remote address, or a multicast group as
// a shared wire for any number of stations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct UdpEndpoint {
    uint32_t address = 0;  // IPv4, host byte order
    uint16_t port = 0;
    bool operator==(const UdpEndpoint&) const = default;
    bool multicast() const { return (address >> 28) == 0xE; }
};

// "a.b.c.d:port", or "a.b.c.d" alone when the port may be left out (it is then 0).
bool parse_endpoint(const std::string& text, bool port_required, UdpEndpoint& out);
std::string endpoint_name(const UdpEndpoint& e);

class UdpWire {
public:
    // A frame without its check sequence: a header of two addresses and a type, and at
    // most the 1500 bytes of data a wire carries.
    static constexpr std::size_t MIN_FRAME = 14;
    static constexpr std::size_t MAX_FRAME = 1514;

    // Called for every frame from the far end, in the order they came: on the wire's
    // own receiving thread, where it must not block on the machine lock, or in poll().
    using Receiver = std::function<void(const uint8_t* frame, std::size_t length)>;

    // Point to point: bound to `local`, sending to `remote`, taking frames from
    // `remote` alone. When `remote` is a multicast group: joined on the interface of
    // `local` (whose port is then not used), sending to the group and hearing every
    // other member. Returns nullptr with a one-line reason when the sockets cannot be
    // set up; `local_end` then tells whether the local end (rather than the group) is
    // the one that would not do.
    static std::unique_ptr<UdpWire> open(const UdpEndpoint& local, const UdpEndpoint& remote, Receiver receiver,
                                         std::string& error, bool* local_end = nullptr);
    ~UdpWire();
    UdpWire(const UdpWire&) = delete;
    UdpWire& operator=(const UdpWire&) = delete;

    // Sends one frame; a full socket buffer or an unreachable far end loses it, as a
    // wire would.
    void send(const uint8_t* frame, std::size_t length);
    // Takes the datagrams already waiting, without waiting for more, on the caller's
    // thread: a program that polls the card gets its frames without waiting for the
    // receiving thread to be woken.
    void poll();
    // The address frames leave from (its port is the one the system chose when 0 was given).
    UdpEndpoint source() const { return source_; }
    // Datagrams that were no frame (shorter than MIN_FRAME or longer than MAX_FRAME),
    // and datagrams from a sender that is not the far end; neither reaches the receiver.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

private:
    UdpWire() = default;
    void receive_loop();
    // One datagram off the socket into `buffer`, given to the receiver when it is a
    // frame of this cable; false when none was waiting. With rx_lock_ held, so that
    // frames are given in the order they came.
    bool take_one(std::vector<uint8_t>& buffer);

    int rx_fd_ = -1;
    int tx_fd_ = -1;        // the same socket as rx_fd_ point to point
    int stop_fds_[2] = {-1, -1};
    UdpEndpoint remote_;
    UdpEndpoint source_;
    bool shared_ = false;   // a multicast group
    Receiver receiver_;
    std::mutex rx_lock_;
    std::vector<uint8_t> poll_buffer_;  // poll()'s, under rx_lock_
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> refused_{0};
    std::thread thread_;
};

}  // namespace sim
