/*
 * Formats trace lines in a stack buffer and sends each with one write(2), and wraps a PciFunction
 * so that what is done to the card is traced on its way through. Configuration and register writes
 * are traced before they are passed on, so the line is out even if the access never returns, while
 * map and reset are traced once their result is known.
 */
#include "machines/host/trace.h"

#include <unistd.h>

#include <cstring>

namespace host {

void trace_line(int fd, const char* what, const uint64_t* values, int count) {
    if (fd < 0) return;
    // Room for 64 characters of text, 17 for each value (a space and 16 digits) and the newline:
    // four values need at most 133 bytes, and more than five could overrun it.
    char line[160];
    std::size_t n = 0;
    for (const char* c = what; *c != 0 && n < 64; ++c) line[n++] = *c;
    for (int i = 0; i < count; ++i) {
        line[n++] = ' ';
        char digits[16];
        int d = 0;
        uint64_t v = values[i];
        do {
            // Digits come out lowest first and are copied back in reverse: 0x1F is stored as "f1"
            // and written as "1f". The do loop gives zero its one digit.
            digits[d++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v != 0 && d < 16);
        while (d > 0) line[n++] = digits[--d];
    }
    line[n++] = '\n';
    ssize_t written = write(fd, line, n);
    (void)written;
}

namespace {

class TracedFunction : public PciFunction {
public:
    TracedFunction(std::unique_ptr<PciFunction> inner, int fd) : inner_(std::move(inner)), fd_(fd) {
        // The machine sets the callback on this wrapper, so the inner function's is relayed to it.
        inner_->on_memory_written = [this] {
            if (on_memory_written) on_memory_written();
        };
    }
    std::string name() const override { return inner_->name(); }
    uint32_t config_read(uint16_t offset, int width) override { return inner_->config_read(offset, width); }
    void config_write(uint16_t offset, uint32_t value, int width) override {
        uint64_t v[3] = {offset, value, static_cast<uint64_t>(width)};
        trace_line(fd_, "config-write", v, 3);
        inner_->config_write(offset, value, width);
    }
    BarInfo bar(int index) override { return inner_->bar(index); }
    uint32_t bar_read(int index, uint64_t offset, int width) override { return inner_->bar_read(index, offset, width); }
    void bar_write(int index, uint64_t offset, uint32_t value, int width) override {
        uint64_t v[4] = {static_cast<uint64_t>(index), offset, value, static_cast<uint64_t>(width)};
        trace_line(fd_, "bar-write", v, 4);
        inner_->bar_write(index, offset, value, width);
    }
    std::vector<IovaRange> iova_ranges() override { return inner_->iova_ranges(); }
    bool map_pool(std::size_t bytes, DmaPool& pool, std::string& error) override {
        bool ok = inner_->map_pool(bytes, pool, error);
        uint64_t v[2] = {pool.bus, pool.bytes};
        if (ok) trace_line(fd_, "map-pool", v, 2);
        return ok;
    }
    void unmap_pool(DmaPool& pool) override {
        // Copied before the call below, which clears the pool.
        uint64_t v[2] = {pool.bus, pool.bytes};
        trace_line(fd_, "unmap-pool", v, 2);
        inner_->unmap_pool(pool);
    }
    int intx_eventfd() override { return inner_->intx_eventfd(); }
    void intx_unmask() override {
        trace_line(fd_, "intx-unmask");
        inner_->intx_unmask();
    }
    bool reset() override {
        bool done = inner_->reset();
        trace_line(fd_, done ? "reset" : "reset-not-offered");
        return done;
    }
    bool crash_access_begin() override {
        bool held = inner_->crash_access_begin();
        if (!held) trace_line(fd_, "crash-access-refused");
        return held;
    }
    void crash_access_end() override { inner_->crash_access_end(); }
    void start() override { inner_->start(); }
    void run_due() override { inner_->run_due(); }

private:
    std::unique_ptr<PciFunction> inner_;
    int fd_;
};

}  // namespace

std::unique_ptr<PciFunction> traced(std::unique_ptr<PciFunction> inner, int fd) {
    // A failed open passes through as nullptr, so the caller can wrap the result before testing
    // it.
    if (fd < 0 || inner == nullptr) return inner;
    return std::make_unique<TracedFunction>(std::move(inner), fd);
}

}  // namespace host
