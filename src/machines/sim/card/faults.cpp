/*
 * Holds the constant table that ties each Fault to its outside name, the piece of the card it
 * breaks and a description, and turns text from outside into switched faults. A compile-time check
 * ties table position to enum value, so an entry's index is also its Fault's number. Text commands
 * reach Faults::command, which either lists the table with the current state of each fault or
 * passes a name through Faults::set and find_fault to get a Fault, whose bit is then set or
 * cleared. The table is shared by all cards and never changes; the on/off state belongs to each
 * Faults object.
 */
#include "machines/sim/card/faults.h"

#include <array>

namespace sim {

namespace {

// One section per piece of the card, in the order of the model's files.
constexpr std::array<FaultInfo, FAULT_COUNT> CATALOGUE = {{
    // ---- serial EEPROM chip ----
    {Fault::eeprom_write_protect, "eeprom-write-protect", "serial EEPROM chip",
     "write-protect pin held active: writes are ignored and the chip answers ready at once"},
    {Fault::eeprom_never_ready, "eeprom-never-ready", "serial EEPROM chip",
     "write cycle never ends: after a write the chip stays busy and takes no command"},
    {Fault::eeprom_bad_word, "eeprom-bad-word", "serial EEPROM chip",
     "worn cells in word 10 (bytes 14h-15h): a write there never becomes ready and is lost"},
    {Fault::eeprom_worn_out, "eeprom-worn-out", "serial EEPROM chip",
     "cells at the end of their write endurance: each word takes one more write, then keeps what it "
     "holds though the chip answers ready"},
    {Fault::eeprom_data_out_low, "eeprom-data-out-low", "serial EEPROM chip",
     "chip missing, data-out line pulled low: every bit reads 0 and a write never shows ready"},
    {Fault::eeprom_data_out_high, "eeprom-data-out-high", "serial EEPROM chip",
     "chip missing, data-out line pulled high: every bit reads 1 and a write shows ready at once"},
    {Fault::eeprom_data_bit_stuck, "eeprom-data-bit-stuck", "serial EEPROM chip",
     "output stage defect: data bit 0 of every word reads 1"},
    {Fault::eeprom_write_only_clears, "eeprom-write-only-clears", "serial EEPROM chip",
     "no erase before a write (a worn or odd chip): a WRITE only clears bits and answers ready at once; "
     "only an ERASE sets them again"},
    // ---- status and interrupt line ----
    {Fault::dead_card, "dead-card", "status",
     "the controller does not answer: every register reads FFFFFFFFh, nothing completes"},
    {Fault::normal_interrupt_needs_summary, "normal-interrupt-needs-summary", "status",
     "transmit and receive interrupts request the line only while the normal summary is enabled too (a mask-logic defect)"},
    {Fault::interrupt_mask_ignored, "interrupt-mask-ignored", "status",
     "every status bit requests the interrupt whatever CSR7 holds (a broken mask)"},
    {Fault::reset_keeps_status, "reset-keeps-status", "status",
     "the software reset leaves the status bits latched (a stuck reset line to the status register)"},
    {Fault::stopped_never_reported, "stopped-never-reported", "status",
     "the receive and transmit processes never report stopped: CSR5 bits 1 and 8 are not wired"},
    // ---- transmit and receive DMA ----
    {Fault::poll_no_unavailable, "poll-no-unavailable", "DMA",
     "a poll demand that finds nothing handed over does not report transmit buffer unavailable"},
    {Fault::list_base_low_bits_lost, "list-base-low-bits-lost", "DMA",
     "the list base registers CSR3 and CSR4 drop bits 1..0 (open register bits)"},
    {Fault::tx_middle_segment_skipped, "tx-middle-segment-skipped", "DMA",
     "the buffer of a middle descriptor never reaches the frame (a chaining defect)"},
    {Fault::dma_short_burst_error, "dma-short-burst-error", "DMA",
     "receive DMA with bursts of 1 or 2 longwords overruns the FIFO: every frame ends with an error"},
    {Fault::auto_poll_missing, "auto-poll-missing", "DMA",
     "no automatic transmit polling: CSR0 bits 19..17 are ignored, only a poll demand or a start finds new frames"},
    {Fault::loopback_unmarked, "loopback-unmarked", "DMA",
     "RDES0 bit 12 (frame looped back internally) is never set: the receive status has no loopback type"},
    {Fault::short_frames_dropped, "short-frames-dropped", "DMA",
     "frames shorter than 14 bytes are dropped by the receiver; in internal loopback they reach it before the padding"},
    {Fault::rx_tail_spoiled, "rx-tail-spoiled", "DMA",
     "the last byte of every received frame reaches memory with a bit flipped, after its check sequence was found good"},
    // ---- address filter ----
    {Fault::bad_frames_bit_reads_zero, "bad-frames-bit-reads-zero", "filter",
     "CSR6 bit 3 (pass bad frames) works but always reads back 0"},
    {Fault::perfect_filter_short_compare, "perfect-filter-short-compare", "filter",
     "perfect filtering compares only the first four bytes of each address"},
    {Fault::perfect_filter_passes_multicast, "perfect-filter-passes-multicast", "filter",
     "perfect filtering lets every group address in (the group bit is not checked)"},
    {Fault::inverse_filter_passes_listed, "inverse-filter-passes-listed", "filter",
     "inverse filtering lets the listed addresses in as well"},
    {Fault::hash_filter_passes_multicast, "hash-filter-passes-multicast", "filter",
     "hash filtering lets every group address in, whatever its hash bit"},
    {Fault::filter_type_ignored, "filter-type-ignored", "filter",
     "the setup frame's filter type is ignored: the filter stays perfect and CSR6 never shows inverse (bit 4) or hash (bit 0)"},
    // ---- general-purpose timer ----
    {Fault::timer_continuous_ignored, "timer-continuous-ignored", "timer",
     "the general-purpose timer runs only once, also in continuous mode"},
    // ---- power management and wake-up ----
    {Fault::tx_in_low_power, "tx-in-low-power", "power management",
     "the transmitter keeps sending in D1, D2 and D3 (a power state decoder stuck at D0)"},
    {Fault::rx_in_low_power, "rx-in-low-power", "power management",
     "the receiver keeps taking frames in D1, D2 and D3 (a power state decoder stuck at D0)"},
    {Fault::stuck_in_low_power, "stuck-in-low-power", "power management",
     "the card stays in a low power state whatever PMCSR says (a stuck power state latch)"},
    {Fault::never_wakes, "never-wakes", "power management",
     "no wake event ever sets PME status (a dead wake-up unit or PME line)"},
    // ---- cable and transceiver ----
    {Fault::cable_loses_frames, "cable-loses-frames", "cable",
     "one frame in four from the cable never arrives (a bad crimp, a noisy run)"},
    {Fault::cable_delays_frames, "cable-delays-frames", "cable",
     "frames from the cable arrive half a second late (an overloaded bridge)"},
    {Fault::cable_duplicates_frames, "cable-duplicates-frames", "cable",
     "every frame from the cable arrives twice (a looped switch)"},
    {Fault::cable_corrupts_frames, "cable-corrupts-frames", "cable",
     "a bit of every frame from the cable is flipped: bad check sequence (interference)"},
    {Fault::cable_truncates_frames, "cable-truncates-frames", "cable",
     "frames from the cable are cut off after 40 bytes (a collision on the far segment)"},
    {Fault::tx_deferred, "tx-deferred", "transceiver", "every transmission had to wait for a busy medium"},
    {Fault::tx_underflow, "tx-underflow", "transceiver",
     "the transmit FIFO runs dry mid-frame (a starved bus master): the frame is cut off, the far end gets a fragment"},
    {Fault::tx_heartbeat_fail, "tx-heartbeat-fail", "transceiver",
     "no collision-detect heartbeat after a transmission (a faulty transceiver)"},
    {Fault::tx_excess_collisions, "tx-excess-collisions", "transceiver",
     "transmissions give up after sixteen collisions (a jammed segment): the frame is never sent"},
    {Fault::tx_late_collision, "tx-late-collision", "transceiver",
     "collisions after the first 64 bytes (a duplex mismatch or an overlong cable): the frame is cut off, the far end gets a fragment"},
    {Fault::tx_no_carrier, "tx-no-carrier", "transceiver",
     "no carrier while transmitting (a dead transmit pair): nothing reaches the far end"},
    {Fault::tx_loss_of_carrier, "tx-loss-of-carrier", "transceiver",
     "the carrier drops during transmissions (a loose connector): the frame is cut off, the far end gets a fragment"},
    {Fault::tx_jabber, "tx-jabber", "transceiver",
     "the jabber timer cuts transmissions off (a transmitter stuck on): the far end gets a fragment"},
    {Fault::tx_collisions, "tx-collisions", "transceiver",
     "three collisions before every transmission gets through (a busy half-duplex segment)"},
    {Fault::tx_corrupts_data, "tx-corrupts-data", "transceiver",
     "a bit of every frame is flipped inside the card before its check sequence is made (a bad transmit FIFO)"},
    {Fault::tx_stalls, "tx-stalls", "transceiver",
     "transmissions never complete: the card keeps the descriptor (a hung transmitter) until the fault is switched off"},
    {Fault::rx_fifo_overflow, "rx-fifo-overflow", "transceiver", "the receive FIFO overflows (a slow bus)"},
    {Fault::rx_dribbling_bit, "rx-dribbling-bit", "transceiver",
     "received frames end in a few extra bits (a marginal far-end transmitter)"},
    {Fault::rx_watchdog, "rx-watchdog", "transceiver",
     "the receive watchdog expires on every frame (a jabbering far end)"},
    {Fault::rx_collision_seen, "rx-collision-seen", "transceiver",
     "collisions while frames come in (a duplex mismatch)"},
    {Fault::rx_too_long, "rx-too-long", "transceiver",
     "received frames are reported longer than 1518 bytes (a jabbering far end)"},
    {Fault::rx_runt, "rx-runt", "transceiver",
     "received frames are reported shorter than 64 bytes (collision fragments)"},
    {Fault::rx_descriptor_error, "rx-descriptor-error", "transceiver",
     "received frames are reported not to fit their descriptors"},
    {Fault::filter_passes_multicast, "filter-passes-multicast", "transceiver",
     "the address filter lets every group-address frame in (a stuck filter bit)"},
}};

// Every Fault has its entry, where the enum puts it, and so a name to be switched by;
// no name is given twice.
constexpr bool in_order() {
    // An initializer list with too few entries still compiles, because the array fills the rest
    // with zeroed ones: fault value 0 and a null name. This loop is what catches them.
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
        // The position test has to come before the names are compared. A zeroed entry at the end
        // has fault value 0, which differs from its index, so the function returns false here and
        // no string_view is built from its null name. Example: with the entries of dead_card
        // (value 8) and normal_interrupt_needs_summary (value 9) swapped, i = 8 finds value 9 and
        // the check fails.
        if (CATALOGUE[i].fault != static_cast<Fault>(i)) return false;
        // Looking only at earlier entries compares each pair of names once. The string_view makes
        // it a comparison of text; two bare const char pointers would be compared by address.
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(CATALOGUE[i].name) == CATALOGUE[j].name) return false;
    }
    return true;
}
// The build stops here when the table and the enum disagree, so nothing is checked at run time. A
// Fault inserted into the enum without its entry shifts the later values and is caught. One added
// after filter_passes_multicast is not, since FAULT_COUNT is computed from that enumerator: it
// would stay the same, and the new value would lie outside both this table and the bits of
// FaultSet. New faults therefore go before it.
static_assert(in_order(), "the catalogue lists every Fault once, in the enum's order, under names of their own");

}  // namespace

