#include "machines/sim/card/faults.h"

#include <algorithm>

namespace sim {

const std::vector<FaultInfo>& fault_catalogue() {
    // One section per piece of the card, in the order of the model's files.
    static const std::vector<FaultInfo> catalogue = {
        // ---- serial EEPROM chip ----
        // ---- status and interrupt line ----
        // ---- transmit and receive DMA ----
        // ---- address filter ----
        // ---- general-purpose timer ----
        // ---- power management and wake-up ----
        // ---- cable and transceiver ----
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
