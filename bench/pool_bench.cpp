// What the line's pool costs a card: whole production runs of the real binary on the
// virtual clock (the card's own programming then takes no wall time, so that what the
// ID's source costs stands out), with the ID from c46.pkt and from a pool on a local
// server of the bench's own (scripts/pg-test-server), one station alone and 8 at once.
// Printed: each figure as a ratio, the pool's to the file's, and the pool's added time
// per card against its bound of a few milliseconds; then the 8 stations' cards per second.
// ZNTEST_POOL_BENCH_CARDS sets the cards per station (20).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "image_text.h"
#include "machine_text.h"
#include "process_run.h"
#include "support/bench_support.h"
#include "temp_dir.h"

namespace {

using bench::now_ms;

constexpr int STATIONS = 8;
constexpr double ADDED_MS_BOUND = 5.0;  // what the pool may add to a card

struct Station {
    std::string dir;
    std::map<std::string, std::string> env;
};

// One run in `s`'s folder on a fresh card; its exit status.
int run_card(const Station& s, const std::string& blank) {
    write_file(s.dir + "/card.eep", blank);
    PlainRun r;
    r.args = "eep";
    r.env = s.env;
    r.cwd = s.dir;
    r.files = s.dir;
    r.timeout_s = 120;
    return run_plain(r).status;
}

// Milliseconds per card of `cards` runs at each of the stations at once.
double ms_per_card(const std::vector<Station>& stations, int cards, const std::string& blank, int& failed) {
    failed = 0;
    std::vector<int> bad(stations.size(), 0);
    double t0 = now_ms();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stations.size(); ++i)
        threads.emplace_back([&, i] {
            for (int c = 0; c < cards; ++c) bad[i] += run_card(stations[i], blank) != 0;
        });
    for (std::thread& t : threads) t.join();
    for (int b : bad) failed += b;
    return (now_ms() - t0) / (static_cast<double>(cards) * static_cast<double>(stations.size()));
}

}  // namespace

int main() {
    const char* c = std::getenv("ZNTEST_POOL_BENCH_CARDS");
    const int cards = c != nullptr && std::atoi(c) > 0 ? std::atoi(c) : 20;
    TempDir root("zntest-pool-bench", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    TempDir server_dir("zntest-pool-bench-server");
    if (!root.made() || !server_dir.made()) {
        std::fprintf(stderr, "pool_bench: no temporary folder\n");
        return 1;
    }
    const std::string script = ZNTEST_SOURCE_DIR "/scripts/pg-test-server";
    std::string out;
    if (exit_code(run_program({script, "start", server_dir.path()}, {}, {}, &out, 120000, true)) != 0) {
        std::fprintf(stderr, "pool_bench: no server: %s\n", out.c_str());
        return 1;
    }
    std::string conninfo = read_file(server_dir.file("conninfo"));
    while (!conninfo.empty() && conninfo.back() == '\n') conninfo.pop_back();

    // The card's template, from a run without a file, and a blank card of it.
    std::string machine = root.file("template.toml");
    write_file(machine, MachineText{.clock = "virtual", .cards = {CardText{.eeprom = "template.eep"}}}.text());
    Station t{root.path(), {{"ZNTEST_MACHINE", machine}}};
    run_card(t, "");
    std::vector<uint8_t> image = image_bytes(read_file(root.file("c46.pkt")));
    int status = 0;
    if (image.size() == 128) {
        std::size_t p = image[0x70];
        for (int k = 0; k < 6; ++k) image[p + k] = 0;
        image[p + 1] = 0x5A;
        image[p + 2] = 0x54;
        write_file(root.file("c46.pkt"), image_text(image));
        for (int k = 0; k < 6; ++k) image[p + k] = 0xFF;
    }
    const std::string blank = image_text(image);
    if (image.size() != 128 ||
        exit_code(run_program({ZNTEST_POOL_TOOL, "init", "--first", "00-5A-54-00-00-00", "--last",
                               "00-5A-54-FF-FF-FF", "--template", root.file("c46.pkt")},
                              {{"ZNTEST_ID_POOL", conninfo}}, {}, &out, 60000, true)) != 0) {
        std::fprintf(stderr, "pool_bench: no pool: %s\n", out.c_str());
        status = 1;
    }

    std::vector<Station> file_stations, pool_stations;
    for (int s = 0; s < STATIONS && status == 0; ++s) {
        // The file's stations share one folder and its c46.pkt, as a bench's do; each
        // has its own card.
        std::string fdir = root.file("file" + std::to_string(s));
        std::string pdir = root.file("pool" + std::to_string(s));
        mkdir(fdir.c_str(), 0755);
        mkdir(pdir.c_str(), 0755);
        for (const std::string& d : {fdir, pdir}) {
            write_file(d + "/m.toml",
                       MachineText{.clock = "virtual", .cards = {CardText{.eeprom = "card.eep"}}}.text());
        }
        symlink(root.file("c46.pkt").c_str(), (fdir + "/c46.pkt").c_str());
        file_stations.push_back({fdir, {{"ZNTEST_MACHINE", fdir + "/m.toml"}}});
        pool_stations.push_back(
            {pdir, {{"ZNTEST_MACHINE", pdir + "/m.toml"}, {"ZNTEST_ID_POOL", conninfo}, {"ZNTEST_STATION", pdir}}});
    }
    if (status == 0) {
        std::printf("pool_bench: %d cards a station, the virtual clock, a local server on a Unix socket\n", cards);
        for (int n : {1, STATIONS}) {
            std::vector<Station> f(file_stations.begin(), file_stations.begin() + n);
            std::vector<Station> q(pool_stations.begin(), pool_stations.begin() + n);
            int file_failed = 0, pool_failed = 0;
            ms_per_card(f, 2, blank, file_failed);  // warm-up
            double file_ms = ms_per_card(f, cards, blank, file_failed);
            double pool_ms = ms_per_card(q, cards, blank, pool_failed);
            // Wall time per card of all the stations together (8 at once: the line's pace).
            double added = pool_ms - file_ms;
            std::printf("  %d station%s: file %7.2f ms/card, pool %7.2f ms/card: pool/file %.3f; added %+.2f ms, "
                        "%.3f of the %.0f ms bound%s\n",
                        n, n == 1 ? " " : "s", file_ms, pool_ms, pool_ms / file_ms, added, added / ADDED_MS_BOUND,
                        ADDED_MS_BOUND, file_failed + pool_failed != 0 ? "  (RUNS FAILED)" : "");
            if (n == STATIONS) std::printf("  %d stations on the pool: %.1f cards/s\n", n, 1000.0 / pool_ms);
            if (file_failed + pool_failed != 0) status = 1;
        }
    }
    run_program({script, "stop", server_dir.path()}, {}, {}, &out, 120000, true);
    return status;
}
