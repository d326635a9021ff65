// The statistics window of the network runs and the status counters behind it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct StatsCounters {
    uint32_t tx_packets, tx_deferred, tx_underflow, tx_heartbeat_fail, tx_excess_collisions, tx_late_collision,
        tx_no_carrier, tx_loss_of_carrier, tx_jabber_timeout, tx_error_summary, tx_collisions;
    uint32_t rx_packets, rx_fifo_overflow, rx_crc_error, rx_dribbling_bit, rx_watchdog, rx_ethernet_frame,
        rx_collision_seen, rx_frame_too_long, rx_multicast, rx_runt, rx_descriptor_error, rx_error_summary;
};
extern StatsCounters stats_counters;

constexpr int16_t TX_VALUE_COL = 28;
constexpr int16_t RX_VALUE_COL = 63;
constexpr uint8_t ATTR_TX_COLUMN = 0x0E;
constexpr uint8_t ATTR_RX_COLUMN = 0x0F;
constexpr uint8_t ATTR_WINDOW = 0x17;

void draw_stats_window();
void account_tx_status(uint16_t status, uint8_t attr);
void account_rx_status(uint16_t status, uint8_t attr);

// A counter's decimal value at (row, col), over a field wide enough for any 32-bit
// value, so a shorter number never leaves digits of a longer one behind.
void show_count(uint32_t value, int16_t row, int16_t col, uint8_t attr, int width = 10);
// The port label by media: short form (the window) or long form (the runs), at (21, 47).
void show_port_label(bool long_form);
// The link state from CSR20 at (21, 67).
void show_link_state();
// A descriptor's physical address in lower-case hexadecimal at (row, col).
void show_phys_address(const volatile void* p, int16_t row, int16_t col, uint8_t attr);

// A run's record: the window's counters by name in the window's order (its Missed
// Packet row has no counter), then the run's own `extra` ones; frames sent and
// received are the two packet counters. A rate of -1 was never shown.
using NamedCounters = std::vector<std::pair<std::string, uint32_t>>;
NamedCounters window_counters();
void report_network_run(const char* mode, const char* side, uint32_t started_ms, const char* outcome,
                        const NamedCounters& counters, int tx_kbps = -1, int rx_kbps = -1);
// The same record for a run under way, as far as it has got: it stands should the run
// end before Esc (a signal, the end of the keys), and report_network_run replaces it.
// Each side notes its run at its start and about once a second after, never per frame.
void note_network_run(const char* mode, const char* side, uint32_t started_ms, const NamedCounters& counters,
                      int tx_kbps = -1, int rx_kbps = -1);
// Timer ticks between two notes of a run: about a second.
constexpr uint16_t PROGRESS_NOTE_TICKS = 18;
// Whether a note is due, by the rate ticks since `mark` (the tick count at the last
// note, moved on when one is due). A run that clears the rate ticks notes at its own
// throughput updates instead.
bool network_run_note_due(uint16_t& mark);
