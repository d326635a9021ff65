#include "machines/sim/card/faults.h"

#include <algorithm>

namespace sim {

const std::vector<FaultInfo>& fault_catalogue() {
    // One section per piece of the card, in the order of the model's files.
    static const std::vector<FaultInfo> catalogue = {
        // ---- serial EEPROM chip ----
        {"eeprom-write-protect", "serial EEPROM chip",
         "write-protect pin held active: writes are ignored and the chip answers ready at once"},
        {"eeprom-never-ready", "serial EEPROM chip",
         "write cycle never ends: after a write the chip stays busy and takes no command"},
        {"eeprom-bad-word", "serial EEPROM chip",
         "worn cells in word 10 (bytes 14h-15h): a write there never becomes ready and is lost"},
        {"eeprom-worn-out", "serial EEPROM chip",
         "cells at the end of their write endurance: each word takes one more write, then keeps what it "
         "holds though the chip answers ready"},
        {"eeprom-data-out-low", "serial EEPROM chip",
         "chip missing, data-out line pulled low: every bit reads 0 and a write never shows ready"},
        {"eeprom-data-out-high", "serial EEPROM chip",
         "chip missing, data-out line pulled high: every bit reads 1 and a write shows ready at once"},
        {"eeprom-data-bit-stuck", "serial EEPROM chip",
         "output stage defect: data bit 0 of every word reads 1"},
        // ---- status and interrupt line ----
        {"dead-card", "status", "the controller does not answer: every register reads FFFFFFFFh, nothing completes"},
        {"normal-interrupt-needs-summary", "status",
         "transmit and receive interrupts request the line only while the normal summary is enabled too (a mask-logic defect)"},
        {"interrupt-mask-ignored", "status", "every status bit requests the interrupt whatever CSR7 holds (a broken mask)"},
        {"reset-keeps-status", "status", "the software reset leaves the status bits latched (a stuck reset line to the status register)"},
        {"stopped-never-reported", "status",
         "the receive and transmit processes never report stopped: CSR5 bits 1 and 8 are not wired"},
        // ---- transmit and receive DMA ----
        {"poll-no-unavailable", "DMA",
         "a poll demand that finds nothing handed over does not report transmit buffer unavailable"},
        {"list-base-low-bits-lost", "DMA", "the list base registers CSR3 and CSR4 drop bits 1..0 (open register bits)"},
        {"tx-middle-segment-skipped", "DMA", "the buffer of a middle descriptor never reaches the frame (a chaining defect)"},
        {"dma-short-burst-error", "DMA",
         "receive DMA with bursts of 1 or 2 longwords overruns the FIFO: every frame ends with an error"},
        {"auto-poll-missing", "DMA",
         "no automatic transmit polling: CSR0 bits 19..17 are ignored, only a poll demand or a start finds new frames"},
        {"loopback-unmarked", "DMA",
         "RDES0 bit 12 (frame looped back internally) is never set: the receive status has no loopback type"},
        {"short-frames-dropped", "DMA",
         "frames shorter than 14 bytes are dropped by the receiver; in internal loopback they reach it before the padding"},
        {"rx-tail-spoiled", "DMA",
         "the last byte of every received frame reaches memory with a bit flipped, after its check sequence was found good"},
        // ---- address filter ----
        {"bad-frames-bit-reads-zero", "filter", "CSR6 bit 3 (pass bad frames) works but always reads back 0"},
        {"perfect-filter-short-compare", "filter", "perfect filtering compares only the first four bytes of each address"},
        {"perfect-filter-passes-multicast", "filter", "perfect filtering lets every group address in (the group bit is not checked)"},
        {"inverse-filter-passes-listed", "filter", "inverse filtering lets the listed addresses in as well"},
        {"hash-filter-passes-multicast", "filter", "hash filtering lets every group address in, whatever its hash bit"},
        {"filter-type-ignored", "filter",
         "the setup frame's filter type is ignored: the filter stays perfect and CSR6 never shows inverse (bit 4) or hash (bit 0)"},
        // ---- general-purpose timer ----
        {"timer-continuous-ignored", "timer", "the general-purpose timer runs only once, also in continuous mode"},
        // ---- power management and wake-up ----
        {"tx-in-low-power", "power management", "the transmitter keeps sending in D1, D2 and D3 (a power state decoder stuck at D0)"},
        {"rx-in-low-power", "power management", "the receiver keeps taking frames in D1, D2 and D3 (a power state decoder stuck at D0)"},
        {"stuck-in-low-power", "power management", "the card stays in a low power state whatever PMCSR says (a stuck power state latch)"},
        {"never-wakes", "power management", "no wake event ever sets PME status (a dead wake-up unit or PME line)"},
        // ---- cable and transceiver ----
        {"cable-loses-frames", "cable", "one frame in four from the cable never arrives (a bad crimp, a noisy run)"},
        {"cable-delays-frames", "cable", "frames from the cable arrive half a second late (an overloaded bridge)"},
        {"cable-duplicates-frames", "cable", "every frame from the cable arrives twice (a looped switch)"},
        {"cable-corrupts-frames", "cable", "a bit of every frame from the cable is flipped: bad check sequence (interference)"},
        {"cable-truncates-frames", "cable", "frames from the cable are cut off after 40 bytes (a collision on the far segment)"},
        {"tx-deferred", "transceiver", "every transmission had to wait for a busy medium"},
        {"tx-underflow", "transceiver", "the transmit FIFO runs dry mid-frame (a starved bus master): the frame is cut off, the far end gets a fragment"},
        {"tx-heartbeat-fail", "transceiver", "no collision-detect heartbeat after a transmission (a faulty transceiver)"},
        {"tx-excess-collisions", "transceiver", "transmissions give up after sixteen collisions (a jammed segment): the frame is never sent"},
        {"tx-late-collision", "transceiver", "collisions after the first 64 bytes (a duplex mismatch or an overlong cable): the frame is cut off, the far end gets a fragment"},
        {"tx-no-carrier", "transceiver", "no carrier while transmitting (a dead transmit pair): nothing reaches the far end"},
        {"tx-loss-of-carrier", "transceiver", "the carrier drops during transmissions (a loose connector): the frame is cut off, the far end gets a fragment"},
        {"tx-jabber", "transceiver", "the jabber timer cuts transmissions off (a transmitter stuck on): the far end gets a fragment"},
        {"tx-collisions", "transceiver", "three collisions before every transmission gets through (a busy half-duplex segment)"},
        {"tx-corrupts-data", "transceiver", "a bit of every frame is flipped inside the card before its check sequence is made (a bad transmit FIFO)"},
        {"tx-stalls", "transceiver", "transmissions never complete: the card keeps the descriptor (a hung transmitter) until the fault is switched off"},
        {"rx-fifo-overflow", "transceiver", "the receive FIFO overflows (a slow bus)"},
        {"rx-dribbling-bit", "transceiver", "received frames end in a few extra bits (a marginal far-end transmitter)"},
        {"rx-watchdog", "transceiver", "the receive watchdog expires on every frame (a jabbering far end)"},
        {"rx-collision-seen", "transceiver", "collisions while frames come in (a duplex mismatch)"},
        {"rx-too-long", "transceiver", "received frames are reported longer than 1518 bytes (a jabbering far end)"},
        {"rx-runt", "transceiver", "received frames are reported shorter than 64 bytes (collision fragments)"},
        {"rx-descriptor-error", "transceiver", "received frames are reported not to fit their descriptors"},
        {"filter-passes-multicast", "transceiver", "the address filter lets every group-address frame in (a stuck filter bit)"},
    };
    return catalogue;
}

const FaultInfo* find_fault(std::string_view name) {
    for (const FaultInfo& f : fault_catalogue())
        if (name == f.name) return &f;
    return nullptr;
}

bool Faults::set(std::string_view name, bool on) {
    const FaultInfo* f = find_fault(name);
    if (f == nullptr) return false;
    auto it = std::find(active_.begin(), active_.end(), f);
    if (on && it == active_.end()) active_.push_back(f);
    if (!on && it != active_.end()) active_.erase(it);
    return true;
}

std::vector<std::string> Faults::names() const {
    std::vector<std::string> out;
    for (const FaultInfo* f : active_) out.emplace_back(f->name);
    return out;
}

std::string Faults::command(const std::vector<std::string>& words) {
    if (words.size() == 1 && words[0] == "faults") {
        std::string answer = "ok";
        for (const FaultInfo& f : fault_catalogue()) {
            answer += std::string("\n") + (on(f.name) ? "on  " : "off ") + f.name + " (" + f.piece +
                      "): " + f.what;
        }
        return answer;
    }
    if (words.size() == 3 && words[0] == "fault" && (words[2] == "on" || words[2] == "off")) {
        if (!set(words[1], words[2] == "on"))
            return "error: no fault " + words[1] + " (\"faults\" lists them)";
        return "ok fault " + words[1] + " " + words[2];
    }
    return "error: usage: fault NAME on|off, or faults";
}

}  // namespace sim
