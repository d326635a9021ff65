// The "PC to be waked up" side: PKT1 until the sender answers, the PMCSR test, PKT2
// with the Magic ID or the pattern, then a wake event in each of the power states 01,
// 10 and 11, each reported back, and the request to shut the PC down.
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
#include "wol/wol_target.h"

namespace {

constexpr int16_t TEXT_COL = 21;
constexpr int16_t OK_COL = 52;
// Bounds drain_acks: a pass takes at most one frame, so the loop ends even while new
// acknowledgements keep arriving.
constexpr int DRAIN_PASSES = 2 * RING_SIZE;

// Set by the wake event test when the sender's ACK3 came in while the ACK2s were
// being drained.
bool ack3_seen = false;

void ok_at(int16_t row, int16_t col = OK_COL) { put_string("OK!", row, col, ATTR_BRIGHT); }

// Gives up whatever the ring holds, so that frames from before a test step are not taken for its
// result.
void hand_all_rx_to_controller() {
    for (int i = 0; i < RING_SIZE; ++i) release_rx_desc(i);
}

// Does not wait. A key other than Esc is consumed and lost.
bool esc_pressed() {
    if (!key_waiting()) return false;
    read_key();
    return key_ascii == CHAR_ESC;
}

// Consumes stale ACK2s; an ACK3 among them is noted, everything else dropped.
void drain_acks() {
    for (int pass = 0; pass < DRAIN_PASSES; ++pass) {
        int which = 0;
        if (find_either_handshake_frame(WOL_ACK2, WOL_ACK3, &which) == 0) return;
        // 2 stands for the second text, ACK3. The search has already taken the frame out of the
        // ring, so without this note wait_ack3 would wait for a frame that is gone.
        if (which == 2) ack3_seen = true;
    }
}

// Looks at the note from drain_acks first, then searches the ring until ACK_WAIT_MS has passed.
// The ring is searched at least once unless the note is already set.
bool wait_ack3() {
    uint32_t t0 = elapsed_ms();
    for (;;) {
        if (ack3_seen || find_handshake_frame(WOL_ACK3, true) != 0) return true;
        if (elapsed_ms() - t0 > ACK_WAIT_MS) return false;
    }
}

}  // namespace

// Passes when nothing gets through: in each of the three low power states a pending frame must
// stay unsent and the receive descriptor must stay with the controller. The sender's ordinary
// frames, sent meanwhile, are what a receiver still running would pick up.
bool pmcsr_test(int16_t row, int16_t col) {
    static const char* const STATE_TEXT[3] = {"Test PME_EN=1 PS=01", "Test PME_EN=1 PS=10", "Test PME_EN=1 PS=11"};
    bool passed = true;
    pmcsr_write(PMCSR_D0_PME);
    put_string("Begin to test PMCSR", row, col, ATTR_BODY);
    // Built once, outside the loop. A state that really stops the transmitter leaves the frame
    // pending, so the next state only needs another poll.
    build_handshake_frame(WOL_NORMAL, HANDSHAKE_REPEAT);
    delay_ms(1000);
    for (int k = 0; k < 3; ++k) {
        // Three rows a state: called with row 9, the states start at rows 10, 13 and 16, and the
        // last receive result lands on row 18.
        int16_t r = static_cast<int16_t>(row + 1 + 3 * k);
        put_string(STATE_TEXT[k], r, col, ATTR_BRIGHT);
        // The low two bits choose the power state and 0100h keeps PME enabled: 0101h, 0102h, then
        // 0103h.
        pmcsr_write(PMCSR_D1_PME + static_cast<uint32_t>(k));
        // The ring goes back once the card is in the low power state: a frame that
        // arrives a moment before is not the card's fault.
        if (k == 0) hand_all_rx_to_controller();
        csr_write(CSR1, TX_POLL_VALUE);
        // The sense is reversed here: true means the frame did not go out in time, which is the
        // wanted result in a low power state.
        if (wait_tx_sent(0)) {
            put_string("Tx disable  OK!", static_cast<int16_t>(r + 1), col, ATTR_BODY);
        } else {
            put_string("Tx not disable", static_cast<int16_t>(r + 1), col, ATTR_WARNING);
            passed = false;
        }
        for (int n = 0; n < 6; ++n) {
            // A cleared OWN bit means the controller stored a frame while its receiver should be
            // off. One such read fails the whole test, whatever the other states show.
            if (!(rx_desc[k]->des0 & OWN)) {
                put_string("Rx not disable", static_cast<int16_t>(r + 2), col, ATTR_WARNING);
                passed = false;
            } else {
                put_string("Rx disable  OK!", static_cast<int16_t>(r + 2), col, ATTR_BODY);
            }
        }
    }
    // Done on failure too, so the card does not stay in a low power state.
    pmcsr_write(PMCSR_D0_PME);
    return passed;
}

