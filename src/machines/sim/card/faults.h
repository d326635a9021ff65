// Faults on demand: switches that make one piece of a simulated card behave like a
// real defective part, so that every failure the program reports can be shown.
// Each fault is named for what a technician would call the defect; the catalogue
// says which real defect it stands for.
#pragma once

#include <bitset>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Every fault a card knows, in the catalogue's order: the model asks for them by
// these, so that a misspelt fault does not compile. Their names (the catalogue's) are
// only for what comes in from outside: the machine file and the control command.
enum class Fault : unsigned char {
    // serial EEPROM chip
    eeprom_write_protect,
    eeprom_never_ready,
    eeprom_bad_word,
    eeprom_worn_out,
    eeprom_data_out_low,
    eeprom_data_out_high,
    eeprom_data_bit_stuck,
    eeprom_write_only_clears,
    // status and interrupt line
    dead_card,
    normal_interrupt_needs_summary,
    interrupt_mask_ignored,
    reset_keeps_status,
    stopped_never_reported,
    // transmit and receive DMA
    poll_no_unavailable,
    list_base_low_bits_lost,
    tx_middle_segment_skipped,
    dma_short_burst_error,
    auto_poll_missing,
    loopback_unmarked,
    short_frames_dropped,
    rx_tail_spoiled,
    // address filter
    bad_frames_bit_reads_zero,
    perfect_filter_short_compare,
    perfect_filter_passes_multicast,
    inverse_filter_passes_listed,
    hash_filter_passes_multicast,
    filter_type_ignored,
    // general-purpose timer
    timer_continuous_ignored,
    // power management and wake-up
    tx_in_low_power,
    rx_in_low_power,
    stuck_in_low_power,
    never_wakes,
    // cable and transceiver
    cable_loses_frames,
    cable_delays_frames,
    cable_duplicates_frames,
    cable_corrupts_frames,
    cable_truncates_frames,
    tx_deferred,
    tx_underflow,
    tx_heartbeat_fail,
    tx_excess_collisions,
    tx_late_collision,
    tx_no_carrier,
    tx_loss_of_carrier,
    tx_jabber,
    tx_collisions,
    tx_corrupts_data,
    tx_stalls,
    rx_fifo_overflow,
    rx_dribbling_bit,
    rx_watchdog,
    rx_collision_seen,
    rx_too_long,
    rx_runt,
    rx_descriptor_error,
    filter_passes_multicast,  // the last: FAULT_COUNT follows it
};

inline constexpr std::size_t FAULT_COUNT = static_cast<std::size_t>(Fault::filter_passes_multicast) + 1;

struct FaultInfo {
    Fault fault;
    const char* name;   // as in the machine file and the control command
    const char* piece;  // the part of the card it breaks
    const char* what;   // the real defect it stands for
};

// Every fault a card knows, one entry per Fault in its order.
std::span<const FaultInfo, FAULT_COUNT> fault_catalogue();
// The entry of a name from outside; nullptr for a name the catalogue does not know.
const FaultInfo* find_fault(std::string_view name);

// A set of faults, as a card's configuration switches them on from the start.
class FaultSet {
public:
    FaultSet() = default;
    FaultSet(std::initializer_list<Fault> faults) {
        for (Fault f : faults) set(f);
    }
    bool on(Fault f) const { return bits_[static_cast<std::size_t>(f)]; }
    bool any() const { return bits_.any(); }
    std::size_t count() const { return bits_.count(); }
    void set(Fault f, bool on = true) { bits_.set(static_cast<std::size_t>(f), on); }
    bool operator==(const FaultSet&) const = default;

private:
    std::bitset<FAULT_COUNT> bits_;
};

// The faults switched on for one card. Checking a fault neither allocates nor locks,
// so the model may ask on any path.
class Faults {
public:
    Faults() = default;
    explicit Faults(const FaultSet& from_start) : set_(from_start) {}

    bool on(Fault f) const { return set_.on(f); }
    bool any() const { return set_.any(); }
    void set(Fault f, bool on) { set_.set(f, on); }
    // By name, as the control command gives it: false (and nothing changed) for a name
    // the catalogue does not know.
    bool set(std::string_view name, bool on);

    // The control command: "fault NAME on|off" and "faults".
    std::string command(const std::vector<std::string>& words);

private:
    FaultSet set_;
};

}  // namespace sim
