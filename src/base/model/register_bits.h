// The program's names for the controller's registers, their bits, the descriptor
// words and the whole control words it writes. The simulated card keeps its own names
// for the same hardware on purpose: each is the other's independent check, so neither
// borrows from the other.
#pragma once

#include <cstdint>

// CSRn at io_base + 8n; also the index into csr_shadow.
enum CsrIndex {
    CSR0, CSR1, CSR2, CSR3, CSR4, CSR5, CSR6, CSR7, CSR8, CSR9, CSR10, CSR11, CSR12, CSR13, CSR14,
    CSR15, CSR16, CSR17, CSR18, CSR19, CSR20, CSR21, CSR22, CSR23, CSR24, CSR25, CSR26, CSR27,
    CSR28, CSR29, CSR30, CSR31
};

// ---- CSR0: bus mode ----------------------------------------------------------------------
constexpr uint32_t CSR0_SOFTWARE_RESET = 1u << 0;
constexpr uint32_t CSR0_BIT7 = 1u << 7;  // cleared by the CSR0 test before its looped frame
constexpr int CSR0_BURST_SHIFT = 8;      // programmable burst length in longwords, bits 13..8
constexpr uint32_t csr0_burst_length(uint32_t longwords) { return longwords << CSR0_BURST_SHIFT; }
constexpr uint32_t CSR0_CACHE_ALIGNMENT_01 = 1u << 14;  // bits 15..14 = 01
constexpr uint32_t CSR0_CACHE_ALIGNMENT_10 = 2u << 14;  // bits 15..14 = 10
constexpr uint32_t CSR0_AUTO_POLL = 1u << 17;           // the automatic transmit poll
// The value written after the software reset.
constexpr uint32_t BUS_MODE_DEFAULT = csr0_burst_length(32) | CSR0_CACHE_ALIGNMENT_10;
static_assert(BUS_MODE_DEFAULT == 0x0000A000);

// ---- CSR1: transmit poll demand ------------------------------------------------------------
// Any write is a poll demand; these are the values the program writes, as given.
constexpr uint32_t TX_POLL_VALUE = 0x000000FF;  // the frame senders' poll
constexpr uint32_t POLL_VALUE_ONE = 1;
constexpr uint32_t POLL_VALUE_LOW_HALF = 0x0000FFFF;
constexpr uint32_t POLL_VALUE_ALL_ONES = 0xFFFFFFFF;

// ---- CSR5: status; CSR7: interrupt enable ----------------------------------------------------
// CSR7 bit n enables the interrupt of CSR5 bit n.
constexpr uint32_t CSR5_TX_INTERRUPT = 1u << 0;
constexpr uint32_t CSR5_TX_STOPPED = 1u << 1;
constexpr uint32_t CSR5_TX_UNAVAILABLE = 1u << 2;  // transmit buffer unavailable
constexpr uint32_t CSR5_TX_JABBER = 1u << 3;
constexpr uint32_t CSR5_RX_INTERRUPT = 1u << 6;
constexpr uint32_t CSR5_RX_STOPPED = 1u << 8;
constexpr uint32_t CSR5_TIMER_EXPIRED = 1u << 11;  // the general-purpose timer
constexpr uint32_t CSR5_ABNORMAL_SUMMARY = 1u << 15;
constexpr uint32_t CSR5_NORMAL_SUMMARY = 1u << 16;
constexpr uint32_t CSR5_INTERRUPT_BITS = (CSR5_NORMAL_SUMMARY << 1) - 1;  // bits 16..0 request an interrupt
constexpr uint32_t CSR5_CLEAR_ALL = 0xFFFFFFFF;  // written to clear every status bit
constexpr uint32_t CSR7_ALL_INTERRUPTS = 0xFFFFFFFF;
// The process states: receive in bits 19..17, transmit in bits 22..20.
constexpr uint32_t CSR5_STATE_STOPPED = 0;
constexpr uint32_t CSR5_RX_STATE_WAITING = 3;    // running, waiting for a frame
constexpr uint32_t CSR5_TX_STATE_SUSPENDED = 6;
constexpr uint32_t csr5_states(uint32_t rx, uint32_t tx) { return rx << 17 | tx << 20; }

// The status as the function tests judge it: the bits of STATUS_DONT_CARE (4, 10, 12,
// 14 and 26..31) read as set, whatever the controller says.
constexpr uint32_t STATUS_DONT_CARE = 0xFC005410;
// Both processes stopped, nothing pending: right after a software reset.
constexpr uint32_t STATUS_AFTER_RESET = STATUS_DONT_CARE;
// Internal loopback, idle: receive waiting, transmit suspended.
constexpr uint32_t STATUS_LOOPBACK_IDLE =
    STATUS_DONT_CARE | csr5_states(CSR5_RX_STATE_WAITING, CSR5_TX_STATE_SUSPENDED);
