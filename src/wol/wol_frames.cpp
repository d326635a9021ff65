#include "wol/wol_frames.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/adapter/result_report.h"
#include "base/hw/port_access.h"
#include "base/model/register_model.h"
#include "base/netdiag/frames.h"
#include "base/ui/frame.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "fileio/read_file.h"
#include "platform/platform.h"

ReceivedFrame handshake_frame;

namespace {

constexpr uint8_t ATTR_WINDOW_BACKGROUND = 0x20;
constexpr int HEADER_BYTES = 14;
constexpr int MAGIC_ID_BYTES = 6;
constexpr int WAKE_PATTERN_BYTES = WAKEUP_CONFIG_SIZE - 12;  // 116, record bytes 12..127
constexpr uint8_t PCI_STATUS_COMMAND = 0x04;
constexpr uint32_t PCI_STATUS_CAPABILITIES = 1u << 20;  // status bit 4
constexpr uint8_t PCI_CAPABILITY_POINTER = 0x34;
constexpr uint8_t PCI_BAR1 = 0x14;
constexpr uint8_t PM_CAPABILITY_ID = 0x01;
// From 40h to FFh there is room for (256 - 64) / 4 = 48 dword-aligned entries, so a looping list
// ends too.
constexpr int MAX_CAPABILITIES = 48;  // a list longer than the space is a broken one
constexpr uint32_t MEMORY_BAR_FLAGS = 0xF;
constexpr const char* WAKEUP_CONFIG_FILE = "wakeup.cfg";
// A full record is under 1 KiB of text; values past this bound are not looked for.
constexpr std::size_t WAKEUP_FILE_LIMIT = 64 * 1024;
constexpr uint32_t BAR_IO_SPACE = 1;

// Bytes after the listed ones are zero.
const uint8_t DEFAULT_CONFIG[WAKEUP_CONFIG_SIZE] = {
    0x78, 0x33, 0x33, 0x40, 0x63, 0x42, 0x78, 0x33, 0x33, 0x40, 0x63, 0x29, 0x08, 0x06, 0, 0,
    0,    0,    0,    0,    0,    0x01, 0,    0,    0,    0,    0,    0,    0,    0,    0, 0,
    0,    0,    0,    0,    0,    0,    0xA9, 0xFE, 0x63, 0x8F,
};

uint16_t rx_length(int index) {
    uint32_t field = rx_desc[index]->des0 >> 16;
    // A field of 64 gives 60; one below 4 gives 0 instead of wrapping to a huge length.
    return field >= 4 ? static_cast<uint16_t>(field - 4) : 0;
}

void take_frame(int index) {
    uint16_t n = rx_length(index);
    if (n > BUF_SIZE) n = BUF_SIZE;
    std::memcpy(handshake_frame.bytes, rx_buf[index], n);
    handshake_frame.length = n;
    // Released only after the copy, since the controller may fill the buffer again as soon as it
    // owns the descriptor.
    release_rx_desc(index);
}

uint32_t pci_read_at(uint8_t offset) {
    // A temporary entry, so that these reads leave the values in pci_shadow alone.
    RegShadow entry{offset, 0};
    pci_read_cfg(entry, adapter.pci_bus, adapter.pci_device);
    return entry.value;
}

}  // namespace

// Makes transmit descriptor 0 writable again. If the controller still owns it, a poll demand
// prompts it to send the pending frame; OWN is then read afresh, so the answer does not depend on
// what wait_tx_sent returned.
bool reclaim_tx_desc() {
    if (!(tx_desc[0]->des0 & OWN)) return true;
    csr_write(CSR1, TX_POLL_VALUE);
    wait_tx_sent(0);
    return !(tx_desc[0]->des0 & OWN);
}

// Fills buffer 0 with a 14-byte header and the text repeated, hands it to the controller and
// returns the total length, or 0 when nothing was built. A repeat of MAGIC_REPEAT marks text as a
// 6-byte binary ID, which may contain zero bytes and so cannot be measured with strlen.
uint16_t build_handshake_frame(const char* text, int repeat) {
    int n = repeat == MAGIC_REPEAT ? MAGIC_ID_BYTES : static_cast<int>(std::strlen(text));
    if (n == 0 || repeat < 1) return 0;
    int length = n * repeat + HEADER_BYTES;
    if (length > BUF_SIZE || !reclaim_tx_desc()) return 0;
    uint8_t* f = tx_buf[0];
    std::memcpy(f, frame_template, 6);
    std::memcpy(f + 6, adapter.station_address, 6);
    for (int r = 0; r < repeat; ++r) std::memcpy(f + HEADER_BYTES + r * n, text, static_cast<std::size_t>(n));
    // The length goes in high byte first and counts the header: 300 is stored as 1, 44.
    f[12] = static_cast<uint8_t>(length / 256);
    f[13] = static_cast<uint8_t>(length % 256);
    tx_desc[0]->des1 = TX_TEST_CONTROL + static_cast<uint32_t>(length);
    give_to_controller(tx_desc[0]);
    return static_cast<uint16_t>(length);
}