// For each power state: enter it, wait for the PME status, return to D0 and report to the sender.
// False on Esc, or when a report cannot be built or sent.
bool wake_event_test(int16_t row, int16_t col, int mode, const WakeupConfig* cfg) {
    static const char* const STATE_TEXT[3] = {"Test PME_EN=1 PS=01", "Test PME_EN=1 PS=10", "Test PME_EN=1 PS=11"};
    pmcsr_write(PMCSR_CLEAR_D1_PME);
    put_string(mode == 0 ? "Begin test magic packet" : "Begin test wakeup packet", row, col, ATTR_BODY);
    hand_all_rx_to_controller();
    for (int k = 0; k < 3; ++k) {
        int16_t r = static_cast<int16_t>(row + 1 + k);
        put_string(STATE_TEXT[k], r, col, ATTR_WARNING);
        // Each state is entered with the PME status cleared, so only a wake event in
        // this state counts.
        pmcsr_write(PMCSR_CLEAR_D1_PME);
        // The status bit is cleared by writing 1 to it, so 8101h, 8102h and 8103h each clear it
        // and select the state in one write.
        pmcsr_write(PMCSR_CLEAR_D1_PME + static_cast<uint32_t>(k));
        // No time limit: the sender may need several bursts, so Esc is the only other way out.
        for (;;) {
            if (esc_pressed()) {
                pmcsr_write(PMCSR_D0_PME);
                return false;
            }
            if (pmcsr_read() & PMCSR_PME_STATUS) {
                put_string(mode == 0 ? "Magic packet receive.......... " : "Wakeup packet receive......... ", r, col,
                           ATTR_BODY);
                ok_at(r, static_cast<int16_t>(col + 31));
                csr_write(CSR5, CSR5_CLEAR_ALL);
                break;
            }
        }
        // Back to D0 before reporting, since the low power states stop the transmitter. This write
        // also turns PME off until the next state is entered.
        pmcsr_write(PMCSR_CLEAR_D0);
        // PKT2 after the first two states makes the sender start another burst; PKT3 after the
        // third makes it answer with ACK3 and stop.
        if (build_handshake_frame(k == 2 ? WOL_PKT3 : WOL_PKT2, HANDSHAKE_REPEAT) == 0) return false;
        append_wake_data(mode, cfg);
        // Ownership passes only after the wake data is in place, because from then on the
        // controller may read the frame.
        tx_desc[0]->des0 = tx_desc[0]->des0 | OWN;
        csr_write(CSR1, TX_POLL_VALUE);
        if (wait_tx_sent(0)) return false;
        // Clears out ACK2s left over from the handshake. After PKT3 the sender's ACK3 may already
        // be among them.
        drain_acks();
    }
    pmcsr_write(PMCSR_D0_PME);
    return true;
}