// A frame went out and was not received.
constexpr uint32_t STATUS_FRAME_SENT =
    STATUS_LOOPBACK_IDLE | CSR5_TX_INTERRUPT | CSR5_TX_UNAVAILABLE | CSR5_NORMAL_SUMMARY;
// A frame went out and came back in.
constexpr uint32_t STATUS_FRAME_LOOPED = STATUS_FRAME_SENT | CSR5_RX_INTERRUPT;
// Both processes stopped with their interrupts.
constexpr uint32_t STATUS_PROCESSES_STOPPED =
    STATUS_DONT_CARE | CSR5_TX_STOPPED | CSR5_RX_STOPPED | CSR5_ABNORMAL_SUMMARY;
// A frame the jabber timer cut off.
constexpr uint32_t STATUS_JABBER = STATUS_DONT_CARE | csr5_states(CSR5_RX_STATE_WAITING, CSR5_STATE_STOPPED) |
                                   CSR5_TX_INTERRUPT | CSR5_TX_STOPPED | CSR5_TX_UNAVAILABLE | CSR5_TX_JABBER |
                                   CSR5_ABNORMAL_SUMMARY | CSR5_NORMAL_SUMMARY;
// The general-purpose timer ran out.
constexpr uint32_t STATUS_TIMER_EXPIRED = STATUS_LOOPBACK_IDLE | CSR5_TIMER_EXPIRED | CSR5_ABNORMAL_SUMMARY;
static_assert(STATUS_LOOPBACK_IDLE == 0xFC665410 && STATUS_FRAME_SENT == 0xFC675415 &&
              STATUS_FRAME_LOOPED == 0xFC675455 && STATUS_PROCESSES_STOPPED == 0xFC00D512 &&
              STATUS_JABBER == 0xFC07D41F && STATUS_TIMER_EXPIRED == 0xFC66DC10);

// ---- CSR6: operating mode ------------------------------------------------------------------
constexpr uint32_t CSR6_HASH_FILTERING = 1u << 0;     // read back: a hash setup frame was taken
constexpr uint32_t CSR6_RX_START = 1u << 1;
constexpr uint32_t CSR6_PASS_BAD_FRAMES = 1u << 3;
constexpr uint32_t CSR6_INVERSE_FILTERING = 1u << 4;  // read back: an inverse setup frame was taken
constexpr uint32_t CSR6_PROMISCUOUS = 1u << 6;
constexpr uint32_t CSR6_PASS_ALL_MULTICAST = 1u << 7;
constexpr uint32_t CSR6_FULL_DUPLEX = 1u << 9;
constexpr uint32_t CSR6_TX_START = 1u << 13;
constexpr uint32_t CSR6_STORE_AND_FORWARD = 1u << 21;
constexpr uint32_t CSR6_STOP_MASK = ~(CSR6_RX_START | CSR6_TX_START);
// Every frame in: bad ones, any address, any group address.
constexpr uint32_t CSR6_ACCEPT_ALL = CSR6_PASS_ALL_MULTICAST | CSR6_PROMISCUOUS | CSR6_PASS_BAD_FRAMES;
// The operating mode field, bits 11..10: the loopback modes of the runs and tests.
constexpr uint32_t LOOPBACK_NONE = 0;
constexpr uint32_t LOOPBACK_INTERNAL = 1u << 10;
constexpr uint32_t LOOPBACK_EXTERNAL = 2u << 10;

// Whole operating modes: the defaults and the port and speed choices.
constexpr uint32_t OP_MODE_AUTOSENSE = 0x01A8E202;
constexpr uint32_t OP_MODE_AUTOSENSE_HALF = OP_MODE_AUTOSENSE & ~CSR6_FULL_DUPLEX;
constexpr uint32_t OP_MODE_100_FULL = 0x01ACE202;
constexpr uint32_t OP_MODE_100_HALF = OP_MODE_100_FULL & ~CSR6_FULL_DUPLEX;
constexpr uint32_t OP_MODE_SYM = OP_MODE_100_HALF;  // the default of a card without a link unit
constexpr uint32_t OP_MODE_SYM_PORT = 0x018CE002;   // the port menu's SYMBOL PORT
constexpr uint32_t OP_MODE_MII = 0x000CE002;
constexpr uint32_t OP_MODE_SERIAL = 0x0000E002;
static_assert(OP_MODE_AUTOSENSE_HALF == 0x01A8E002 && OP_MODE_SYM == 0x01ACE002);

// ---- CSR9: serial ROM -------------------------------------------------------------------------
// (The serial protocol's line bits are the EEPROM protocol's own.) Bits 31..28: the
// value a generation takes from a nibble of its EEPROM.
constexpr uint32_t csr9_from_nibble(uint8_t nibble) { return static_cast<uint32_t>(nibble & 0xF) << 28; }