// Returns true on a timeout and false once the controller has given the descriptor back. The
// unsigned subtraction stays right when the millisecond count wraps.
bool wait_tx_sent(int index) {
    uint32_t t0 = elapsed_ms();
    bool timed_out = false;
    for (;;) {
        if (timed_out) return true;
        if (elapsed_ms() - t0 > TX_SENT_TIMEOUT_MS) timed_out = true;
        if (!(tx_desc[index]->des0 & OWN)) return timed_out;
    }
}

// The text must stand twice in a row after the header, as build_handshake_frame writes it for a
// repeat of 2 or more. For a 5-character text the frame needs at least 14 + 10 = 24 bytes.
bool frame_has_text(const char* text, int index) {
    std::size_t n = std::strlen(text);
    if (rx_length(index) < HEADER_BYTES + 2 * n) return false;  // what the buffer held before
    const uint8_t* f = rx_buf[index] + HEADER_BYTES;
    return std::memcmp(f, text, n) == 0 && std::memcmp(f + n, text, n) == 0;
}

// Returns the ring index plus one, so that 0 can mean no match. The scan stops at the first match
// and leaves later descriptors as they are; without discard_others, frames that don't match keep
// their place in the ring.
int find_handshake_frame(const char* text, bool discard_others) {
    for (int i = 0; i < RING_SIZE; ++i) {
        if (rx_desc[i]->des0 & OWN) continue;
        if (frame_has_text(text, i)) {
            take_frame(i);
            return i + 1;
        }
        if (discard_others) release_rx_desc(i);
    }
    return 0;
}

// Tests first before second and sets which to 1 or 2 only on a match. Unlike find_handshake_frame,
// it gives back every non-matching frame it passes.
int find_either_handshake_frame(const char* first, const char* second, int* which) {
    for (int i = 0; i < RING_SIZE; ++i) {
        if (rx_desc[i]->des0 & OWN) continue;
        int w = frame_has_text(first, i) ? 1 : frame_has_text(second, i) ? 2 : 0;
        if (w != 0) {
            take_frame(i);
            *which = w;
            return i + 1;
        }
        release_rx_desc(i);
    }
    return 0;
}

void append_wake_data(int mode, const WakeupConfig* cfg) {
    // The old length is where the new data starts, so it has to be read before des1 grows. Adding
    // to des1 leaves its control bits alone as long as the sum fits the size field.
    uint32_t at = tx_desc[0]->des1 & TDES1_SIZE_LOW_BITS;
    if (mode == 0) {
        tx_desc[0]->des1 = tx_desc[0]->des1 + MAGIC_ID_BYTES;
        std::memcpy(tx_buf[0] + at, wol_magic_id(), MAGIC_ID_BYTES);
    } else {
        tx_desc[0]->des1 = tx_desc[0]->des1 + WAKE_PATTERN_BYTES;
        std::memcpy(tx_buf[0] + at, cfg->bytes + 12, WAKE_PATTERN_BYTES);
    }
}

bool build_magic_packet(const uint8_t* magic_id) {
    if (build_handshake_frame(reinterpret_cast<const char*>(magic_id), MAGIC_REPEAT) == 0) return false;
    // The first copy of the ID becomes the six FFh bytes that open a magic packet, leaving
    // MAGIC_REPEAT - 1 copies behind it.
    std::memset(tx_buf[0] + HEADER_BYTES, 0xFF, MAGIC_ID_BYTES);
    return true;
}

bool build_wakeup_frame(const WakeupConfig* cfg) {
    if (!reclaim_tx_desc()) return false;
    build_test_frame(WAKEUP_FRAME_SIZE, WAKEUP_FILL);
    // Record byte k lands at frame byte k, so the offsets wakeup_pattern_crc applies to the record
    // are also offsets into this frame.
    std::memcpy(tx_buf[0] + 12, cfg->bytes + 12, WAKEUP_FRAME_SIZE - 12);
    return true;
}

void wakeup_config_defaults(WakeupConfig* cfg) { std::memcpy(cfg->bytes, DEFAULT_CONFIG, sizeof cfg->bytes); }

