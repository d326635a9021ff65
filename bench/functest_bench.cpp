// The function test's speed: the run time of all fourteen tests on a healthy card
// against the sum of the delays they (and the interrupt handler) ask for, target
// 1.02, with the time beyond split per test into delays that overran and work
// between delays, and the time the system kept the program's thread off the
// processor; the simulated PC's interrupt latency from the request to the handler's
// entry; and a soak, every core of the machine kept busy by a load generator, that
// counts any FAIL of a healthy card.
//   functest_bench [RUNS] [--load]      (default 5 runs, no load)
// The card is the built-in machine's, or the first of the machine file that
// ZNTEST_MACHINE names.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/adapter/adapter_discovery.h"
#include "base/adapter/controller_init.h"
#include "base/hw/adapter_irq.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/model/run_state.h"
#include "base/ui/screen.h"
#include "functest/function_test.h"
#include "machines/sim/sim_pc.h"
#include "platform/hosted/hosted.h"
#include "support/bench_support.h"

namespace {

constexpr double TIME_BOUND = 1.02;

std::vector<uint64_t> g_latency_ns;
uint64_t g_handler_left_ns = 0;  // when the last handler returned
int g_held_requests = 0;         // requests made while the handler ran with interrupts off

// A request made while the previous handler still ran waits for it by design (the
// handler keeps interrupts disabled for its 2 ms): it is counted apart, not as latency.
void timed_isr() {
    uint64_t requested = hosted::interrupt_request_ns();
    uint64_t now = monotonic_ns();
    if (requested != 0 && now >= requested) {
        if (requested < g_handler_left_ns) ++g_held_requests;
        else if (g_latency_ns.size() < g_latency_ns.capacity()) g_latency_ns.push_back(now - requested);
    }
    adapter_isr();
    g_handler_left_ns = monotonic_ns();
}

// Nanoseconds this thread has waited on a run queue for a processor: time the
// system, not the program, has taken (0 where the kernel keeps no such count).
uint64_t queue_wait_ns() {
    unsigned long long ran = 0, waited = 0;
    FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (f == nullptr) return 0;
    int got = std::fscanf(f, "%llu %llu", &ran, &waited);
    std::fclose(f);
    return got == 2 ? waited : 0;
}

TestResult loopback() { return test_internal_loopback(0x400); }
TestResult (*const ROUTINES[])() = {loopback,          test_isr,          test_csr0,          test_csr3_csr4,
                                    test_csr5,         test_csr6,         test_csr7,          test_csr11,
                                    test_eeprom,       test_perfect_filter, test_inverse_filter, test_hash_filter,
                                    test_multi_packet, test_burst_length};
const char* const ROUTINE_NAMES[] = {"loopback", "isr",     "csr0",    "csr3_csr4", "csr5",         "csr6",
                                     "csr7",     "csr11",   "eeprom",  "perfect",   "inverse",      "hash",
                                     "multi_packet", "burst_length"};
static_assert(std::size(ROUTINE_NAMES) == std::size(ROUTINES));
// Summed over the runs, per test: the delays' clock time beyond what they prescribe,
// and the time spent outside any delay.
double g_overrun_ms[std::size(ROUTINES)] = {};
double g_outside_ms[std::size(ROUTINES)] = {};

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    bool load = argc > 2 && std::strcmp(argv[2], "--load") == 0;
    if (runs < 1) runs = 1;