// ---- CSR11: general-purpose timer -------------------------------------------------------------
constexpr uint32_t CSR11_CONTINUOUS = 1u << 16;
constexpr uint32_t CSR11_HIGH_BITS = 0xFFFE0000;  // bits 31..17, as the timer test writes them
constexpr uint32_t CSR11_COUNT = 0x0000FFFF;

// ---- CSR12, CSR14, CSR15, CSR16, CSR19, CSR20: link and power set-up -------------------------
// The values and their order are what the generations need; which feature each bit
// controls is the controller's own.
constexpr uint32_t CSR12_LINK_RESTART = 1u << 12;
constexpr uint32_t CSR12_LINK_FAIL_100 = 1u << 1;  // set while there is no 100 Mb/s link
constexpr uint32_t CSR12_LINK_FAIL_10 = 1u << 2;   // set while there is no 10 Mb/s link
constexpr uint32_t CSR14_AUTOSENSE = 0xFFFFFFFF;
constexpr uint32_t CSR14_100FD = 0xFFFEFFFF;
constexpr uint32_t CSR14_100HD = 0xFFFDFFFF;
constexpr uint32_t CSR14_10 = 0xFFFCFFFF;
constexpr uint32_t CSR14_SEQUENCE_START = 0xFFFFFFFB;  // the first word of the set-up sequence
constexpr uint32_t CSR14_BIT7 = 1u << 7;               // cleared for a forced speed with a link
constexpr uint32_t CSR15_532_SETUP = 0x88E10000;
constexpr uint32_t CSR15_JABBER_TEST = 1u << 2;  // makes the jabber test's long frame end in a time-out
constexpr uint32_t CSR16_IDLE = 0x0B2C0000;      // as every initialization and the end of the run leave it
constexpr uint32_t CSR16_PULSE_LOW = 0x0B000000;
constexpr uint32_t CSR16_PULSE_HIGH = 0x4B000000;
constexpr uint32_t CSR19_PULSE_ON = 1;
constexpr uint32_t CSR19_PULSE_OFF = 0;
constexpr uint32_t CSR20_BIT12 = 1u << 12;
constexpr uint32_t CSR20_BIT16 = 1u << 16;
constexpr uint32_t CSR20_SETUP_BITS = CSR20_BIT12 | CSR20_BIT16;
constexpr uint32_t CSR20_PROBE_BIT = 1u << 22;  // probed on revision 25h
constexpr uint32_t CSR20_532_BIT = 1u << 23;
// Bits 30..27: the link the controller reports.
constexpr uint32_t LINK_10HD = 1;
constexpr uint32_t LINK_10FD = 2;
constexpr uint32_t LINK_100HD = 4;
constexpr uint32_t LINK_100FD = 8;
constexpr uint32_t link_code(uint32_t csr20) { return (csr20 >> 27) & 0xF; }

// ---- CSR25..CSR31: the wake-up frame filter ----------------------------------------------------
// The values the target writes before it computes the pattern checks.
constexpr uint32_t WAKEUP_MASK_0 = 0x3C000203;   // CSR25
constexpr uint32_t WAKEUP_MASK_1 = 0x12345678;   // CSR26
constexpr uint32_t WAKEUP_MASK_2 = 0x01111111;   // CSR27
constexpr uint32_t WAKEUP_MASK_3 = 0x00000002;   // CSR28
constexpr uint32_t WAKEUP_OFFSETS = 0x00000090;  // CSR29: pattern 0 at 16, armed
constexpr uint32_t CSR29_OFFSET = 0x7F;          // of each byte: the pattern's offset in the frame

// ---- Descriptors ---------------------------------------------------------------------------------
constexpr uint32_t OWN = 1u << 31;  // word 0: the controller's
constexpr uint32_t DES_LOW_HALF = 0x0000FFFF;
constexpr uint32_t DES_HIGH_HALF = ~DES_LOW_HALF;
constexpr uint32_t DES0_BELOW_TOP_BYTE = 0x00FFFFFF;  // what writing 80h into the top byte keeps

// TDES0: transmit status (the low 16 bits the runs count).
constexpr uint32_t TDES0_DEFERRED = 1u << 0;
constexpr uint32_t TDES0_UNDERFLOW = 1u << 1;
constexpr uint32_t TDES0_COLLISION_COUNT = 0xFu << 3;  // bits 6..3
constexpr uint32_t TDES0_HEARTBEAT_FAIL = 1u << 7;
constexpr uint32_t TDES0_EXCESS_COLLISIONS = 1u << 8;
constexpr uint32_t TDES0_LATE_COLLISION = 1u << 9;
constexpr uint32_t TDES0_NO_CARRIER = 1u << 10;
constexpr uint32_t TDES0_LOSS_OF_CARRIER = 1u << 11;
constexpr uint32_t TDES0_BITS_13_12 = 3u << 12;
constexpr uint32_t TDES0_JABBER_TIMEOUT = 1u << 14;
constexpr uint32_t TDES0_ERROR_SUMMARY = 1u << 15;
// What the jabber test requires of the frame the timer cut off.
constexpr uint32_t TDES0_JABBER_CUT_OFF = TDES0_ERROR_SUMMARY | TDES0_BITS_13_12 | TDES0_UNDERFLOW;
static_assert(TDES0_JABBER_CUT_OFF == 0xB002);