// "size: N" in hexadecimal, then N hexadecimal values (N capped at 128; zero or
// negative as a 16-bit number reads nothing). A file that cannot be read whole
// leaves the record as it was; so does anything but a regular file, unread.
WakeupConfigSource read_wakeup_config(WakeupConfig* cfg) {
    std::string text;
    bool more = false;
    fileio::ReadProblem problem;
    // A missing file only returns WAKEUP_CFG_DEFAULTS; nothing is loaded here, so the caller must
    // have filled cfg beforehand.
    if (!fileio::read_start(WAKEUP_CONFIG_FILE, WAKEUP_FILE_LIMIT, text, more, problem))
        return problem.why == fileio::Refusal::missing ? WAKEUP_CFG_DEFAULTS : WAKEUP_CFG_MALFORMED;
    // The conversions of the file's reading, over its text.
    const char* at = text.c_str();
    // Values go into a copy, so a bad value halfway through leaves cfg untouched. A short file
    // replaces just its first n bytes.
    WakeupConfig read = *cfg;
    unsigned int size = 0;
    int used = 0;
    bool good = std::sscanf(at, "size: %x%n", &size, &used) == 1;
    at += used;
    // The size is hexadecimal: "size: 80" means 128 values, while FFFF becomes -1 and reads none.
    int16_t n = good ? static_cast<int16_t>(size) : 0;
    if (n > WAKEUP_CONFIG_SIZE) n = WAKEUP_CONFIG_SIZE;
    for (int k = 0; good && k < n; ++k) {
        unsigned int value = 0;
        used = 0;
        if (std::sscanf(at, "%x%n", &value, &used) != 1) {
            good = false;
        } else {
            read.bytes[k] = static_cast<uint8_t>(value);
            at += used;
        }
    }
    if (!good) return WAKEUP_CFG_MALFORMED;
    *cfg = read;
    return WAKEUP_CFG_FILE;
}

uint32_t wakeup_reg_read(uint32_t window, int csr) {
    // Registers lie 8 bytes apart in the window, so index 5 is at window + 28h. A window of 0
    // selects the ordinary CSR access instead.
    if (window != 0) return mem_read32(window + 8u * static_cast<uint32_t>(csr));
    return csr_read(csr);
}

void wakeup_reg_write(uint32_t window, int csr, uint32_t value) {
    if (window != 0) mem_write32(window + 8u * static_cast<uint32_t>(csr), value);
    else csr_write(csr, value);
}

// CRC-16 with polynomial 8005h and start value FFFFh over the bytes picked by mask, each taken
// lowest bit first. Mask bit i stands for record byte offset + i: offset 12 with mask 5 covers
// bytes 12 and 14.
uint16_t wakeup_pattern_crc(const WakeupConfig* cfg, int offset, uint32_t mask) {
    uint16_t c = 0xFFFF;
    for (int i = 0; i < 32; ++i) {
        if (!((mask >> i) & 1)) continue;
        int at = offset + i;
        if (at < 0 || at >= WAKEUP_CONFIG_SIZE) continue;  // outside the record
        uint8_t byte = cfg->bytes[at];
        for (int bit = 0; bit < 8; ++bit) {
            bool in = (byte >> bit) & 1;
            bool top = (c >> 15) & 1;
            c = static_cast<uint16_t>(c << 1);
            if (in != top) c ^= 0x8005;
        }
    }
    // The result is returned with its 16 bits in reverse order; with no byte picked it stays
    // FFFFh.
    uint16_t r = 0;
    for (int bit = 0; bit < 16; ++bit)
        if ((c >> bit) & 1) r = static_cast<uint16_t>(r | 1u << (15 - bit));
    return r;
}

// Offsets and masks are read back from the registers, so they must be programmed before this call.
// Pattern 3, for example, has its offset in the top byte of CSR29, its mask in CSR28 and its CRC
// in the high half of CSR31. Patterns not in the set get a CRC of 0.
void program_wakeup_filter(uint32_t window, const WakeupConfig* cfg, uint8_t pattern_set) {
    static const int MASK_REG[4] = {CSR25, CSR26, CSR27, CSR28};
    static const int CRC_REG[2] = {CSR30, CSR31};
    for (int pair = 0; pair < 2; ++pair) {
        uint16_t c[2] = {0, 0};
        for (int half = 0; half < 2; ++half) {
            int p = 2 * pair + half;
            if (!((pattern_set >> p) & 1)) continue;
            int offset = static_cast<int>((wakeup_reg_read(window, CSR29) >> (8 * p)) & CSR29_OFFSET);
            uint32_t mask = wakeup_reg_read(window, MASK_REG[p]);
            c[half] = wakeup_pattern_crc(cfg, offset, mask);
        }
        wakeup_reg_write(window, CRC_REG[pair], static_cast<uint32_t>(c[1]) << 16 | c[0]);
    }
}

