#include "program_fixture.h"

#include <cstring>
#include <mutex>

#include "core/adapter_discovery.h"
#include "core/controller_init.h"
#include "core/descriptor_rings.h"
#include "core/entry.h"
#include "core/register_model.h"
#include "eeprom/serial_eeprom.h"
#include "hw/timer_tick.h"
#include "netdiag/test_frame.h"
#include "platform/hosted/hosted.h"
#include "ui/keyboard.h"
#include "ui/screen.h"
#include "ui/screen_stack.h"

namespace {

// The process-wide services start once: interrupt dispatch, the tick, a calibrated
// delay loop.
void start_services_once(Machine* first) {
    static std::once_flag once;
    std::call_once(once, [first] {
        hosted::interrupts_init();
        hosted::set_plain_output(false);
        set_current_machine(first);
        hosted::tick_start();
        calibrate_delay();
    });
}

// The tick stops before the process ends, so it never reaches a machine that static
// destruction is taking apart.
class StopServices : public ::testing::Environment {
public:
    void TearDown() override {
        hosted::tick_stop();
        set_current_machine(nullptr);
    }
};
::testing::Environment* const stop_services = ::testing::AddGlobalTestEnvironment(new StopServices);

}  // namespace

sim::CardConfig maker_card(uint8_t revision, uint16_t device) {
    sim::CardConfig c;
    c.revision = revision;
    c.device_id = device;
    return c;
}

void ProgramTest::boot(const sim::MachineConfig& config) {
    if (pc) TearDown();
    pc = std::make_unique<sim::SimPc>(config);
    recorder = std::make_unique<RecordingMachine>(*pc);
    recorder->on_interrupt_request = [] { hosted::request_interrupt(); };
    recorder->clock = delay_clock;
    start_services_once(recorder.get());
    set_current_machine(recorder.get());
    pc->start();

    register_model_reset();
    test_frame_tables_reset();
    std::memset(eeprom_image, 0, sizeof eeprom_image);
    init_enabled = INIT_ENABLED_MAGIC;
    desc_mode = DES_MODE_CHAIN;
    video_base = video_memory(0xB800);
    clear_window(0, 0, 24, 79);
    clear_trace();
}

void ProgramTest::boot_card(const sim::CardConfig& card) {
    sim::MachineConfig m;
    m.cards.push_back(card);
    boot(m);
}

void ProgramTest::start_program(const sim::CardConfig& card) {
    boot_card(card);
    ASSERT_NE(find_adapter(), 0);
    rings_alloc(DES_MODE_CHAIN);
    ASSERT_TRUE(rings_ready());
    adapter_setup(DES_MODE_CHAIN);
    io_base = adapter.io_base;
}

uint16_t ProgramTest::find_adapter_for_test() {
    uint16_t found = find_adapter();
    adapter.io_base = static_cast<uint16_t>(pci_shadow[PCI_BAR0].value & 0xFFFE);
    io_base = adapter.io_base;
    return found;
}

void ProgramTest::TearDown() {
    if (!pc) return;
    if (rings_ready()) {
        // Stop the controller before its rings go away.
        if (adapter.io_base != 0) outpd(adapter.io_base + 0x30, 0);
        rings_free();
    }
    while (screen_stack_depth > 0) restore_screen();
    pc->stop();
    // The tick goes on raising its interrupt on the current machine until the process
    // ends, so the machines of finished tests are kept rather than destroyed.
    set_current_machine(recorder.get());
    static auto* retired_pcs = new std::vector<std::unique_ptr<sim::SimPc>>;
    static auto* retired_recorders = new std::vector<std::unique_ptr<RecordingMachine>>;
    retired_pcs->push_back(std::move(pc));
    retired_recorders->push_back(std::move(recorder));
}

uint64_t delay_clock() { return delayed_ms.load(); }

std::vector<Access> ProgramTest::trace() {
    hosted::OpGuard hold;
    return recorder->trace();
}

void ProgramTest::clear_trace() {
    hosted::OpGuard hold;
    recorder->clear_trace();
}

