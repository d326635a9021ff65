// One unattended EEPROM run, timed: the whole binary from outside, and its phases in
// this process (start-up, file replace, programming, verify) on the same simulated
// card, against the floor the chip sets: its write cycle for every word written. Then
// the programming of chips as slow as data sheets allow, and of one that never ends a
// write cycle, against their floors.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/adapter/adapter_discovery.h"
#include "base/adapter/controller_init.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/model/run_state.h"
#include "core/eeprom_auto_program.h"
#include "eeprom/image_file.h"
#include "machines/machine.h"
#include "machines/sim/sim_pc.h"
#include "platform/hosted/hosted.h"
#include "support/bench_support.h"
#include "temp_dir.h"

namespace {

using bench::now_ms;

constexpr int RUNS = 7;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The words a run writes: the whole image, then the checksum word(s).
int words_written() { return eeprom_size / 2 + ((adapter.is_532_class && eeprom_size == 256) ? 2 : 1); }

// Start-up on the current machine, as the program makes it.
void program_start() {
    desc_mode = DES_MODE_CHAIN;
    find_adapter();
    rings_alloc(desc_mode);
    adapter_setup(desc_mode);
}

// Every word of the card's own image written back, then the checksums; the words whose
// write did not complete.
int program_card() {
    int failed = 0;
    for (uint16_t w = 0; w < eeprom_size / 2; ++w)
        failed += eeprom_write_word(w, static_cast<uint16_t>(eeprom_image[2 * w + 1] << 8 | eeprom_image[2 * w]));
    return failed + eeprom_write_checksums();
}

struct ChipRun {
    double ms;
    int failed;
    int words;
};

// One programming on a card of its own whose chip takes `write_ns` a cycle, or never
// ends one.
ChipRun program_other_chip(uint64_t write_ns, bool never_ready) {
    sim::MachineConfig m = sim::builtin_machine();
    m.cards[0].eeprom_write_ns = write_ns;
    if (never_ready) m.cards[0].faults.set(sim::Fault::eeprom_never_ready);
    sim::SimPc pc(m);
    pc.on_interrupt_request = [] { hosted::request_interrupt(); };
    pc.start();
    Machine* before = current_machine();
    set_current_machine(&pc);
    program_start();
    double t = now_ms();
    int failed = program_card();
    ChipRun r{now_ms() - t, failed, words_written()};
    rings_free();
    set_current_machine(before);
    pc.stop();
    return r;
}

// The binary, as a production script starts it; -1 when it did not end with status 0.
double binary_run_ms(const std::string& dir) {
    double start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout)) _exit(126);
        unsetenv("ZNTEST_MACHINE");
        execl(ZNTEST_BINARY, ZNTEST_BINARY, "eep", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    double ms = now_ms() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main() {
    TempDir dir("zntest-eep-bench");
    if (!dir.made()) return 1;
    std::filesystem::current_path(dir.path());

    sim::SimPc pc(sim::builtin_machine());
    bench::start_machine(pc);

    std::vector<double> startup, replace, programming, verify, whole, binary;
    const uint64_t cycle_ns = sim::builtin_machine().cards[0].eeprom_write_ns;
    int words = 0;
    bool ok = true;
    for (int run = 0; run < RUNS; ++run) {
        double t = now_ms();
        calibrate_delay();
        program_start();
        startup.push_back(now_ms() - t);
        words = words_written();
        if (run == 0) {
            std::string problem;
            uint8_t first[256];
            std::memcpy(first, eeprom_image, eeprom_size);
            ok = ok && replace_image_file(IMAGE_FILE_NAME, first, eeprom_size, true, problem);
        }

        // The run's own steps, one at a time.
        uint8_t file[256], next[256];
        ImageProblem problem;
        std::string why;
        t = now_ms();
        ImageFileLock lock;
        ok = ok && lock.acquire(LockWait{}, why) == LockResult::taken;
        ok = ok && read_image_file(IMAGE_FILE_NAME, eeprom_size, file, problem) == ImageRead::ok;
        std::memcpy(next, file, eeprom_size);
        advance_network_id(next);
        ok = ok && replace_image_file(IMAGE_FILE_NAME, next, eeprom_size, true, why);
        lock.release();
        replace.push_back(now_ms() - t);

        t = now_ms();
        std::memcpy(eeprom_image, file, eeprom_size);
        int failed = program_card();
        programming.push_back(now_ms() - t);
        ok = ok && failed == 0;

        t = now_ms();
        uint8_t written[256];
        std::memcpy(written, eeprom_image, sizeof written);
        eeprom_read_all();
        ok = ok && std::memcmp(written, eeprom_image, 126) == 0;
        verify.push_back(now_ms() - t);

        // The whole run as the program makes it, file and all.
        t = now_ms();
        ok = ok && eeprom_auto_program() == EEP_PROGRAMMED;
        whole.push_back(now_ms() - t);
        rings_free();

        double b = binary_run_ms(dir.path());
        ok = ok && b >= 0;
        binary.push_back(b);
    }

    const double floor_ms = static_cast<double>(cycle_ns) / 1e6 * words;
    std::printf("eep run on the built-in card: %d-byte EEPROM, %d words written, floor %.1f ms "
                "(%.1f ms write cycle x %d words); medians of %d runs\n",
                eeprom_size, words, floor_ms, static_cast<double>(cycle_ns) / 1e6, words, RUNS);
    std::printf("%-34s %10s %12s\n", "phase", "ms", "x floor");
    auto line = [&](const char* name, const std::vector<double>& v) {
        std::printf("%-34s %10.1f %12.2f\n", name, median(v), median(v) / floor_ms);
    };
    line("start-up (select, calibrate, setup)", startup);
    line("file replace (lock, read, rename)", replace);
    line("programming", programming);
    line("verify (read back)", verify);
    line("whole run in process", whole);
    line("whole binary, wall", binary);
    std::printf("(the simulated chip ends a write cycle after %.1f ms of the bus's time, however often it is "
                "polled: no run can be faster than the floor)\n",
                static_cast<double>(cycle_ns) / 1e6);

    // Chips as slow as data sheets allow must program without an error; a chip that
    // never ends a cycle costs the poll's bound for every word.
    std::printf("\n%-34s %10s %8s %12s %14s\n", "programming, chip", "ms", "failed", "floor ms", "x floor");
    for (uint64_t slow_ns : {uint64_t{5'000'000}, uint64_t{10'000'000}}) {
        ChipRun r = program_other_chip(slow_ns, false);
        double slow_floor = static_cast<double>(slow_ns) / 1e6 * r.words;
        char name[48];
        std::snprintf(name, sizeof name, "%.0f ms write cycle", static_cast<double>(slow_ns) / 1e6);
        std::printf("%-34s %10.1f %8d %12.1f %14.2f\n", name, r.ms, r.failed, slow_floor, r.ms / slow_floor);
        ok = ok && r.failed == 0;
    }
    ChipRun stuck = program_other_chip(cycle_ns, true);
    double stuck_floor = static_cast<double>(WRITE_CYCLE_BOUND_NS) / 1e6 * stuck.words;
    std::printf("%-34s %10.1f %8d %12.1f %14.2f\n", "never ready (poll bound x words)", stuck.ms, stuck.failed,
                stuck_floor, stuck.ms / stuck_floor);
    ok = ok && stuck.failed == stuck.words;

    hosted::tick_stop();
    pc.stop();
    std::printf(ok ? "every run programmed and verified; the chip that is never ready failed every word\n"
                   : "A RUN FAILED\n");
    std::filesystem::current_path("/");
    return ok ? 0 : 1;
}
