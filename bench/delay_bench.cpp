// Measures the calibrated delay against the monotonic clock: the median length of
// delay_ms (10), (100) and (1000) over several runs, and its deviation from nominal;
// then delay_ms (10) with the passes five times shorter and five times longer than the
// calibration made them (a calibration on a busier or a quieter processor).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/hw/timer_tick.h"
#include "machines/sim/sim_pc.h"
#include "platform/hosted/hosted.h"
#include "support/bench_support.h"

using bench::now_ms;

int main() {
    sim::SimPc pc(sim::builtin_machine());
    bench::start_machine(pc);

    double t0 = now_ms();
    calibrate_delay();
    std::printf("calibration: %.1f ms, loops_per_ms = %u (cap %u per tick)\n", now_ms() - t0,
                loops_per_ms.load(), LOOPS_PER_MS_CAP);
    std::printf("%8s %5s %12s %12s %12s %9s\n", "delay", "runs", "median ms", "min ms", "max ms", "median %");
    int worst = 0;
    for (uint32_t n : {10u, 100u, 1000u}) {
        int runs = n == 1000 ? 7 : 21;
        std::vector<double> lengths;
        for (int i = 0; i < runs; ++i) {
            double start = now_ms();
            delay_ms(n);
            lengths.push_back(now_ms() - start);
        }
        std::sort(lengths.begin(), lengths.end());
        double median = lengths[lengths.size() / 2];
        double off = (median - n) * 100.0 / n;
        std::printf("%8u %5d %12.2f %12.2f %12.2f %+8.1f%%\n", n, runs, median, lengths.front(),
                    lengths.back(), off);
        if (off > 10.0 || off < -10.0) worst = 1;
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
        std::sort(lengths.begin(), lengths.end());
        double median = lengths[lengths.size() / 2];
        double off = (median - 10) * 10.0;
        std::printf("%8s %5d %12.2f %12.2f %12.2f %+8.1f%%  (passes %s)\n", "10", 21, median, lengths.front(),
                    lengths.back(), off, scaled < calibrated ? "a fifth as long" : "five times as long");
        if (off > 10.0 || off < -10.0) worst = 1;
    }
    loops_per_ms.store(calibrated);
    std::printf(worst ? "outside +-10 %% of nominal\n" : "all medians within +-10 %% of nominal\n");
    hosted::tick_stop();
    pc.stop();
    return 0;
}