// Order matters: the destination address and ack3_seen outlive a run, so both are reset before
// anything is sent or received. A false return has already shown and reported its failure.
bool target_start(TargetRun& run, int mode, const WakeupConfig* cfg) {
    run = TargetRun{};
    run.mode = mode;
    run.cfg = cfg;
    draw_wol_test_window();
    set_cursor(24, 0);
    console_printf("%-76s", "  <ESC> - Exit");
    put_string("PC to be waked up (ACPI supported)", 4, 22, ATTR_FRAME);
    std::memset(frame_template, 0xFF, 6);  // every run starts by calling everyone
    ack3_seen = false;

    put_string("Begin Initialize.....", 6, TEXT_COL, ATTR_WARNING);
    adapter_init();
    put_string("End Initialize       ", 6, TEXT_COL, ATTR_BODY);

    if (mode == 1) {
        hand_all_rx_to_controller();
        // Controllers without wake-up frames skip the filter and still go on with the test.
        if (adapter.is_532_class || has_wakeup_frames(revision_id())) {
            uint32_t window = 0;
            if (adapter.is_532_class) {
                // The 532 class reaches the filter registers through memory, so it needs a window.
                // For the others window stays 0, which selects the CSRs.
                window = wakeup_window_base();
                if (window == 0) {
                    show_wol_notice("No memory window at BAR1");
                    report_wol_run("target", mode, 0, false, WOL_NOTICE_ROW);
                    return false;
                }
            }
            wakeup_reg_write(window, CSR25, WAKEUP_MASK_0);
            wakeup_reg_write(window, CSR26, WAKEUP_MASK_1);
            wakeup_reg_write(window, CSR27, WAKEUP_MASK_2);
            wakeup_reg_write(window, CSR28, WAKEUP_MASK_3);
            wakeup_reg_write(window, CSR29, WAKEUP_OFFSETS);
            program_wakeup_filter(window, cfg, WAKEUP_PATTERN_SET);
        }
    }

    wol_saved_op_mode |= CSR6_STORE_AND_FORWARD;
    csr_write(CSR6, wol_saved_op_mode);
    return true;
}

// After a time-out the state still moves on, but exit ends the loop before the next step, so the
// report then names wait_ack1.
void target_send_pkt1(TargetRun& run) {
    put_string("Send PKT1 to Control PC", 7, TEXT_COL, ATTR_BODY);
    build_handshake_frame(WOL_PKT1, HANDSHAKE_REPEAT);
    csr_write(CSR1, POLL_VALUE_ONE);  // this side polls with 1
    if (wait_tx_sent(0)) {
        put_string("Send PKT1 timeout     ", 7, TEXT_COL, ATTR_WARNING);
        run.exit = true;
        run.failure_row = 7;
        wait_key();
    }
    put_string("Wait ACK...", 8, TEXT_COL, ATTR_WARNING);
    run.state = TargetState::wait_ack1;
}

// Makes one search for each PKT1 sent. A miss goes back to send_pkt1, so the two states alternate
// until ACK1 comes or attempts reaches 1501, which takes at least 15 seconds at 10 ms each.
void target_wait_ack1(TargetRun& run) {
    delay_ms(10);
    ++run.attempts;
    if (find_handshake_frame(WOL_ACK1, true) != 0) {
        run.state = TargetState::test_pmcsr;
        put_string("Receive ACK1.................. ", 8, TEXT_COL, ATTR_BODY);
        ok_at(8);
        // Bytes 6 to 11 of the received frame are its source address. As the new destination they
        // send all later frames to this sender instead of to everyone.
        std::memcpy(frame_template, handshake_frame.bytes + 6, 6);
    } else {
        run.state = TargetState::send_pkt1;
    }
    if (run.attempts > ACK1_ATTEMPTS) {
        show_wol_timeout();
        run.exit = true;
        run.failure_row = WOL_TIMEOUT_ROW;
    }
}

void target_test_pmcsr(TargetRun& run) {
    if (pmcsr_test(9, TEXT_COL)) {
        put_string("PMCSR function................ ", 9, TEXT_COL, ATTR_BODY);
        ok_at(9);
        // Wipes the rows pmcsr_test wrote, since the next steps use them. On failure they stay, to
        // show which state failed.
        for (int16_t row = 10; row <= 18; ++row) put_string("                             ", row, TEXT_COL, ATTR_BODY);
        run.state = TargetState::build_pkt2;
    } else {
        put_string("PMSCSR error     ", 19, TEXT_COL, ATTR_WARNING);
        run.exit = true;
        run.failure_row = 19;
        wait_key();
    }
}

void target_build_pkt2(TargetRun& run) {
    set_cursor(10, TEXT_COL);
    set_attr_run(10, 31, 20, ATTR_BRIGHT);
    console_printf(run.mode == 0 ? "Magic ID : " : "Wake Pat : ");
    if (build_handshake_frame(WOL_PKT2, HANDSHAKE_REPEAT) != 0) {
        // Read before the wake data is appended: the size so far is the offset where that data
        // begins. A 74-byte handshake puts the six bytes shown here at 74 to 79.
        uint16_t at = static_cast<uint16_t>(tx_desc[0]->des1 & TDES1_SIZE_LOW_BITS);
        append_wake_data(run.mode, run.cfg);
        for (int i = 0; i < 6; ++i) console_printf("%02x ", tx_buf[0][at + i]);
    }
    run.state = TargetState::send_pkt2;
}

