// The function test runner: the card's interrupt hooked for the whole run, the
// "Function Test" window, the fourteen steps with their PASS / FAIL column, and
// everything put back at the end.
#include "functest/runner.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/adapter/controller_init.h"
#include "base/adapter/result_report.h"
#include "base/hw/adapter_irq.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/model/run_state.h"
#include "base/netdiag/frames.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"

// The letter decides what the filter tests expect: 'p' passes the perfect filter and 'h' the hash
// filter, while the other letters pass neither. The inverse test takes in everything but 'p'.
// Order counts, since that test starts at the second entry.
const TestAddress test_address_table[TEST_ADDRESS_COUNT] = {
    {'h', {0x7D, 0x48, 0x4D, 0xFD, 0xCC, 0x0A}}, {'o', {0x27, 0x21, 0x02, 0x03, 0xAD, 0xD2}},
    {'o', {0x20, 0x21, 0x02, 0x03, 0xA2, 0x22}}, {'h', {0x6B, 0x46, 0x0A, 0x55, 0x2D, 0x7E}},
    {'o', {0x00, 0xE1, 0x42, 0x03, 0xAB, 0xCB}}, {'o', {0x00, 0xFE, 0x25, 0x00, 0x27, 0x00}},
    {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCB}}, {'h', {0xE7, 0xC1, 0x96, 0x36, 0x89, 0xDD}},
    {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCC}}, {'o', {0x20, 0x21, 0x02, 0x03, 0xA5, 0x52}},
    {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCB}}, {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCF}},
    {'o', {0x20, 0x21, 0x02, 0x03, 0xA1, 0x12}}, {'o', {0x20, 0x21, 0x02, 0x03, 0xA4, 0x42}},
    {'m', {0x23, 0x21, 0x02, 0x03, 0xAA, 0xA2}}, {'m', {0x25, 0x21, 0x02, 0x03, 0xAB, 0xB2}},
    {'h', {0x61, 0xCC, 0x28, 0x55, 0xD3, 0xC7}}, {'m', {0x25, 0x21, 0x02, 0x03, 0xAC, 0xC2}},
    {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCA}}, {'m', {0x27, 0x21, 0x02, 0x03, 0xAE, 0xE2}},
    {'o', {0x20, 0x21, 0x02, 0x03, 0xA3, 0x36}}, {'o', {0x42, 0x20, 0xF6, 0xA8, 0xAB, 0xED}},
};

