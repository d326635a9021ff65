// Measures the calibrated delay against the monotonic clock: the median length of
// delay_ms (10), (100) and (1000) over several runs, and its deviation from nominal;
// then delay_ms (10) with the passes five times shorter and five times longer than the
// calibration made them (a calibration on a busier or a quieter processor). The target:
// the median within 1 % of nominal, and no delay shorter than nominal; each figure is
// shown as a ratio to the 1 % (1.000 is the bound) beside the shortest run.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/hw/timer_tick.h"
#include "machines/sim/sim_pc.h"
#include "platform/hosted/hosted.h"
#include "support/bench_support.h"

using bench::now_ms;

namespace {

constexpr double TARGET_PERCENT = 1.0;

// One row of the table; false when the target is not met.
bool report(const char* delay, uint32_t n, std::vector<double> lengths, const char* note) {
    std::sort(lengths.begin(), lengths.end());
    double median = lengths[lengths.size() / 2];
    double off = (median - n) * 100.0 / n;
    double shortest = (lengths.front() - n) * 100.0 / n;
    bool met = off <= TARGET_PERCENT && off >= -TARGET_PERCENT && lengths.front() >= n;
    std::printf("%8s %5zu %12.3f %12.3f %12.3f %+9.3f%% %7.3f %+9.3f%%  %-7s %s\n", delay, lengths.size(), median,
                lengths.front(), lengths.back(), off, (off < 0 ? -off : off) / TARGET_PERCENT, shortest,
                met ? "met" : "not met", note);
    return met;
}

}  // namespace

int main() {
    sim::SimPc pc(sim::builtin_machine());
    bench::start_machine(pc);

    double t0 = now_ms();
    calibrate_delay();
    std::printf("calibration: %.1f ms, loops_per_ms = %u (cap %u per tick)\n", now_ms() - t0,
                loops_per_ms.load(), LOOPS_PER_MS_CAP);
    std::printf("%8s %5s %12s %12s %12s %10s %7s %10s\n", "delay", "runs", "median ms", "min ms", "max ms", "median",
                "ratio", "shortest");
    bool met = true;
    for (uint32_t n : {10u, 100u, 1000u}) {
        int runs = n == 1000 ? 7 : 21;
        std::vector<double> lengths;
        for (int i = 0; i < runs; ++i) {
            double start = now_ms();
            delay_ms(n);
            lengths.push_back(now_ms() - start);
        }
        met = report(std::to_string(n).c_str(), n, lengths, "") && met;
    }
    uint32_t calibrated = loops_per_ms.load();
    for (uint32_t scaled : {calibrated / 5, calibrated * 5}) {
        loops_per_ms.store(scaled);
        std::vector<double> lengths;
        for (int i = 0; i < 21; ++i) {
            double start = now_ms();
            delay_ms(10);
            lengths.push_back(now_ms() - start);
        }
        met = report("10", 10, lengths, scaled < calibrated ? "(passes a fifth as long)" : "(passes five times as long)") && met;
    }
    loops_per_ms.store(calibrated);
    std::printf(met ? "target met: every median within +-1 %% of nominal, no delay short\n"
                    : "target not met: a median beyond +-1 %% of nominal, or a delay short\n");
    hosted::tick_stop();
    pc.stop();
    return 0;
}