    std::string error;
    std::unique_ptr<sim::SimPc> machine = sim::machine_from_environment(error);
    if (!machine) {
        std::fprintf(stderr, "functest_bench: %s\n", error.c_str());
        return 2;
    }
    sim::SimPc& pc = *machine;
    bench::start_machine(pc);
    calibrate_delay();
    video_base = video_memory(0xB800);
    init_enabled = INIT_ENABLED_MAGIC;
    desc_mode = DES_MODE_CHAIN;
    if (find_adapter() == 0) return 1;
    rings_alloc(DES_MODE_CHAIN);
    adapter_setup(DES_MODE_CHAIN);
    if (adapter.is_532_class) {  // as the runner sets it up
        adapter.csr14_value = 0xFFFFFF7F;
        csr_write(CSR14, 0xFFFFFF7F);
    }
    adapter.op_mode &= ~0x00200000u;
    adapter_init();
    build_test_hash_table();
    g_latency_ns.reserve(1u << 20);
    hook_adapter_irq(irq_line(), timed_isr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> load_threads;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (load)
        for (unsigned i = 0; i < cores; ++i)
            load_threads.emplace_back([&stop] {
                volatile uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed)) x = x + 1;
            });

    int failed_runs = 0;
    double worst_ratio = 0, sum_ratio = 0, worst_net = 0, sum_net = 0, sum_wait_ms = 0;
    for (int run = 0; run < runs; ++run) {
        uint64_t delays_before = delayed_ms.load();
        uint64_t wait0 = queue_wait_ns();
        uint64_t t0 = monotonic_ns();
        int fails = 0;
        std::string failed;
        for (std::size_t i = 0; i < std::size(ROUTINES); ++i) {
            uint64_t routine_delays = delayed_ms.load();
            uint64_t routine_delay_ns = delay_clock_ns();
            uint64_t routine_t0 = monotonic_ns();
            if (ROUTINES[i]() != TEST_PASS) {
                ++fails;
                failed += std::string(" ") + ROUTINE_NAMES[i];
            }
            double in_delays = static_cast<double>(delay_clock_ns() - routine_delay_ns) / 1e6;
            g_overrun_ms[i] += in_delays - static_cast<double>(delayed_ms.load() - routine_delays);
            g_outside_ms[i] += static_cast<double>(monotonic_ns() - routine_t0) / 1e6 - in_delays;
        }
        double ms = static_cast<double>(monotonic_ns() - t0) / 1e6;
        double prescribed = static_cast<double>(delayed_ms.load() - delays_before);
        double ratio = ms / prescribed;
        worst_ratio = std::max(worst_ratio, ratio);
        sum_ratio += ratio;
        double wait_ms = static_cast<double>(queue_wait_ns() - wait0) / 1e6;
        double net = (ms - wait_ms) / prescribed;
        worst_net = std::max(worst_net, net);
        sum_net += net;
        sum_wait_ms += wait_ms;
        if (fails != 0) {
            ++failed_runs;
            std::printf("run %d: %d tests FAILED:%s\n", run, fails, failed.c_str());
            std::fflush(stdout);
        }
        if ((run + 1) % 50 == 0 && run + 1 < runs) {
            std::printf("%d runs done, %d with a FAIL\n", run + 1, failed_runs);
            std::fflush(stdout);
        }
    }
    stop.store(true);
    for (std::thread& t : load_threads) t.join();
    csr_write(CSR7, 0);
    csr_write(CSR5, 0xFFFFFFFFu);
    unhook_adapter_irq();

    std::printf("%d runs of the fourteen tests%s, rev %02Xh card\n", runs,
                load ? (" with " + std::to_string(cores) + " busy threads").c_str() : "", revision_id());
    std::printf("run time / prescribed delays: mean %.4f, worst %.4f, target %.2f: worst ratio %.4f  %s\n",
                sum_ratio / runs, worst_ratio, TIME_BOUND, worst_ratio / TIME_BOUND,
                worst_ratio <= TIME_BOUND ? "met" : "not met");
    // A wait that fell inside a delay cost nothing, so this ratio is a lower bound.
    std::printf("the program's thread waited for a processor %.1f ms per run; run time less that wait / "
                "prescribed delays: mean %.3f, worst %.3f\n", sum_wait_ms / runs, sum_net / runs, worst_net);
    std::sort(g_latency_ns.begin(), g_latency_ns.end());
    if (!g_latency_ns.empty())
        std::printf("interrupt latency, request to handler: %zu interrupts, median %.1f us, worst %.1f us"
                    " (%d more requested while the handler ran)\n",
                    g_latency_ns.size(), g_latency_ns[g_latency_ns.size() / 2] / 1e3, g_latency_ns.back() / 1e3,
                    g_held_requests);
    std::printf("time beyond the prescribed delays per run, by test (delays overran + outside delays):\n");
    for (std::size_t i = 0; i < std::size(ROUTINES); ++i)
        std::printf("  %-13s %6.2f ms + %6.2f ms\n", ROUTINE_NAMES[i], g_overrun_ms[i] / runs, g_outside_ms[i] / runs);
    std::printf("runs with a FAIL on a healthy card: %d of %d\n", failed_runs, runs);
    hosted::tick_stop();
    pc.stop();
    return failed_runs == 0 ? 0 : 1;
}
