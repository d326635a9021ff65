// The sending side: waits for the target's PKT1, acknowledges, keeps the network busy
// while the target tests its power states, takes the Magic ID (or shows the pattern)
// from PKT2, then sends bursts of nine ordinary frames and one magic packet or
// wake-up frame until the target has reported a wake event in each power state.
#include <cstring>

#include "base/adapter/controller_init.h"
#include "base/adapter/result_report.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/register_model.h"
#include "base/netdiag/frames.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "platform/platform.h"
#include "wol/wol.h"
#include "wol/wol_frames.h"
#include "wol/wol_sender.h"

namespace {

constexpr int16_t TEXT_COL = 21;
constexpr int16_t OK_COL = 52;
constexpr int ACK_REPEATS = 5;
constexpr int BURST_FRAMES = 9;
// The report rows move down one per PKT2; state 5's last row (17 + d) stays inside
// the window.
constexpr int MAX_ROW_OFFSET = 3;

void ok_at(int16_t row) { put_string("OK!", row, OK_COL, ATTR_BRIGHT); }

bool esc_pressed() {
    if (!key_waiting()) return false;
    read_key();
    return key_ascii == CHAR_ESC;
}

// The Magic ID or the pattern's first bytes sit behind the handshake, at the offset
// its length field gives; only a frame that holds all six is taken.
bool pkt2_data_inside(const ReceivedFrame& p) {
    uint32_t at = static_cast<uint32_t>(p.bytes[12]) * 256 + p.bytes[13];
    return at + 6 <= p.length;
}

}  // namespace

void sender_start(SenderRun& run, int mode, const WakeupConfig* cfg) {
    run = SenderRun{};
    run.mode = mode;
    run.cfg = cfg;
    draw_wol_test_window();
    set_cursor(24, 0);
    console_printf("%-77s", "  <ESC> - Exit");
    put_string(" PC to send magic packet ", 4, 26, ATTR_FRAME);
    std::memset(frame_template, 0xFF, 6);  // every run starts by listening to everyone

    put_string("Begin Initialize", 6, TEXT_COL, ATTR_WARNING);
    adapter_init();
    put_string("End Initialize  ", 6, TEXT_COL, ATTR_BODY);

    wol_saved_op_mode |= CSR6_STORE_AND_FORWARD;
    csr_write(CSR6, wol_saved_op_mode);
    std::memcpy(run.target_magic_id, wol_magic_id(), 6);
}

void sender_wait_pkt1(SenderRun& run) {
    delay_ms(1);
    ++run.waited;
    put_string("Wait PKT1...", 7, TEXT_COL, ATTR_WARNING);
    if (find_handshake_frame(WOL_PKT1, true) != 0) {
        put_string("Receive PKT1..................", 7, TEXT_COL, ATTR_BODY);
        ok_at(7);
        run.state = SenderState::send_ack1;
        std::memcpy(frame_template, handshake_frame.bytes + 6, 6);
    }
    if (run.waited > PKT1_PASSES) {
        show_wol_timeout();
        run.exit = true;
        run.failure_row = WOL_TIMEOUT_ROW;
    }
}

void sender_send_ack1(SenderRun& run) {
    for (int n = 0; n < ACK_REPEATS; ++n) {
        put_string("Send ACK1 to ACPI PC", 8, TEXT_COL, ATTR_BODY);
        build_handshake_frame(WOL_ACK1, HANDSHAKE_REPEAT);
        csr_write(CSR1, TX_POLL_VALUE);
        if (wait_tx_sent(0)) {
            put_string("Send ACK1 timeout      ", 8, TEXT_COL, ATTR_WARNING);
            run.exit = true;
            run.failure_row = 8;
            wait_key();
        }
    }
    run.state = SenderState::send_normal;
    put_string("Send normal packets continuously", 9, TEXT_COL, ATTR_BODY);
    put_string("Wait PKT2...", 10, TEXT_COL, ATTR_WARNING);
}

namespace {

// PKT2 taken in state 2: the Magic ID kept (mode 0) or the pattern's first bytes shown
// (mode 1), and five ACK2s.
void take_pkt2(SenderRun& run) {
    const ReceivedFrame& p = handshake_frame;
    put_string("Receive PKT2.................. OK!", 9, TEXT_COL, ATTR_BODY);
    ok_at(9);
    put_string(run.mode == 0 ? "Get Magic ID :" : "Get Wake Pat :", 10, TEXT_COL, ATTR_BODY);
    uint32_t at = static_cast<uint32_t>(p.bytes[12]) * 256 + p.bytes[13];
    set_attr_run(10, 35, 20, ATTR_BRIGHT);
    set_cursor(10, 36);
    uint8_t* keep = run.mode == 0 ? run.target_magic_id : run.pattern_shown;
    for (int i = 0; i < 6; ++i) {
        keep[i] = p.bytes[at + static_cast<uint32_t>(i)];
        console_printf("%02x ", keep[i]);
    }
    put_string("Send ACK2 to ACPI PC", 11, TEXT_COL, ATTR_BODY);
    for (int n = 0; n < ACK_REPEATS; ++n) {
        build_handshake_frame(WOL_ACK2, HANDSHAKE_REPEAT);
        csr_write(CSR1, TX_POLL_VALUE);
        if (wait_tx_sent(0)) {
            put_string("Send ACK2 timeout      ", 11, TEXT_COL, ATTR_WARNING);
            run.exit = true;
            run.failure_row = 11;
            wait_key();
        }
    }
}

// The wake frame of the run's mode: the magic packet for the target's Magic ID, or the
// wake-up frame from this station's record.
void build_wake_frame(SenderRun& run) {
    if (run.mode == 0) build_magic_packet(run.target_magic_id);
    else build_wakeup_frame(run.cfg);
}

}  // namespace