std::vector<Access> ProgramTest::csr_trace() {
    std::vector<Access> out;
    for (const Access& a : trace())
        if (a.kind != 'C' && a.port >= io_base && a.port < io_base + 0x100) out.push_back(a);
    return out;
}

std::string ProgramTest::screen_text(int row, int col, int len) const {
    std::string s;
    for (int i = 0; i < len; ++i) s += static_cast<char>(video_base[((row * 80) + col + i) * 2]);
    return s;
}

uint8_t ProgramTest::screen_attr(int row, int col) const { return video_base[(row * 80 + col) * 2 + 1]; }

std::string format_trace(const std::vector<Access>& trace, uint16_t io_base) {
    std::string s;
    for (const Access& a : trace) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%c CSR%d %08X  @%llu ms\n", a.kind, (a.port - io_base) / 8, a.value,
                      static_cast<unsigned long long>(a.time));
        s += buf;
    }
    return s;
}

::testing::AssertionResult trace_matches(const std::vector<Access>& trace, uint16_t io_base,
                                         const std::vector<Step>& expected) {
    std::size_t n = std::min(trace.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Access& a = trace[i];
        const Step& e = expected[i];
        int csr = (a.port - io_base) / 8;
        bool same = a.kind == e.kind && csr == e.csr && (e.kind == 'R' || a.value == e.value);
        if (!same) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "access %zu: expected %c CSR%d %08X, got %c CSR%d %08X", i,
                          e.kind, e.csr, e.value, a.kind, csr, a.value);
            return ::testing::AssertionFailure() << buf << "\nwhole trace:\n" << format_trace(trace, io_base);
        }
    }
    if (trace.size() != expected.size())
        return ::testing::AssertionFailure() << "expected " << expected.size() << " accesses, got "
                                             << trace.size() << "\nwhole trace:\n" << format_trace(trace, io_base);
    return ::testing::AssertionSuccess();
}

bool TraceWalker::expect(char kind, int csr) {
    if (!ok_) return false;
    if (i_ >= trace_.size()) {
        ADD_FAILURE() << "trace ends at access " << i_ << ", expected " << kind << " CSR" << csr;
        ok_ = false;
        return false;
    }
    const Access& a = trace_[i_];
    int got = (a.port - base_) / 8;
    if (a.kind != kind || got != csr) {
        ADD_FAILURE() << "access " << i_ << ": expected " << kind << " CSR" << csr << ", got " << a.kind
                      << " CSR" << got << "\nwhole trace:\n" << format_trace(trace_, base_);
        ok_ = false;
        return false;
    }
    uint64_t pause = pause_;
    pause_ = 0;
    if (pause > 0 && (i_ == 0 || a.time - trace_[i_ - 1].time < pause)) {
        ADD_FAILURE() << "access " << i_ << " (" << kind << " CSR" << csr << "): expected at least " << pause
                      << " ms after the one before, got "
                      << (i_ == 0 ? std::string("none before") : std::to_string(a.time - trace_[i_ - 1].time));
        ok_ = false;
        return false;
    }
    return true;
}

uint32_t TraceWalker::read(int csr) {
    if (!expect('R', csr)) return 0;
    return trace_[i_++].value;
}

void TraceWalker::write(int csr, uint32_t value) {
    if (!expect('W', csr)) return;
    if (trace_[i_].value != value) {
        ADD_FAILURE() << "access " << i_ << ": W CSR" << csr << " expected value " << std::hex << value
                      << ", got " << trace_[i_].value << "\nwhole trace:\n" << format_trace(trace_, base_);
        ok_ = false;
        return;
    }
    ++i_;
}

int TraceWalker::skip(int csr, char kind) {
    int n = 0;
    while (ok_ && i_ < trace_.size() && trace_[i_].kind == kind && (trace_[i_].port - base_) / 8 == csr) {
        ++i_;
        ++n;
    }
    return n;
}

void TraceWalker::done() {
    if (ok_ && i_ != trace_.size())
        ADD_FAILURE() << "trace has " << trace_.size() - i_ << " more accesses after " << i_ << "\n"
                      << format_trace(trace_, base_);
}