void target_send_pkt2(TargetRun& run) {
    put_string("Send PKT2 to Control PC", 11, TEXT_COL, ATTR_BODY);
    tx_desc[0]->des0 = tx_desc[0]->des0 | OWN;
    csr_write(CSR1, TX_POLL_VALUE);
    if (wait_tx_sent(0)) {
        put_string("Send PKT2 timeout      ", 11, TEXT_COL, ATTR_WARNING);
        run.exit = true;
        run.failure_row = 11;
        wait_key();
    }
    put_string("Wait ACK2...", 12, TEXT_COL, ATTR_WARNING);
    // Taken once the send is over, so the time spent sending does not count against the wait for
    // ACK2.
    run.pkt2_sent_at = elapsed_ms();
    run.state = TargetState::wait_ack2;
}

// Searches once a pass and stays in this state until ACK2 comes or the time is up. Unlike PKT1,
// PKT2 is not sent again.
void target_wait_ack2(TargetRun& run) {
    if (find_handshake_frame(WOL_ACK2, true) != 0) {
        run.state = TargetState::test_wake;
        put_string("Receive ACK2..................", 12, TEXT_COL, ATTR_BODY);
        ok_at(12);
    } else if (elapsed_ms() - run.pkt2_sent_at > ACK_WAIT_MS) {
        put_string("ACK2 timeout   ", 12, TEXT_COL, ATTR_WARNING);
        run.exit = true;
        run.failure_row = 12;
        wait_key();
    }
}

void target_test_wake(TargetRun& run) {
    // The heading takes row 13 and the three states rows 14 to 16, which leaves 17 for the result.
    // Esc during the test also ends up here.
    if (!wake_event_test(13, TEXT_COL, run.mode, run.cfg)) {
        put_string("Magic packet function error", 17, TEXT_COL, ATTR_WARNING);
        run.exit = true;
        run.failure_row = 17;
        wait_key();
        return;
    }
    put_string(run.mode == 0 ? "Magic packet function......... " : "Wakeup frame function......... ", 17, TEXT_COL,
               ATTR_BODY);
    ok_at(17);
    put_string("Wait ACK3... ", 18, TEXT_COL, ATTR_BODY);
    if (wait_ack3()) {
        put_string("Receive ACK3.................. ", 18, TEXT_COL, ATTR_BODY);
        ok_at(18);
        run.state = TargetState::shut_down;
    } else {
        put_string("ACK3 timeout   ", 18, TEXT_COL, ATTR_WARNING);
        run.exit = true;
        run.failure_row = 18;
        wait_key();
    }
}

// Redraws the same line on each pass and never sets exit itself; target_pass does that on Esc.
void target_shut_down(TargetRun&) { put_string("Shut down PC for testing..", 19, TEXT_COL, ATTR_WARNING); }

void target_step(TargetRun& run) {
    // By state number.
    static void (*const STEPS[])(TargetRun&) = {target_send_pkt1,  target_wait_ack1, target_test_pmcsr,
                                                target_build_pkt2, target_send_pkt2, target_wait_ack2,
                                                target_test_wake,  target_shut_down};
    // The index is not range checked, so a new state needs its step at the same position in STEPS.
    STEPS[static_cast<int>(run.state)](run);
}

void target_pass(TargetRun& run) {
    // Esc is looked at between steps only. The one step with an open-ended wait for the network,
    // the wake event test, polls for it itself.
    if (esc_pressed()) run.exit = true;
    target_step(run);
}

void run_wol_target(int mode, const WakeupConfig* cfg) {
    record_started();
    TargetRun run;
    if (!target_start(run, mode, cfg)) return;
    while (!run.exit) target_pass(run);
    report_wol_run("target", mode, static_cast<int>(run.state), run.state == TargetState::shut_down,
                   run.failure_row);
}