void sender_send_normal(SenderRun& run) {
    run.d = 0;
    build_handshake_frame(WOL_NORMAL, HANDSHAKE_REPEAT);
    csr_write(CSR1, TX_POLL_VALUE);
    delay_ms(20);
    if (wait_tx_sent(0)) {
        put_string("Send normal packet timeout ", 10, TEXT_COL, ATTR_WARNING);
        run.exit = true;
        run.failure_row = 10;
        wait_key();
    }
    if (find_handshake_frame(WOL_PKT2, true) != 0 && pkt2_data_inside(handshake_frame)) {
        take_pkt2(run);
        run.state = SenderState::send_burst;
    }
}

void sender_send_burst(SenderRun& run) {
    int16_t r = static_cast<int16_t>(12 + run.d);
    put_string(run.mode == 0 ? "Send normal and magic packet" : "Send normal and Wakeup packet", r, TEXT_COL,
               ATTR_BODY);
    delay_ms(100);
    set_attr_run(static_cast<int16_t>(14 + run.d), TEXT_COL, 30, ATTR_BODY);
    for (int i = 0; i < BURST_FRAMES; ++i) {
        build_handshake_frame(WOL_NORMAL, HANDSHAKE_REPEAT);
        csr_write(CSR1, TX_POLL_VALUE);
        delay_ms(100);
        put_string("                     ", static_cast<int16_t>(r + 1), TEXT_COL, ATTR_BODY);
        set_cursor(static_cast<int16_t>(r + 1), TEXT_COL);
        console_printf("send normal %d", i);
    }
    if (run.mode == 0) {
        set_cursor(static_cast<int16_t>(r + 1), TEXT_COL);
        console_printf("send magic  %d", static_cast<int>(static_cast<int16_t>(run.magic_count)));
        ++run.magic_count;
    }
    build_wake_frame(run);
    csr_write(CSR1, TX_POLL_VALUE);
    put_string("Wait PKT....   ", static_cast<int16_t>(r + 1), TEXT_COL, ATTR_WARNING);
    run.state = SenderState::wait_report;
}

void sender_wait_report(SenderRun& run) {
    int which = 0;
    if (find_either_handshake_frame(WOL_PKT2, WOL_PKT3, &which) == 0) return;
    int16_t r = static_cast<int16_t>(12 + run.d);
    if (which == 1) {
        run.state = SenderState::send_burst;
        put_string("Receive PKT2.................. OK!", r, TEXT_COL, ATTR_BODY);
        if (run.d < MAX_ROW_OFFSET) ++run.d;
    } else {
        run.state = SenderState::wake_target;
        put_string("Receive PKT3.................. OK!", r, TEXT_COL, ATTR_BODY);
        build_handshake_frame(WOL_ACK3, ACK3_REPEAT);
        put_string("Send ACK3 to ACPI PC", static_cast<int16_t>(r + 1), TEXT_COL, ATTR_BODY);
        csr_write(CSR1, TX_POLL_VALUE);
    }
}

void sender_wake_target(SenderRun& run) {
    put_string("Remote ACPI PC function....... OK!", static_cast<int16_t>(15 + run.d), TEXT_COL, ATTR_BODY);
    put_string("      Turn off ACPI PC and       ", static_cast<int16_t>(16 + run.d), TEXT_COL, ATTR_WARNING);
    put_string("press any key to wake up ACPI PC ", static_cast<int16_t>(17 + run.d), TEXT_COL, ATTR_WARNING);
    wait_key();
    build_wake_frame(run);
    csr_write(CSR1, TX_POLL_VALUE);
    run.exit = true;
}

void sender_step(SenderRun& run) {
    // By state number.
    static void (*const STEPS[])(SenderRun&) = {sender_wait_pkt1,  sender_send_ack1,   sender_send_normal,
                                                sender_send_burst, sender_wait_report, sender_wake_target};
    STEPS[static_cast<int>(run.state)](run);
}

void sender_pass(SenderRun& run) {
    if (esc_pressed()) run.exit = true;
    sender_step(run);
}

void run_wol_sender(int mode, const WakeupConfig* cfg) {
    record_started();
    SenderRun run;
    sender_start(run, mode, cfg);
    while (!run.exit) sender_pass(run);
    report_wol_run("sender", mode, static_cast<int>(run.state), run.state == SenderState::wake_target,
                   run.failure_row);
}
