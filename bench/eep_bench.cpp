// One unattended EEPROM run, timed: the whole binary from outside, and its phases in
// this process (start-up, file replace, programming, verify) on the same simulated
// card, against the floor the chip sets: its write cycle for every word written.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/adapter_discovery.h"
#include "core/controller_init.h"
#include "core/descriptor_rings.h"
#include "core/eeprom_auto_program.h"
#include "core/entry.h"
#include "core/register_model.h"
#include "eeprom/image_file.h"
#include "eeprom/serial_eeprom.h"
#include "hw/timer_tick.h"
#include "machines/sim/card/serial_eeprom.h"
#include "machines/sim/sim_pc.h"
#include "platform/hosted/hosted.h"
#include "support/bench_support.h"

namespace {

using bench::now_ms;

constexpr int RUNS = 7;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    std::string dir = (std::filesystem::temp_directory_path() / "zntest-eep-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    std::filesystem::current_path(dir);

    sim::SimPc pc(sim::builtin_machine());
    bench::start_machine(pc);

    std::vector<double> startup, replace, programming, verify, whole, binary;
    int words = 0;
    bool ok = true;
    for (int run = 0; run < RUNS; ++run) {
        double t = now_ms();
        desc_mode = DES_MODE_CHAIN;
        find_adapter();
        calibrate_delay();
        rings_alloc(desc_mode);
        adapter_setup(desc_mode);
        startup.push_back(now_ms() - t);
        words = eeprom_size / 2 + ((adapter.is_532_class && eeprom_size == 256) ? 2 : 1);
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
        int failed = 0;
        for (uint16_t w = 0; w < eeprom_size / 2; ++w)
            failed += eeprom_write_word(w, static_cast<uint16_t>(eeprom_image[2 * w + 1] << 8 | eeprom_image[2 * w]));
        failed += eeprom_write_checksums();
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

        double b = binary_run_ms(dir);
        ok = ok && b >= 0;
        binary.push_back(b);
    }
    hosted::tick_stop();
    pc.stop();

    const double floor_ms = static_cast<double>(sim::SerialEeprom::WRITE_CYCLE_NS) / 1e6 * words;
    std::printf("eep run on the built-in card: %d-byte EEPROM, %d words written, floor %.1f ms "
                "(%.1f ms write cycle x %d words); medians of %d runs\n",
                eeprom_size, words, floor_ms, sim::SerialEeprom::WRITE_CYCLE_NS / 1e6, words, RUNS);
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
    std::printf("(the simulated chip ends a write cycle after %.1f ms or %llu reads of its data-out line, whichever "
                "comes first; a real chip cannot be programmed below the floor)\n",
                sim::SerialEeprom::WRITE_CYCLE_NS / 1e6,
                static_cast<unsigned long long>(sim::SerialEeprom::WRITE_CYCLE_NS / sim::SerialEeprom::READ_ACCESS_NS));
    std::printf(ok ? "every run programmed and verified\n" : "A RUN FAILED\n");
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
