// What both stations of the Wake-on-LAN test share: the handshake frames and their
// recognition, the magic packet and the wake-up frame, the wake-up configuration
// record and "wakeup.cfg", the wake-up frame filter, PMCSR, and the two small screens.
#pragma once

#include <cstdint>

#include "base/model/descriptor_rings.h"

// Handshake texts, 12 characters each, sent without a terminator.
constexpr const char* WOL_PKT1 = "ACPIPACKET01";
constexpr const char* WOL_PKT2 = "ACPIPACKET02";
constexpr const char* WOL_PKT3 = "ACPIPACKET03";
constexpr const char* WOL_ACK1 = "ACPIACKxyz01";
constexpr const char* WOL_ACK2 = "ACPIACKxyz02";
constexpr const char* WOL_ACK3 = "ACPIACKxyz03";
constexpr const char* WOL_NORMAL = "ACPINormal00";

constexpr int HANDSHAKE_REPEAT = 5;      // 74-byte frames
constexpr int ACK3_REPEAT = 6;           // 86 bytes
constexpr int MAGIC_REPEAT = 18;         // the text is then a 6-byte address
constexpr uint32_t TX_SENT_TIMEOUT_MS = 400;
constexpr uint8_t WAKEUP_FILL = 0x16;
constexpr uint16_t WAKEUP_FRAME_SIZE = 128;
constexpr int WAKEUP_CONFIG_SIZE = 128;
constexpr uint8_t WAKEUP_PATTERN_SET = 0x0F;

// PMCSR (low half of PCI configuration offset 48h).
constexpr uint8_t PM_CSR_OFFSET = 0x48;
constexpr uint8_t PM_CAPABILITY_OFFSET = 0x44;  // where the capability must sit for PMCSR at 48h
constexpr uint32_t PMCSR_D0_PME = 0x0100;
constexpr uint32_t PMCSR_D1_PME = 0x0101;  // + 1: D2, + 2: D3
constexpr uint32_t PMCSR_CLEAR_D1_PME = 0x8101;
constexpr uint32_t PMCSR_CLEAR_D0 = 0x8000;
constexpr uint32_t PMCSR_PME_STATUS = 0x8000;

struct WakeupConfig {
    uint8_t bytes[WAKEUP_CONFIG_SIZE];
};

// Where a visit's record came from.
enum WakeupConfigSource { WAKEUP_CFG_DEFAULTS, WAKEUP_CFG_FILE, WAKEUP_CFG_MALFORMED };

// The received frame a search took, copied before its descriptor went back.
struct ReceivedFrame {
    uint8_t bytes[BUF_SIZE];
    uint16_t length;  // without the check sequence
};
extern ReceivedFrame handshake_frame;

uint16_t build_handshake_frame(const char* text, int repeat);
bool wait_tx_sent(int index);
bool frame_has_text(const char* text, int index);
int find_handshake_frame(const char* text, bool discard_others);
// One pass over the ring for either text: the first frame holding one is taken (its
// number, 1 or 2, in *which); frames before it that hold neither are dropped.
int find_either_handshake_frame(const char* first, const char* second, int* which);
void append_wake_data(int mode, const WakeupConfig* cfg);
// The magic packet for the given Magic ID.
bool build_magic_packet(const uint8_t* magic_id);
bool build_wakeup_frame(const WakeupConfig* cfg);
void wakeup_config_defaults(WakeupConfig* cfg);
WakeupConfigSource read_wakeup_config(WakeupConfig* cfg);
void program_wakeup_filter(uint32_t window, const WakeupConfig* cfg, uint8_t pattern_set);
uint16_t wakeup_pattern_crc(const WakeupConfig* cfg, int offset, uint32_t mask);
// The wake-up filter registers (CSR25..CSR31): in the memory window when one is
// given, as CSRs otherwise.
uint32_t wakeup_reg_read(uint32_t window, int csr);
void wakeup_reg_write(uint32_t window, int csr, uint32_t value);
// BAR1 with its low 4 bits cleared when it is a nonzero memory BAR, else 0.
uint32_t wakeup_window_base();
// True when the capability list holds power management at 44h, so PMCSR is at 48h.
bool pmcsr_present();
void pmcsr_write(uint32_t value);
uint32_t pmcsr_read();
// Hands transmit descriptor 0 back to the host: when the controller still owns it,
// a poll and the usual wait. False when it did not come back.
bool reclaim_tx_desc();

void draw_wol_test_window();
// The rows where the time-out and the notices show their text.
constexpr int16_t WOL_TIMEOUT_ROW = 19;
constexpr int16_t WOL_NOTICE_ROW = 11;
// A side's record at its end: the state reached, the test window's rows as the run left
// them, and the failure the run showed at failure_row (-1: none; left by Esc then,
// unless it passed).
void report_wol_run(const char* side, int mode, int state, bool passed, int16_t failure_row);
// The same record for a side under way, in the state it has reached: it stands should
// the run end before the side's own record (a signal, the end of the keys). Each side
// notes its run at its start and at each change of state.
void note_wol_run(const char* side, int mode, int state);
void show_wol_timeout();
// A notice over the current screen and a key.
void show_wol_notice(const char* text);