namespace {

constexpr uint8_t ATTR_KEY_LINE = 0x31;
constexpr uint8_t ATTR_WINDOW_SHADOW = 0x20;
constexpr uint8_t ATTR_PASS = 0x1E;
constexpr uint8_t ATTR_FAIL = 0x17;
constexpr int16_t RESULT_COL = 50;
constexpr int16_t MESSAGE_ROW = 24;
constexpr int16_t FIRST_TEST_ROW = 11;
constexpr int16_t LAST_TEST_ROW = 19;
constexpr int16_t CSR_ROW = 13;
// Must stay the kind of the last CSR step in STEPS, as the final state of the shared row is
// settled there.
constexpr int KIND_LAST_CSR = 6;
constexpr uint32_t CSR14_532_TESTS = CSR14_AUTOSENSE & ~CSR14_BIT7;

// Indexed by Step::kind. Entry 0 names no test, so a failure of that kind leaves no message in the
// record. note_step cuts each text at "Press to Continue", so that wording must stay the same here
// and there.
const char* const FAILURE_MESSAGE[7] = {
    " Press to Continue ... ",
    " CSR0 test fail.  Press to Continue ... ",
    " CSR3 and CSR4 test fail.  Press to Continue ... ",
    " CSR5 test fail.  Press to Continue ... ",
    " CSR6 test fail.  Press to Continue ... ",
    " CSR7 test fail.  Press to Continue ... ",
    " CSR11 test fail.  Press to Continue ... ",
};

// Indexed by a step's row less FIRST_TEST_ROW: row 13 gives entry 2, the CSR label.
const char* const TEST_LABEL[9] = {
    "Internal   Loopback", "ISR        Test", "CSR        Test", "EEPROM     Test", "Perfect    Test",
    "Inverse    Test",     "Hash       Test", "Multi_PKT  Test", "Burst_Len  Test",
};

TestResult run_loopback_step() { return test_internal_loopback(LOOPBACK_INTERNAL); }

// One test routine and where its result goes. Kind 0 has a window row to itself; kinds 1 to 6 are
// the parts that share the CSR row, and the number also picks the failure message.
struct Step {
    int16_t row;
    TestResult (*routine)();
    int kind;
};
// Steps sharing a row must stand together, because note_step merges only neighbours, and rows must
// go downwards, because show_test_result announces the next test on the row below.
const Step STEPS[14] = {
    {11, run_loopback_step, 0}, {12, test_isr, 0},       {13, test_csr0, 1},
    {13, test_csr3_csr4, 2},    {13, test_csr5, 3},      {13, test_csr6, 4},
    {13, test_csr7, 5},         {13, test_csr11, 6},     {14, test_eeprom, 0},
    {15, test_perfect_filter, 0}, {16, test_inverse_filter, 0}, {17, test_hash_filter, 0},
    {18, test_multi_packet, 0}, {19, test_burst_length, 0},
};

// Text longer than the width is cut to it, so a row never runs past its frame.
std::string padded(const char* text, std::size_t width) {
    std::string s(text);
    s.resize(width, ' ');
    return s;
}

// Row of the 36-column window: left, 34 inner cells, right.
std::string window_row(char left, const std::string& inner, char right) {
    std::string s(1, left);
    s += inner;
    s += right;
    return s;
}

void draw_function_test_screen() {
    explode_box(11, 20, 21, 54);
    const std::string blanks(40, ' ');
    // Forty columns from 18 and rows 7 to 21 leave a margin around the window, which covers
    // columns 20 to 55 and rows 8 to 20.
    for (int16_t row = 7; row <= 21; ++row) put_string(blanks.c_str(), row, 18, ATTR_WINDOW_SHADOW);
    const std::string double_line(34, '\xCD');
    const std::string single_line(34, '\xC4');
    put_string(window_row('\xC9', double_line, '\xBB').c_str(), 8, 20, ATTR_FRAME);
    put_string(window_row('\xBA', "          Function Test           ", '\xBA').c_str(), 9, 20, ATTR_FRAME);
    put_string(window_row('\xC7', single_line, '\xB6').c_str(), 10, 20, ATTR_FRAME);
    for (int i = 0; i < 9; ++i)
        put_string(window_row('\xBA', padded(TEST_LABEL[i], 34), '\xBA').c_str(),
                   static_cast<int16_t>(FIRST_TEST_ROW + i), 20, ATTR_FRAME);
    put_string(window_row('\xC8', double_line, '\xBC').c_str(), 20, 20, ATTR_FRAME);
    // Recolours only the 34 inner cells, so the side borders keep the frame's colour.
    for (int16_t row = FIRST_TEST_ROW; row <= LAST_TEST_ROW; ++row) set_attr_run(row, 21, 34, ATTR_MENU);
    put_string(padded(" Testing...", 80).c_str(), MESSAGE_ROW, 0, ATTR_KEY_LINE);
    delay_ms(10);
    put_string("TEST", FIRST_TEST_ROW, RESULT_COL, ATTR_WARNING);
}

// The record's row for a step: the window's label with single blanks, and the text of
// the step's failure message without the key prompt after it.
void note_step(FunctionTestResult& record, const Step& s, TestResult r) {
    // Runs of blanks shrink to one and leading blanks go: "CSR        Test" becomes "CSR Test".
    std::string name;
    for (char ch : std::string(TEST_LABEL[s.row - FIRST_TEST_ROW]))
        if (ch != ' ' || (!name.empty() && name.back() != ' ')) name += ch;
    // The six CSR steps have one label and so fall into a single row; a new row starts as passed.
    if (record.rows.empty() || record.rows.back().name != name) record.rows.push_back({name, true, "", std::nullopt});
    FunctionTestRow& row = record.rows.back();
    if (s.routine == test_eeprom) row.words_restored = eeprom_test_restored;
    // Returning here leaves the row as it is, so a later part that passes cannot undo an earlier
    // failure.
    if (r == TEST_PASS) return;
    row.passed = false;
    std::string text = FAILURE_MESSAGE[s.kind];
    text = text.substr(0, text.find("Press to Continue"));
    std::size_t begin = text.find_first_not_of(' '), end = text.find_last_not_of(' ');
    // Kind 0 ends here, as nothing but a blank stands before its key prompt.
    if (begin == std::string::npos) return;
    // Failures of several parts are joined: CSR0 and CSR5 give "CSR0 test fail.; CSR5 test fail."
    row.message += (row.message.empty() ? "" : "; ") + text.substr(begin, end - begin + 1);
}

// Without controller initialization the list bases hold whatever was left there:
// no DMA may be started.
void refuse_uninitialized() {
    put_string(padded(" Function Test needs an initialized card.  Press to Continue ... ", 80).c_str(),
               MESSAGE_ROW, 0, ATTR_KEY_LINE);
    wait_key();
}

}  // namespace

