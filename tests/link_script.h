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
        if (script == nullptr) return RecordingMachine::port_read(port, width);
        uint32_t v = (*script)();
        // A polling loop reads a scripted register as fast as it can; of each run of
        // reads three are kept, enough to tell one, two and many apart.
        bool continues = !trace.empty() && trace.back().kind == 'R' && trace.back().port == port;
        run_ = continues ? run_ + 1 : 1;
        if (recording && run_ <= 3) trace.push_back({'R', width, port, v});
        return v;
    }
    void port_write(uint16_t port, uint32_t value, int width) override {
        if (width == 4 && port == io_base_ + 8 * 12) ++csr12_writes;
        RecordingMachine::port_write(port, value, width);
    }

    std::function<uint32_t()> csr12;  // unset: the card answers
    std::function<uint32_t()> csr20;
    int csr12_writes = 0;

private:
    uint16_t io_base_;
    int run_ = 0;
};

// The program started on one card, with the link registers under the test's control.
class LinkScriptTest : public ProgramTest {
protected:
    void start_scripted(const sim::CardConfig& card) {
        start_program(card);
        auto fresh = std::make_unique<LinkScriptRecorder>(*pc, io_base);
        fresh->on_interrupt_request = [] { hosted::request_interrupt(); };
        script = fresh.get();
        set_current_machine(fresh.get());
        recorder = std::move(fresh);
    }
    LinkScriptRecorder* script = nullptr;
};