// The span views the static table itself, so it stays valid for the whole run, and indexing it
// with a Fault's numeric value gives that fault's entry.
std::span<const FaultInfo, FAULT_COUNT> fault_catalogue() { return CATALOGUE; }

// A linear search for the exact text, case and hyphens included: "dead-card" finds entry 8, while
// "dead_card" or an empty name finds nothing. The pointer leads into the static table, so the
// caller neither frees it nor has to worry about its lifetime, but must test it for null.
const FaultInfo* find_fault(std::string_view name) {
    // The loop variable has to stay a reference: its address is returned, and the address of a
    // copy would dangle once the loop is left.
    for (const FaultInfo& f : CATALOGUE)
        if (name == f.name) return &f;
    return nullptr;
}

// The result says whether the name is known, not whether anything changed: switching on a fault
// that is already on also returns true. The inner call takes the Fault overload, because a scoped
// enum does not convert to a string_view, so the function does not call itself.
bool Faults::set(std::string_view name, bool on) {
    const FaultInfo* f = find_fault(name);
    if (f == nullptr) return false;
    set(f->fault, on);
    return true;
}

// Takes a command already split into words and answers with text that begins with "ok" or
// "error:". The word count must match exactly, so an extra word leads to the usage message. Only
// the "fault" form can change state.
std::string Faults::command(const std::vector<std::string>& words) {
    // The size is tested first, so an empty command never reads words[0]; it fails both tests and
    // gets the usage answer.
    if (words.size() == 1 && words[0] == "faults") {
        std::string answer = "ok";
        for (const FaultInfo& f : fault_catalogue()) {
            // Each entry brings its own leading newline, so the answer ends without one. The
            // explicit std::string is needed because "\n" plus another literal would be an
            // addition of two pointers. "on" is padded to the four characters of "off " so that
            // the names line up, as in "off dead-card (status): ...".
            answer += std::string("\n") + (on(f.fault) ? "on  " : "off ") + f.name + " (" + f.piece +
                      "): " + f.what;
        }
        return answer;
    }
    // The third word is checked here because the next step only asks whether it equals "on";
    // without this test a typing error such as "onn" would silently switch the fault off.
    if (words.size() == 3 && words[0] == "fault" && (words[2] == "on" || words[2] == "off")) {
        // The condition itself does the switching. For "fault dead-card on" the name leads to
        // entry 8, bit 8 is set and the answer is "ok fault dead-card on"; an unknown name leaves
        // the set as it was and is quoted back in the error.
        if (!set(words[1], words[2] == "on"))
            return "error: no fault " + words[1] + " (\"faults\" lists them)";
        return "ok fault " + words[1] + " " + words[2];
    }
    // Everything else ends here: no words, an unknown first word, a wrong number of words, or a
    // state other than "on" or "off".
    return "error: usage: fault NAME on|off, or faults";
}

}  // namespace sim
