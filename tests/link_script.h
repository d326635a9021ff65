// A recording machine whose CSR12 and CSR20 reads can be answered by the test, so
// that the link state a screen or a probe sees is exactly the one a case needs.
#pragma once

#include <functional>

#include "machines/recording/recording_machine.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"
#include "program_fixture.h"

class LinkScriptRecorder : public RecordingMachine {
public:
    LinkScriptRecorder(Machine& inner, uint16_t io_base) : RecordingMachine(inner), io_base_(io_base) {}

    uint32_t port_read(uint16_t port, int width) override {
        const std::function<uint32_t()>* script = nullptr;
        if (width == 4 && port == io_base_ + 8 * 12 && csr12) script = &csr12;
        if (width == 4 && port == io_base_ + 8 * 20 && csr20) script = &csr20;
        if (script == nullptr) {
            uint32_t v = RecordingMachine::port_read(port, width);
            if (on_card(port)) run_port_ = 0;
            return v;
        }
        uint32_t v = (*script)();
        // A polling loop reads a scripted register as fast as it can; of each run of
        // reads three are kept, enough to tell one, two and many apart.
        run_ = run_port_ == port ? run_ + 1 : 1;
        run_port_ = port;
        Access a = stamped('R', width, port, v);
        if (recording && run_ <= 3) record(a);
        if (after_access) after_access(a);
        return v;
    }
    void clear_trace() override {
        RecordingMachine::clear_trace();
        run_port_ = 0;
    }
    void port_write(uint16_t port, uint32_t value, int width) override {
        if (width == 4 && port == io_base_ + 8 * 12) ++csr12_writes;
        if (on_card(port)) run_port_ = 0;
        RecordingMachine::port_write(port, value, width);
    }

    std::function<uint32_t()> csr12;  // unset: the card answers
    std::function<uint32_t()> csr20;
    int csr12_writes = 0;

private:
    // A run of reads is broken only by another access to the card, not by the
    // interrupt controller accesses of a tick in between.
    bool on_card(uint16_t port) const { return port >= io_base_ && port < io_base_ + 0x100; }
    uint16_t io_base_;
    uint16_t run_port_ = 0;
    int run_ = 0;
};

// The program started on one card, with the link registers under the test's control.
class LinkScriptTest : public ProgramTest {
protected:
    void start_scripted(const sim::CardConfig& card) {
        start_program(card);
        // The machine thread and the tick call the interrupt request hook that the new
        // recorder takes over, and the tick may still hold the old recorder: both wait
        // while it changes, and the old recorder is kept, as the fixture keeps it.
        hosted::tick_stop();
        pc->stop();
        auto fresh = std::make_unique<LinkScriptRecorder>(*pc, io_base);
        fresh->on_interrupt_request = [] { hosted::request_interrupt(); };
        fresh->clock = delay_clock;
        script = fresh.get();
        set_current_machine(fresh.get());
        static auto* retired = new std::vector<std::unique_ptr<RecordingMachine>>;
        retired->push_back(std::move(recorder));
        recorder = std::move(fresh);
        pc->start();
        hosted::tick_start();
    }
    LinkScriptRecorder* script = nullptr;
};