// Compares the shadow, not the register, so CSR5 must have been read into it beforehand. The
// ignored bits are forced to one, hence an expected value must have them all set or it can never
// match.
bool status_matches(uint32_t expected) { return (csr_shadow[CSR5].value | STATUS_DONT_CARE) == expected; }

// Readies the first n transmit descriptors, each with a whole frame of its own. n must be at least
// 1, since the last descriptor is found at n - 1, and no more than the ring holds. Sending starts
// only with the caller's poll.
void arm_test_frames(uint8_t n) {
    for (int i = 0; i < n; ++i) {
        uint8_t* b = tx_buf[i];
        for (int k = 0; k < ARMED_FRAME_BYTES; ++k) b[k] = (k % 2 == 0) ? 0x5A : 0x0F;
        tx_desc[i]->des1 = TDES1_ONE_DESCRIPTOR_FRAME | ARMED_FRAME_BYTES;
        give_to_controller(tx_desc[i]);
    }
    // The controller goes back to the start of the list after this descriptor. Adding works
    // because des1 was written afresh in the loop above.
    tx_desc[n - 1]->des1 = tx_desc[n - 1]->des1 + TDES1_END_OF_RING;
}

// Runs the Ethernet CRC-32 over the address, low bit of each byte first, starting from all ones
// and without a final inversion. The hash index is then taken from the top of the remainder.
uint16_t multicast_hash_index(const uint8_t* address) {
    uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < 6; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            uint32_t in = (address[i] >> bit) & 1u;
            if (in != (c >> 31)) c = (c << 1) ^ 0x04C11DB7u;
            else c <<= 1;
        }
    }
    int bits = adapter.rev_x5_class ? 7 : 9;
    uint16_t index = 0;
    // The top bits go in reversed, bit 31 becoming bit 0: a remainder starting 110 and then zeros
    // gives index 3. The index stays below 128 with 7 bits and below 512 with 9.
    for (int j = 0; j < bits; ++j) index = static_cast<uint16_t>(index | ((c >> (31 - j)) & 1u) << j);
    return index;
}

void build_test_hash_table() {
    for (const TestAddress& e : test_address_table) {
        if (e.type != 'h') continue;
        uint16_t k = multicast_hash_index(e.address);
        // One bit per index, low bit first: index 300 is bit 4 of byte 37. Bits already set are
        // kept, so building the table again does no harm.
        hash_filter_table[k / 8] = static_cast<uint8_t>(hash_filter_table[k / 8] | (1u << (k % 8)));
    }
}

