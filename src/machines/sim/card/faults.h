// Faults on demand: switches that make one piece of a simulated card behave like a
// real defective part, so that every failure the program reports can be shown.
// Each fault is named for what a technician would call the defect; the catalogue
// says which real defect it stands for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct FaultInfo {
    const char* name;   // as in the machine file and the control command
    const char* piece;  // the part of the card it breaks
    const char* what;   // the real defect it stands for
};

// Every fault a card knows.
const std::vector<FaultInfo>& fault_catalogue();
const FaultInfo* find_fault(std::string_view name);

// The faults switched on for one card. Checking a fault neither allocates nor locks,
// so the model may ask on any path.
class Faults {
public:
    bool on(std::string_view name) const {
        for (const FaultInfo* f : active_)
            if (name == f->name) return true;
        return false;
    }
    bool any() const { return !active_.empty(); }
    // Returns false (and changes nothing) for a name the catalogue does not know.
    bool set(std::string_view name, bool on);
    std::vector<std::string> names() const;

    // The control command: "fault NAME on|off" and "faults".
    std::string command(const std::vector<std::string>& words);

private:
    std::vector<const FaultInfo*> active_;
};

}  // namespace sim
