#include "machines/sim/card/capture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileio/own_file.h"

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
    auto refuse = [&](const std::string& why) {
        error = "cannot write the capture " + path + ": " + why;
        return nullptr;
    };
    // The file is emptied and written afresh: never through a link planted at its name,
    // never a FIFO or a device, never a file that has another name elsewhere.
    std::string problem;
    int fd = fileio::open_own_file(path, O_WRONLY | O_APPEND, problem);
    if (fd < 0) return refuse(problem);
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_nlink > 1 || ftruncate(fd, 0) != 0) {
        std::string why = st.st_nlink > 1 ? "has more than one link; it is not emptied" : std::strerror(errno);
        close(fd);
        return refuse(why);
    }
    FILE* f = fdopen(fd, "ab");
    if (f == nullptr) {
        std::string why = std::strerror(errno);
        close(fd);
        return refuse(why);
    }
    pcap_dumper_t* d = pcap_dump_fopen(p, f);
    if (d == nullptr) {
        std::string why = pcap_geterr(p);
        std::fclose(f);
        return refuse(why);
    }
    c->dumper_ = d;
    pcap_dump_flush(d);  // a capture of nothing yet is a capture: its header is in the file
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