uint32_t wakeup_window_base() {
    uint32_t bar1 = pci_read_at(PCI_BAR1);
    // An I/O BAR gives no memory window; the 0 makes wakeup_reg_read and wakeup_reg_write fall
    // back to CSR access.
    if (bar1 & BAR_IO_SPACE) return 0;
    return bar1 & ~MEMORY_BAR_FLAGS;
}

bool pmcsr_present() {
    if (!(pci_read_at(PCI_STATUS_COMMAND) & PCI_STATUS_CAPABILITIES)) return false;
    uint8_t at = static_cast<uint8_t>(pci_read_at(PCI_CAPABILITY_POINTER) & 0xFC);
    for (int n = 0; n < MAX_CAPABILITIES && at >= 0x40; ++n) {
        uint32_t cap = pci_read_at(at);
        // Found at another offset it counts as absent, because pmcsr_read and pmcsr_write use a
        // fixed shadow entry, not the offset found here.
        if ((cap & 0xFF) == PM_CAPABILITY_ID) return at == PM_CAPABILITY_OFFSET;
        at = static_cast<uint8_t>((cap >> 8) & 0xFC);
    }
    return false;
}

void pmcsr_write(uint32_t value) { pci_write_cfg(pci_shadow[PCI_PM], adapter.pci_bus, adapter.pci_device, value); }

uint32_t pmcsr_read() {
    pci_read_cfg(pci_shadow[PCI_PM], adapter.pci_bus, adapter.pci_device);
    return pci_shadow[PCI_PM].value;
}

void draw_wol_test_window() {
    explode_box(2, 18, 22, 58);
    const std::string blanks(41, ' ');
    for (int16_t row = 2; row <= 22; ++row) put_string(blanks.c_str(), row, 18, ATTR_WINDOW_BACKGROUND);
    draw_box(3, 20, 21, 56, ATTR_FRAME, 1);
    // 1 + 35 + 1 characters span columns 20 to 56, joining the separator to both sides of the
    // frame.
    std::string separator = std::string(1, '\xC7') + std::string(35, S_HORIZONTAL) + '\xB6';
    put_string(separator.c_str(), 5, 20, ATTR_FRAME);
}

namespace {

WakeUpResult wol_run_result(const char* side, int mode, int state, int16_t failure_row) {
    // The rows inside the window's frame below its title; the key prompt under a
    // message is no row of the run's.
    constexpr int16_t FIRST_ROW = 6, LAST_ROW = 20, LEFT = 21, WIDTH = 35;
    WakeUpResult r;
    r.side = side;
    r.test = mode == 0 ? "magic packet" : "wake-up frame";
    r.state = state;
    for (int16_t row = FIRST_ROW; row <= LAST_ROW; ++row) {
        std::string text = screen_text_at(row, LEFT, WIDTH);
        if (!text.empty() && text != "press any key.....") r.rows.push_back(text);
    }
    // The run's last word: what made it stop, else the lowest row it reached.
    if (!r.rows.empty()) r.final_row = r.rows.back();
    if (failure_row >= 0) r.final_row = r.failure = screen_text_at(failure_row, LEFT, WIDTH);
    // The target's card as the run leaves it: woken, it shows PME status.
    if (std::strcmp(side, "target") == 0 && result_records_kept() && pmcsr_present())
        r.pmcsr = static_cast<uint16_t>(pmcsr_read());
    return r;
}

}  // namespace

void report_wol_run(const char* side, int mode, int state, bool passed, int16_t failure_row) {
    const char* outcome = passed ? "pass" : failure_row >= 0 ? "fail" : "esc";
    report_result("wake_up_test", outcome, wol_run_result(side, mode, state, failure_row));
}

void note_wol_run(const char* side, int mode, int state) {
    if (!result_records_kept()) return;  // the screen is read only for a record
    report_in_progress("wake_up_test", wol_run_result(side, mode, state, -1));
}

void show_wol_timeout() {
    put_string("Timeout!!", WOL_TIMEOUT_ROW, 30, ATTR_BRIGHT);
    // report_wol_run drops this prompt by comparing the exact text, so the two strings must stay
    // the same.
    put_string("press any key.....", 20, 30, ATTR_BODY);
    wait_key();
}

void show_wol_notice(const char* text) {
    explode_box(9, 18, 14, 60);
    draw_box(9, 18, 14, 60, ATTR_FRAME, 1);
    put_string(text, WOL_NOTICE_ROW, 21, ATTR_BRIGHT);
    put_string("press any key.....", 12, 21, ATTR_BODY);
    wait_key();
}
