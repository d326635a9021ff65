#include "machines/sim/card/capture.h"

#include <pcap/pcap.h>
#include <sys/time.h>

namespace sim {

namespace {
// The longest frame without its check sequence: a frame past it (a jabbering card's)
// is kept to that length, its true length in the record.
constexpr int SNAP_LENGTH = 1514;
}  // namespace

std::unique_ptr<Capture> Capture::open(const std::string& path, std::string& error) {
    std::unique_ptr<Capture> c(new Capture);
    pcap_t* p = pcap_open_dead(DLT_EN10MB, SNAP_LENGTH);
    if (p == nullptr) {
        error = "cannot start a capture";
        return nullptr;
    }
    c->pcap_ = p;
    pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
    if (d == nullptr) {
        error = "cannot write the capture " + path + ": " + pcap_geterr(p);
        return nullptr;
    }
    c->dumper_ = d;
    return c;
}

Capture::~Capture() {
    if (dumper_ != nullptr) pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
    if (pcap_ != nullptr) pcap_close(static_cast<pcap_t*>(pcap_));
}

void Capture::write(const uint8_t* frame, std::size_t length) {
    pcap_pkthdr h{};
    gettimeofday(&h.ts, nullptr);
    h.len = static_cast<bpf_u_int32>(length);
    h.caplen = static_cast<bpf_u_int32>(length < SNAP_LENGTH ? length : SNAP_LENGTH);
    auto* d = static_cast<pcap_dumper_t*>(dumper_);
    pcap_dump(reinterpret_cast<u_char*>(d), &h, frame);
    // Whole records reach the file at once, so it can be read while the card runs.
    pcap_dump_flush(d);
}

}  // namespace sim
