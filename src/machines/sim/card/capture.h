// A pcap file of every frame a card sends and receives, with host timestamps, for
// tshark and Wireshark. Frames are written without their check sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class Capture {
public:
    // nullptr with a one-line reason when the file cannot be written.
    static std::unique_ptr<Capture> open(const std::string& path, std::string& error);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void write(const uint8_t* frame, std::size_t length);

private:
    Capture() = default;
    void* pcap_ = nullptr;    // pcap_t, opened dead for Ethernet
    void* dumper_ = nullptr;  // pcap_dumper_t
};

}  // namespace sim
