// fault_check: what the simulated card's fault checks cost on its busiest path, the
// register read. CSR3 and CSR6 are read in a loop through the PC's ports, as the
// program reads them (each read asks the card for two or three faults), once on a
// healthy card and once with every cable and transceiver fault switched on: faults
// that change nothing on this path, so any difference is the price of asking. The
// bound: with the faults on, a read takes at most 1.05 times the healthy card's.
//   fault_check [READS]      (default 2,000,000 per round, best of 9 rounds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "machines/sim/sim_pc.h"

namespace {

constexpr double BOUND = 1.05;
constexpr int ROUNDS = 9;
constexpr uint16_t CONFIG_ADDRESS = 0x0CF8;
constexpr uint16_t CONFIG_DATA = 0x0CFC;
constexpr uint16_t CSR3 = 3 * 8, CSR6 = 6 * 8;

// The names of the faults the card lists for these pieces, from its own "faults" answer.
std::vector<std::string> faults_of(sim::SimPc& pc, const std::vector<std::string>& pieces) {
    std::vector<std::string> names;
    std::istringstream in(pc.control("card 0 faults"));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t open = line.find(" (");
        std::size_t close = line.find("): ");
        if (line.size() < 4 || open == std::string::npos || close == std::string::npos || close < open) continue;
        std::string piece = line.substr(open + 2, close - open - 2);
        if (std::find(pieces.begin(), pieces.end(), piece) != pieces.end())
            names.push_back(line.substr(4, open - 4));
    }
    return names;
}

// Nanoseconds a read over one round.
double read_ns(sim::SimPc& pc, uint16_t io, long reads) {
    uint32_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < reads; i += 2) {
        sink ^= pc.port_read(static_cast<uint16_t>(io + CSR3), 4);
        sink ^= pc.port_read(static_cast<uint16_t>(io + CSR6), 4);
    }
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
    if (sink == 0x12345678u) std::printf(" ");  // keeps the reads from being optimised away
    return took.count() / static_cast<double>(reads);
}

struct Card {
    sim::SimPc pc;
    uint16_t io = 0;
    Card() : pc(machine()) {
        pc.use_manual_clock();
        sim::CardConfig c;
        uint32_t where = static_cast<uint32_t>(c.bus << 16 | c.device << 11 | c.function << 8);
        pc.port_write(CONFIG_ADDRESS, 0x80000000u | where | 0x10, 4);
        io = static_cast<uint16_t>(pc.port_read(CONFIG_DATA, 4) & 0xFFFC);
    }
    static sim::MachineConfig machine() {
        sim::MachineConfig m;
        m.cards.emplace_back();
        return m;
    }
};

}  // namespace

int main(int argc, char** argv) {
    long reads = argc > 1 ? std::atol(argv[1]) : 2'000'000;
    if (reads < 2) reads = 2;

    Card healthy;
    Card faulty;
    std::vector<std::string> on = faults_of(faulty.pc, {"cable", "transceiver"});
    for (const std::string& name : on) {
        std::string answer = faulty.pc.control("card 0 fault " + name + " on");
        if (answer.rfind("ok", 0) != 0) {
            std::fprintf(stderr, "fault_check: %s\n", answer.c_str());
            return 1;
        }
    }
    if (on.empty()) {
        std::fprintf(stderr, "fault_check: the card lists no cable or transceiver faults\n");
        return 1;
    }

    // Rounds alternated, so that a slower stretch of the machine falls on both; the best
    // of each is the one least disturbed by the rest of the machine.
    double healthy_ns = 1e300, faulty_ns = 1e300;
    for (int r = 0; r < ROUNDS; ++r) {
        healthy_ns = std::min(healthy_ns, read_ns(healthy.pc, healthy.io, reads));
        faulty_ns = std::min(faulty_ns, read_ns(faulty.pc, faulty.io, reads));
    }

    double ratio = faulty_ns / healthy_ns;
    std::printf("fault_check: a CSR read with faults on against a healthy card's (ratio to bound; 1.00 is the bound)\n");
    std::printf("  healthy card:           %7.1f ns a read\n", healthy_ns);
    std::printf("  %2zu faults on:           %7.1f ns a read, %+6.1f ns\n", on.size(), faulty_ns,
                faulty_ns - healthy_ns);
    std::printf("  faulty / healthy:       %7.3f   ratio %.2f (bound %.2f)\n", ratio, ratio / BOUND, BOUND);
    return 0;
}