// Shows one result and, after a failure, waits for a key. Esc at that point is the only way to get
// Answer::stop, so a run in which all tests pass cannot be stopped here.
Answer show_test_result(TestResult result, int16_t row, int16_t col, int kind) {
    if (result == TEST_PASS) {
        put_string("PASS", row, col, ATTR_PASS);
    } else {
        put_string("FAIL", row, col, ATTR_FAIL);
        if (kind >= 0 && kind <= 6) put_string(FAILURE_MESSAGE[kind], MESSAGE_ROW, 0, ATTR_KEY_LINE);
        if (wait_key() == CHAR_ESC) return Answer::stop;
        put_string(padded(" Testing...", 41).c_str(), MESSAGE_ROW, 0, ATTR_KEY_LINE);
    }
    // A kind 0 step announces the test on the next row, except from the last one. Kinds 1 to 5 put
    // "TEST" over their own result because another CSR part follows on the same row; the result of
    // kind 6 stays.
    if (row < LAST_TEST_ROW && kind == 0)
        put_string("TEST", static_cast<int16_t>(row + 1), col, ATTR_WARNING);
    else if (kind >= 1 && kind <= 5)
        put_string("TEST", row, col, ATTR_WARNING);
    return Answer::go_on;
}

void run_function_tests() {
    record_started();
    if (init_enabled != INIT_ENABLED_MAGIC) {
        refuse_uninitialized();
        report_result("function_test", "refused", FunctionTestResult{});
        return;
    }
    // Both values are changed for the tests and put back at the end, so every way out past this
    // point has to go through the restoring code below.
    uint32_t saved_op_mode = adapter.op_mode;
    uint32_t saved_csr14 = adapter.csr14_value;
    if (adapter.is_532_class) {
        adapter.csr14_value = CSR14_532_TESTS;
        csr_write(CSR14, CSR14_532_TESTS);
    }
    // Store and forward is off for the run; the tests that need it set the bit in CSR6 themselves.
    adapter.op_mode &= ~CSR6_STORE_AND_FORWARD;
    adapter_init();
    build_test_hash_table();
    hook_adapter_irq(irq_line(), adapter_isr);
    draw_function_test_screen();

    // The CSR row shows FAIL when any of its six parts failed.
    bool csr_part_failed = false;
    FunctionTestResult record{};
    report_in_progress("function_test", record);
    for (const Step& s : STEPS) {
        TestResult r = s.routine();
        // Recorded before the result is shown, so that a failure at which the user presses Esc is
        // in the record.
        note_step(record, s, r);
        report_in_progress("function_test", record);
        if (s.kind >= 1 && r == TEST_FAIL) csr_part_failed = true;
        Answer a = show_test_result(r, s.row, RESULT_COL, s.kind);
        // Without this the row would end on PASS when, say, CSR5 failed and CSR11 passed. A
        // failure of CSR11 itself already shows FAIL.
        if (s.kind == KIND_LAST_CSR && r == TEST_PASS && csr_part_failed)
            put_string("FAIL", CSR_ROW, RESULT_COL, ATTR_FAIL);
        if (a == Answer::stop) {
            record.stopped = true;
            break;
        }
    }

    // The result is known: its record does not wait for the key that leaves the screen.
    bool failed = false;
    // Steps not reached after Esc have no row and do not count, but the failure that led to the
    // stop does, so a stopped run is reported as "fail".
    for (const FunctionTestRow& row : record.rows) failed = failed || !row.passed;
    report_result("function_test", failed ? "fail" : "pass", std::move(record));

    put_string("Press and key to Exit ...", MESSAGE_ROW, 0, ATTR_KEY_LINE);
    wait_key();
    read_key();

    // Restored before the closing adapter_init, so that the card is set up again under the
    // caller's values and not the test settings.
    adapter.op_mode = saved_op_mode;
    adapter.csr14_value = saved_csr14;
    // Nothing may interrupt the handler that is put back.
    csr_write(CSR7, 0);
    // With the interrupts masked, what is still pending is acknowledged before the handler is
    // taken away.
    csr_write(CSR5, CSR5_CLEAR_ALL);
    unhook_adapter_irq();
    csr_write(CSR14, adapter.csr14_value);
    adapter_init();
    explode_box(1, 1, 24, 79);
}
