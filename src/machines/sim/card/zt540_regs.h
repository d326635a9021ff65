// The controller's registers, their bits and the descriptor words, by name.
// CSRn sits at io_base + 8n; every value is a little-endian 32-bit word.
#pragma once

#include <cstdint>

namespace sim::zt {

constexpr int CSR_COUNT = 32;
constexpr uint16_t CSR_SPACING = 8;
constexpr uint16_t IO_WINDOW = CSR_COUNT * CSR_SPACING;

enum Csr : int {
    CSR0 = 0,    // bus mode
    CSR1 = 1,    // transmit poll demand
    CSR2 = 2,    // receive poll demand
    CSR3 = 3,    // receive list base
    CSR4 = 4,    // transmit list base
    CSR5 = 5,    // status
    CSR6 = 6,    // operating mode
    CSR7 = 7,    // interrupt enable
    CSR8 = 8,    // missed frames
    CSR9 = 9,    // serial ROM lines
    CSR10 = 10,
    CSR11 = 11,  // general-purpose timer
    CSR12 = 12,  // general-purpose port and link status
    CSR13 = 13,
    CSR14 = 14,  // transceiver mode
    CSR15 = 15,  // watchdog and jabber control
    CSR16 = 16,
    CSR17 = 17,
    CSR18 = 18,
    CSR19 = 19,
    CSR20 = 20,  // physical layer control, link code
    CSR21 = 21,
    CSR25 = 25,  // CSR25..CSR31: wake-up frame filter
    CSR31 = 31,
};

// CSR0: bus mode.
constexpr uint32_t BUS_SOFTWARE_RESET = 1u << 0;
constexpr int BUS_SKIP_LENGTH_SHIFT = 2;    // longwords between ring descriptors
constexpr uint32_t BUS_SKIP_LENGTH_MASK = 0x1F;
constexpr int BUS_AUTO_POLL_SHIFT = 17;     // transmit automatic polling interval
constexpr uint32_t BUS_AUTO_POLL_MASK = 7;
constexpr int BUS_BURST_SHIFT = 8;           // programmable burst length in longwords, 0 = unlimited
constexpr uint32_t BUS_BURST_MASK = 0x3F;

// CSR5: status. Bits 0..16 are cleared by writing 1.
constexpr uint32_t ST_TX_INTERRUPT = 1u << 0;
constexpr uint32_t ST_TX_STOPPED = 1u << 1;
constexpr uint32_t ST_TX_UNAVAILABLE = 1u << 2;
constexpr uint32_t ST_TX_JABBER = 1u << 3;
constexpr uint32_t ST_TX_UNDERFLOW = 1u << 5;
constexpr uint32_t ST_RX_INTERRUPT = 1u << 6;
constexpr uint32_t ST_RX_UNAVAILABLE = 1u << 7;
constexpr uint32_t ST_RX_STOPPED = 1u << 8;
constexpr uint32_t ST_RX_WATCHDOG = 1u << 9;
constexpr uint32_t ST_EARLY_TX = 1u << 10;
constexpr uint32_t ST_TIMER_EXPIRED = 1u << 11;
constexpr uint32_t ST_LINK_FAIL = 1u << 12;
constexpr uint32_t ST_BUS_ERROR = 1u << 13;
constexpr uint32_t ST_EARLY_RX = 1u << 14;
constexpr uint32_t ST_ABNORMAL_SUMMARY = 1u << 15;
constexpr uint32_t ST_NORMAL_SUMMARY = 1u << 16;
constexpr int ST_RX_STATE_SHIFT = 17;
constexpr int ST_TX_STATE_SHIFT = 20;
constexpr int ST_ERROR_BITS_SHIFT = 23;
constexpr uint32_t ST_NORMAL_BITS = ST_TX_INTERRUPT | ST_TX_UNAVAILABLE | ST_RX_INTERRUPT | ST_EARLY_RX;
constexpr uint32_t ST_ABNORMAL_BITS = ST_TX_STOPPED | ST_TX_JABBER | ST_TX_UNDERFLOW | ST_RX_UNAVAILABLE |
                                      ST_RX_STOPPED | ST_RX_WATCHDOG | ST_EARLY_TX | ST_TIMER_EXPIRED |
                                      ST_LINK_FAIL | ST_BUS_ERROR;
constexpr uint32_t ST_CLEARABLE = 0x0001FFFFu;
constexpr uint32_t ERROR_BITS_MASTER_ABORT = 1;

// Process states in CSR5 bits 22..20 (transmit) and 19..17 (receive).
constexpr uint32_t TX_STATE_STOPPED = 0;
constexpr uint32_t TX_STATE_FETCHING = 1;
constexpr uint32_t TX_STATE_SENDING = 2;  // waiting for the end of the transmission
constexpr uint32_t TX_STATE_SETUP = 5;
constexpr uint32_t TX_STATE_SUSPENDED = 6;
constexpr uint32_t RX_STATE_STOPPED = 0;
constexpr uint32_t RX_STATE_WAITING = 3;
constexpr uint32_t RX_STATE_SUSPENDED = 4;

// CSR6: operating mode.
constexpr uint32_t OM_HASH_FILTERING = 1u << 0;     // read-only: the last setup frame's choice
constexpr uint32_t OM_START_RX = 1u << 1;
constexpr uint32_t OM_PASS_BAD_FRAMES = 1u << 3;
constexpr uint32_t OM_INVERSE_FILTERING = 1u << 4;  // read-only: the last setup frame's choice
constexpr uint32_t OM_PROMISCUOUS = 1u << 6;
constexpr uint32_t OM_PASS_ALL_MULTICAST = 1u << 7;
constexpr uint32_t OM_FULL_DUPLEX = 1u << 9;
constexpr uint32_t OM_LOOPBACK_MASK = 3u << 10;
constexpr uint32_t OM_INTERNAL_LOOPBACK = 1u << 10;
constexpr uint32_t OM_EXTERNAL_LOOPBACK = 2u << 10;
constexpr uint32_t OM_START_TX = 1u << 13;
constexpr uint32_t OM_PORT_SELECT = 1u << 18;       // the 100 Mb/s port instead of the twisted pair
constexpr uint32_t OM_STORE_AND_FORWARD = 1u << 21;
constexpr uint32_t OM_FILTER_MODE_BITS = OM_HASH_FILTERING | OM_INVERSE_FILTERING;

// CSR9: serial ROM lines.
constexpr uint32_t SROM_CS = 1u << 0;
constexpr uint32_t SROM_SK = 1u << 1;
constexpr uint32_t SROM_DI = 1u << 2;
constexpr uint32_t SROM_DO = 1u << 3;
constexpr uint32_t SROM_SELECT = 1u << 11;
constexpr uint32_t SROM_READ_MODE = 1u << 14;

// CSR11: general-purpose timer.
constexpr uint32_t GPT_COUNT_MASK = 0xFFFF;
constexpr uint32_t GPT_CONTINUOUS = 1u << 16;

// CSR12: link-fail bits, set while there is no link at that speed.
constexpr uint32_t GP_LINK_FAIL_100 = 1u << 1;
constexpr uint32_t GP_LINK_FAIL_10 = 1u << 2;

// CSR14: transceiver mode in bits 17..16.
constexpr int TP_MODE_SHIFT = 16;
constexpr uint32_t TP_MODE_MASK = 3;
constexpr uint32_t TP_MODE_AUTOSENSE = 3;
constexpr uint32_t TP_MODE_100FD = 2;
constexpr uint32_t TP_MODE_100HD = 1;
constexpr uint32_t TP_MODE_10 = 0;  // duplex from CSR6
constexpr uint32_t CSR14_POWER_ON = 0xFFFFFFFFu;

// CSR15: watchdog and jabber control.
constexpr uint32_t WD_JABBER_DISABLE = 1u << 0;
constexpr uint32_t WD_JABBER_SHORT = 1u << 2;  // cut off after 2560 bytes instead of 2.6 ms

// CSR20: link code in bits 30..27.
constexpr int LINK_CODE_SHIFT = 27;
constexpr uint32_t LINK_CODE_MASK = 0xF;
constexpr uint32_t LINK_CODE_10HD = 1;
constexpr uint32_t LINK_CODE_10FD = 2;
constexpr uint32_t LINK_CODE_100HD = 4;
constexpr uint32_t LINK_CODE_100FD = 8;
constexpr uint32_t CSR20_BIT22 = 1u << 22;  // not implemented on revision 25h

// Descriptors: four words; OWN in word 0 hands the descriptor to the controller.
constexpr uint32_t DESCRIPTOR_BYTES = 16;
constexpr uint32_t DES0_OWN = 1u << 31;
constexpr uint32_t DES1_BUFFER1_MASK = 0x7FF;
constexpr int DES1_BUFFER2_SHIFT = 11;
constexpr uint32_t DES1_BUFFER2_MASK = 0x7FF;
constexpr uint32_t DES1_END_OF_RING = 1u << 25;
constexpr uint32_t DES1_CHAINED = 1u << 24;

// TDES0: transmit status.
constexpr uint32_t TX_ERROR_SUMMARY = 1u << 15;
constexpr uint32_t TX_JABBER_TIMEOUT = 1u << 14;
constexpr uint32_t TX_CUT_OFF = 3u << 12;  // the frame was cut short and the rest dropped
constexpr uint32_t TX_NO_CARRIER = 1u << 10;
constexpr uint32_t TX_UNDERFLOW = 1u << 1;

// TDES1: transmit control.
constexpr uint32_t TX_INTERRUPT_ON_COMPLETION = 1u << 31;
constexpr uint32_t TX_LAST_SEGMENT = 1u << 30;
constexpr uint32_t TX_FIRST_SEGMENT = 1u << 29;
constexpr uint32_t TX_FILTER_TYPE1 = 1u << 28;
constexpr uint32_t TX_SETUP_FRAME = 1u << 27;
constexpr uint32_t TX_NO_CRC = 1u << 26;
constexpr uint32_t TX_NO_PADDING = 1u << 23;
constexpr uint32_t TX_FILTER_TYPE0 = 1u << 22;

// RDES0: receive status.
constexpr int RX_LENGTH_SHIFT = 16;  // frame length with its check sequence, bits 29..16
constexpr uint32_t RX_LENGTH_MASK = 0x3FFF;
constexpr uint32_t RX_ERROR_SUMMARY = 1u << 15;
constexpr uint32_t RX_DESCRIPTOR_ERROR = 1u << 14;
constexpr int RX_DATA_TYPE_SHIFT = 12;
constexpr uint32_t RX_DATA_TYPE_WIRE = 0;
constexpr uint32_t RX_DATA_TYPE_INTERNAL_LOOPBACK = 1;
constexpr uint32_t RX_DATA_TYPE_EXTERNAL_LOOPBACK = 2;
constexpr uint32_t RX_RUNT = 1u << 11;
constexpr uint32_t RX_MULTICAST = 1u << 10;
constexpr uint32_t RX_FIRST_DESCRIPTOR = 1u << 9;
constexpr uint32_t RX_LAST_DESCRIPTOR = 1u << 8;
constexpr uint32_t RX_TOO_LONG = 1u << 7;
constexpr uint32_t RX_ETHERNET_TYPE = 1u << 5;
constexpr uint32_t RX_CRC_ERROR = 1u << 1;
constexpr uint32_t RX_FIFO_OVERFLOW = 1u << 0;

}  // namespace sim::zt