// TDES1: transmit control and buffer size.
constexpr uint32_t TDES1_INTERRUPT_ON_COMPLETION = 1u << 31;
constexpr uint32_t TDES1_LAST_SEGMENT = 1u << 30;
constexpr uint32_t TDES1_FIRST_SEGMENT = 1u << 29;
constexpr uint32_t TDES1_INVERSE_FILTER = 1u << 28;  // filtering type: inverse
constexpr uint32_t TDES1_SETUP_FRAME = 1u << 27;
constexpr uint32_t TDES1_END_OF_RING = 1u << 25;
constexpr uint32_t TDES1_CHAINED = 1u << 24;       // second address is the next descriptor
constexpr uint32_t TDES1_HASH_FILTER = 1u << 22;   // filtering type: hash
constexpr uint32_t TDES1_BUFFER1_SIZE = 0x7FF;     // bits 10..0
// The size bits the handshake reads back (its frames stay below 1024 bytes).
constexpr uint32_t TDES1_SIZE_LOW_BITS = 0x3FF;
// A whole frame in one descriptor, chained.
constexpr uint32_t TDES1_ONE_DESCRIPTOR_FRAME =
    TDES1_INTERRUPT_ON_COMPLETION | TDES1_LAST_SEGMENT | TDES1_FIRST_SEGMENT | TDES1_CHAINED;
// The test frame's control word: one descriptor, and back to descriptor 0 after it.
constexpr uint32_t TX_TEST_CONTROL = TDES1_ONE_DESCRIPTOR_FRAME | TDES1_END_OF_RING;
constexpr int SETUP_FRAME_SIZE = 192;
constexpr uint32_t SETUP_CONTROL_PERFECT =
    TDES1_INTERRUPT_ON_COMPLETION | TDES1_SETUP_FRAME | TDES1_END_OF_RING | TDES1_CHAINED | SETUP_FRAME_SIZE;
constexpr uint32_t SETUP_CONTROL_INVERSE = SETUP_CONTROL_PERFECT | TDES1_INVERSE_FILTER;
constexpr uint32_t SETUP_CONTROL_HASH = SETUP_CONTROL_PERFECT | TDES1_HASH_FILTER;
static_assert(TX_TEST_CONTROL == 0xE3000000 && SETUP_CONTROL_PERFECT == 0x8B0000C0 &&
              SETUP_CONTROL_INVERSE == 0x9B0000C0 && SETUP_CONTROL_HASH == 0x8B4000C0);

// RDES0: receive status.
constexpr int RDES0_LENGTH_SHIFT = 16;
constexpr uint32_t RDES0_LENGTH_MASK = 0x3FFF;  // bits 29..16, with the check sequence
constexpr uint32_t RDES0_FIFO_OVERFLOW = 1u << 0;
constexpr uint32_t RDES0_CRC_ERROR = 1u << 1;
constexpr uint32_t RDES0_DRIBBLING_BIT = 1u << 2;
constexpr uint32_t RDES0_WATCHDOG = 1u << 4;
constexpr uint32_t RDES0_ETHERNET_FRAME = 1u << 5;
constexpr uint32_t RDES0_COLLISION_SEEN = 1u << 6;
constexpr uint32_t RDES0_FRAME_TOO_LONG = 1u << 7;
constexpr uint32_t RDES0_LAST_SEGMENT = 1u << 8;
constexpr uint32_t RDES0_FIRST_SEGMENT = 1u << 9;
constexpr uint32_t RDES0_MULTICAST = 1u << 10;
constexpr uint32_t RDES0_RUNT = 1u << 11;
constexpr uint32_t RDES0_INTERNAL_LOOPBACK = 1u << 12;  // looped back inside the controller
constexpr uint32_t RDES0_DESCRIPTOR_ERROR = 1u << 14;
constexpr uint32_t RDES0_ERROR_SUMMARY = 1u << 15;

// RDES1: receive control and buffer sizes.
constexpr uint32_t RDES1_CHAINED = 1u << 24;
constexpr uint32_t RDES1_END_OF_RING = 1u << 25;
constexpr int RDES1_BUFFER2_SHIFT = 11;  // buffer 2 size in bits 21..11, buffer 1 in bits 10..0
