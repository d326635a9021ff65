/*
 * Boots a simulated PC for a test, points the program's global state at it, and gives tests ways
 * to check the port accesses it made. boot puts a RecordingMachine around the SimPc and makes it
 * the platform's current machine; TearDown undoes this before either object goes. Interrupt
 * dispatch and delay calibration are set up once per process, while the tick and the program's
 * globals are renewed at each boot. The resulting trace is filtered, printed or walked by
 * TraceWalker, and its times count the program's delays, not wall time.
 */
#include "program_fixture.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/adapter/adapter_discovery.h"
#include "base/adapter/controller_init.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/model/run_state.h"
#include "base/netdiag/frames.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "base/ui/screen_stack.h"
#include "platform/hosted/hosted.h"

namespace {

// The process-wide services start once: interrupt dispatch, the tick, a calibrated
// delay loop.
void start_services_once(Machine* first) {
    static std::once_flag once;
    std::call_once(once, [first] {
        hosted::interrupts_init();
        hosted::set_plain_output(false);
        // The tick and the calibration below need a current machine, so it is set before them.
        // Later boots skip this whole block, which is why boot sets the machine again itself.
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

void ProgramTest::boot(const sim::MachineConfig& given) {
    // A test may boot more than once; the earlier machine is taken down completely before its
    // replacement is built.
    if (pc) TearDown();
    sim::MachineConfig config = given;
    // Either side can ask for the virtual clock: the fixture's flag adds it but never turns off
    // one the configuration chose.
    config.virtual_clock = config.virtual_clock || on_virtual_clock;
    pc = std::make_unique<sim::SimPc>(config);
    recorder = std::make_unique<RecordingMachine>(*pc);
    recorder->on_interrupt_request = [] { hosted::request_interrupt(); };
    recorder->clock = delay_clock;
    // Started first: on the virtual clock the tick that the calibration waits for is
    // the machine's own.
    pc->start();
    start_services_once(recorder.get());
    set_current_machine(recorder.get());
    // The tick starts again for this machine: a machine on the virtual clock raises it
    // itself, on that clock; otherwise the tick thread does.
    hosted::tick_stop();
    hosted::tick_start();

    // The program keeps its state in globals that outlive a machine, so whatever an earlier test
    // left there is reset here.
    register_model_reset();
    test_frame_tables_reset();
    std::memset(eeprom_image, 0, sizeof eeprom_image);
    init_enabled = INIT_ENABLED_MAGIC;
    desc_mode = DES_MODE_CHAIN;
    video_base = video_memory(0xB800);
    clear_window(0, 0, 24, 79);
    // Cleared last, so that a test's trace starts without the accesses made while booting.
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
    // Bit 0 of a PCI I/O base address register marks I/O space and is not part of the address: a
    // value of E801h gives the base E800h.
    adapter.io_base = static_cast<uint16_t>(pci_shadow[PCI_BAR0].value & 0xFFFE);
    io_base = adapter.io_base;
    return found;
}

void ProgramTest::TearDown() {
    // Makes a second call harmless, and covers tests that never booted.
    if (!pc) return;
    if (rings_ready()) {
        // Stop the controller before its rings go away.
        if (adapter.io_base != 0) outpd(adapter.io_base + 0x30, 0);
        rings_free();
    }
    while (screen_stack_depth > 0) restore_screen();
    pc->stop();
    // Nothing reaches the machines once they are gone: the tick stops before them (the
    // next boot starts it again), and the platform has no machine until then.
    hosted::tick_stop();
    set_current_machine(nullptr);
    // The recorder was built on a reference to *pc, so it has to go first.
    recorder.reset();
    pc.reset();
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

std::vector<Access> ProgramTest::trace_without_ticks() {
    std::vector<Access> out;
    for (const Access& a : trace())
        if (a.kind == 'C' || (a.port != 0x20 && a.port != 0x21 && a.port != 0xA0 && a.port != 0xA1)) out.push_back(a);
    return out;
}

std::vector<Access> ProgramTest::csr_trace() {
    std::vector<Access> out;
    // io_base must already be set, by start_program or find_adapter_for_test; while it is still 0
    // this would select ports 0 to FFh instead.
    for (const Access& a : trace())
        if (a.kind != 'C' && a.port >= io_base && a.port < io_base + 0x100) out.push_back(a);
    return out;
}

std::string ProgramTest::screen_text(int row, int col, int len) const {
    std::string s;
    // A text cell is two bytes, character then attribute, in rows of 80. Row 1, column 2 has its
    // character at (80 + 2) * 2 = 164 and its attribute at 165.
    for (int i = 0; i < len; ++i) s += static_cast<char>(video_base[((row * 80) + col + i) * 2]);
    return s;
}

uint8_t ProgramTest::screen_attr(int row, int col) const { return video_base[(row * 80 + col) * 2 + 1]; }

namespace {

std::string port_name(uint16_t port, uint16_t io_base) {
    char buf[16];
    // Registers lie 8 bytes apart: with a base of E800h, port E830h is CSR6, while E834h falls
    // between two and is printed as a plain port.
    if (port >= io_base && port < io_base + 0x100 && (port - io_base) % 8 == 0)
        std::snprintf(buf, sizeof buf, "CSR%d", (port - io_base) / 8);
    else
        std::snprintf(buf, sizeof buf, "port %04X", port);
    return buf;
}

std::string format_access(const Access& a, uint16_t io_base) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%c%d %s %08X @%llu ms", a.kind, a.width * 8, port_name(a.port, io_base).c_str(),
                  a.value, static_cast<unsigned long long>(a.time));
    return buf;
}

}  // namespace

std::string format_trace(const std::vector<Access>& trace, uint16_t io_base) {
    std::string s;
    for (const Access& a : trace) s += format_access(a, io_base) + "\n";
    return s;
}

std::string case_name(std::string_view what) {
    std::string name;
    bool gap = false;
    for (char ch : what) {
        if (ch == '\'') continue;  // "machine's": one word
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
            gap = true;
            continue;
        }
        // The underscore is written only once another kept character follows, so none leads or
        // trails: "a card's ID, (new)" becomes "a_cards_ID_new".
        if (gap && !name.empty()) name += '_';
        gap = false;
        name += ch;
    }
    return name;
}

namespace {

// The handler is a plain function without an object, so its state lives here, shared by all
// instances; a second one alive would overwrite the first's chain.
std::atomic<int> delaying_ticks{0};
std::atomic<uint32_t> delaying_ms{0};
InterruptHandler delaying_chain = nullptr;

void delaying_tick_handler() {
    // Counted before the delay, so a tick still being held already shows in ticks().
    delaying_ticks.fetch_add(1);
    delay_ms(delaying_ms.load());
    chain_interrupt(delaying_chain);
}

}  // namespace

DelayingTickHandler::DelayingTickHandler(uint32_t ms) {
    delaying_ms.store(ms);
    // With interrupts off, no tick can enter the new handler before the vector it chains to is
    // saved.
    disable_interrupts();
    delaying_chain = get_vector(TIMER_TICK_VECTOR);
    set_vector(TIMER_TICK_VECTOR, delaying_tick_handler);
    enable_interrupts();
    delaying_ticks.store(0);
}

DelayingTickHandler::~DelayingTickHandler() {
    disable_interrupts();
    set_vector(TIMER_TICK_VECTOR, delaying_chain);
    enable_interrupts();
}

int DelayingTickHandler::ticks() const { return delaying_ticks.load(); }

std::string TraceWalker::name(uint16_t port) const { return port_name(port, base_); }

// Reports the first difference with the accesses around it.
void TraceWalker::fail(const std::string& what) {
    std::string around;
    // Shows up to 12 accesses before the current one and 5 after it: at access 20, those from 8 to
    // 25.
    std::size_t from = i_ > 12 ? i_ - 12 : 0;
    for (std::size_t k = from; k < trace_.size() && k < i_ + 6; ++k)
        around += (k == i_ ? "> " : "  ") + std::to_string(k) + ": " + format_access(trace_[k], base_) + "\n";
    ADD_FAILURE() << "access " << i_ << ": " << what << " (trace of " << trace_.size() << " accesses)\n" << around;
    ok_ = false;
}

// Checks the next access without consuming it; the callers advance i_. After the first failure
// everything returns early, so one mismatch gives one report.
bool TraceWalker::expect(char kind, uint16_t port) {
    if (!ok_) return false;
    if (i_ >= trace_.size()) {
        fail(std::string("trace ends, expected ") + kind + " " + name(port));
        return false;
    }
    const Access& a = trace_[i_];
    if (a.kind != kind || a.port != port || a.width != 4) {
        fail(std::string("expected ") + kind + "32 " + name(port));
        return false;
    }
    uint64_t pause = pause_;
    // A pause applies to a single access. After pause(2) and pause(3), an access following one at
    // 10 ms must come at 15 ms or later; the trace's first access has nothing to be measured from
    // and fails.
    pause_ = 0;
    if (pause > 0 && (i_ == 0 || a.time - trace_[i_ - 1].time < pause)) {
        fail("expected at least " + std::to_string(pause) + " ms after the access before");
        return false;
    }
    return true;
}

uint32_t TraceWalker::read_port(uint16_t port) {
    // The 0 is only a filler after a failure; values derived from it cause no further reports.
    if (!expect('R', port)) return 0;
    return trace_[i_++].value;
}

void TraceWalker::write_port(uint16_t port, uint32_t value) {
    if (!expect('W', port)) return;
    if (trace_[i_].value != value) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "expected W32 %s %08X", name(port).c_str(), value);
        fail(buf);
        return;
    }
    ++i_;
}

int TraceWalker::skip(int csr, char kind) {
    int n = 0;
    uint16_t port = static_cast<uint16_t>(base_ + 8 * csr);
    // An open pause is left untouched, so it is then measured from the last access skipped.
    while (ok_ && i_ < trace_.size() && trace_[i_].kind == kind && trace_[i_].port == port) {
        ++i_;
        ++n;
    }
    return n;
}

bool TraceWalker::next_is(char kind, int csr) const {
    return ok_ && i_ < trace_.size() && trace_[i_].kind == kind && trace_[i_].port == base_ + 8 * csr;
}

void TraceWalker::done(uint64_t now) {
    if (!ok_) return;
    if (i_ != trace_.size()) {
        fail("more accesses than expected");
        return;
    }
    if (pause_ > 0 && (trace_.empty() || now - trace_.back().time < pause_))
        fail("expected at least " + std::to_string(pause_) + " ms after the last access");
}
