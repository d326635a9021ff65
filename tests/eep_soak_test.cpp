// Production runs killed at random moments, two stations sharing one "c46.pkt": no
// network ID may reach two cards and the file must read whole after every run.
// ZNTEST_EEP_SOAK_RUNS sets the number of runs (200), ZNTEST_EEP_SOAK_SEED the seed.
// The runs are dealt to a few shards, each with its own folder, file and two stations,
// so that the test command can run them side by side; run i keeps its own moments
// whichever shard it falls to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eep_process.h"
#include "image_text.h"
#include "machine_text.h"
#include "eeprom/image_file.h"

namespace {

constexpr int RUN_MS = 120000;
constexpr int STATIONS = 2;
constexpr std::size_t WORDS_PER_ID = 3;
constexpr int SHARDS = 4;

using Bytes = std::vector<uint8_t>;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

// The 24 bits the run counts, of the ID at p.
uint32_t serial_of(const uint8_t* id) { return static_cast<uint32_t>(id[3] << 16 | id[4] << 8 | id[5]); }

struct SoakRun {
    bool killed = false;
    bool exited = false;
    int status = -1;
    std::string out;
    long us = 0;
};

}  // namespace

class EepSoak : public ::testing::TestWithParam<int> {};

TEST_P(EepSoak, KilledRunsNeverGiveANetworkIdToTwoCards) {
    const int all_runs = env_int("ZNTEST_EEP_SOAK_RUNS", 200);
    const int shard = GetParam();
    const int from = all_runs * shard / SHARDS;
    const int runs = all_runs * (shard + 1) / SHARDS - from;
    ASSERT_GT(all_runs, 0) << "ZNTEST_EEP_SOAK_RUNS: a soak of no runs shows nothing";
    if (runs == 0) GTEST_SKIP() << "fewer runs than shards: none for this one";
    const unsigned seed = static_cast<unsigned>(env_int("ZNTEST_EEP_SOAK_SEED", 8462));
    // In memory where there is such a file system: the card files are flushed to the
    // disk on every word written, which would make the soak a disk test.
    std::optional<TempDir> folder;
    if (access("/dev/shm", W_OK) == 0) folder.emplace("zntest-eep-soak", "/dev/shm");
    if (!folder || !folder->made()) folder.emplace("zntest-eep-soak");
    ASSERT_TRUE(folder->made());
    folder->keep();  // the cards and files stay as a failure's evidence, unless the soak passes
    const std::string dir = folder->path();
    auto machine = [&](int i) {
        std::string m = dir + "/card" + std::to_string(i) + ".toml";
        // The virtual clock: a run does what it does on the real one, without the waits.
        write_file(m, MachineText{.clock = "virtual", .cards = {CardText{.eeprom = "card" + std::to_string(i) + ".eep"}}}
                          .text());
        return std::map<std::string, std::string>{{"ZNTEST_MACHINE", m}};
    };

    // The template of the card, with the first ID set; each card starts with an ID of
    // all ones, which no run hands out (a group address is refused).
    ProcessResult first = run_zntest_in(dir, {"eep"}, "", machine(-1), RUN_MS);
    ASSERT_TRUE(first.exited && first.status == 4) << first.out;
    Bytes image(128);
    ImageProblem problem;
    ASSERT_EQ(read_image_file((dir + "/c46.pkt").c_str(), 128, image.data(), problem), ImageRead::ok);
    const std::size_t p = image[0x70];
    const uint8_t first_id[6] = {0x00, 0x5A, 0x54, 0x00, 0x00, 0x00};
    std::memcpy(&image[p], first_id, 6);
    write_file(dir + "/c46.pkt", image_text(image));
    Bytes blank = image;
    std::memset(&blank[p], 0xFF, 6);
    const std::string blank_text = image_text(blank);

    // One undisturbed run sets the scale of the kill moments.
    write_file(dir + "/card-1.eep", blank_text);
    auto started = std::chrono::steady_clock::now();
    ProcessResult scale = run_zntest_in(dir, {"eep"}, "", machine(-1), RUN_MS);
    const long run_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    ASSERT_TRUE(scale.exited && scale.status == 0) << scale.out;

    std::vector<SoakRun> results(static_cast<std::size_t>(runs));
    std::atomic<int> next{0};
    std::atomic<int> unreadable_file{0};
    std::mutex report;
    std::string first_unreadable;
    auto t0 = std::chrono::steady_clock::now();
    auto station = [&] {
        for (int i = next++; i < runs; i = next++) {
            std::mt19937 rng(seed + static_cast<unsigned>(from + i));
            SoakRun& r = results[static_cast<std::size_t>(i)];
            r.killed = rng() % 2 == 0;
            // A third of the kills anywhere in the run's life, the others in its second
            // half, where the file is replaced and the card programmed and verified.
            std::uniform_real_distribution<double> at(rng() % 3 == 0 ? 0.0 : 0.5, 1.1);
            long kill_us = r.killed ? static_cast<long>(at(rng) * static_cast<double>(run_us)) : -1;
            r.us = kill_us;
            write_file(dir + "/card" + std::to_string(i) + ".eep", blank_text);
            ProcessResult pr = run_zntest_in(dir, {"eep"}, "", machine(i), RUN_MS, kill_us);
            r.exited = pr.exited;
            r.status = pr.status;
            r.out = pr.out;
            Bytes now(128);
            ImageProblem np;
            if (read_image_file((dir + "/c46.pkt").c_str(), 128, now.data(), np) != ImageRead::ok) {
                ++unreadable_file;
                std::lock_guard<std::mutex> lock(report);
                if (first_unreadable.empty()) first_unreadable = image_problem_text(np);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int s = 0; s < STATIONS; ++s) threads.emplace_back(station);
    for (std::thread& t : threads) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // What each card holds.
    std::map<uint32_t, int> on_cards;  // ID serial -> run
    int untouched = 0, partial = 0, programmed = 0, unreadable_card = 0, duplicates = 0, killed = 0, completed = 0;
    int completed_other = 0, mismatched_report = 0;
    uint32_t highest = 0;
    std::map<int, int> statuses;
    for (int i = -1; i < runs; ++i) {
        Bytes card(128);
        ImageProblem cp;
        if (read_image_file((dir + "/card" + std::to_string(i) + ".eep").c_str(), 128, card.data(), cp) !=
            ImageRead::ok) {
            ++unreadable_card;
            continue;
        }
        std::size_t ones = 0;
        for (std::size_t w = 0; w < WORDS_PER_ID; ++w) ones += card[p + 2 * w] == 0xFF && card[p + 2 * w + 1] == 0xFF;
        if (ones == WORDS_PER_ID) {
            ++untouched;
        } else if (ones != 0) {
            ++partial;
        } else {
            ++programmed;
            uint32_t serial = serial_of(&card[p]);
            highest = std::max(highest, serial);
            if (!on_cards.emplace(serial, i).second) {
                ++duplicates;
                ADD_FAILURE() << "runs " << on_cards[serial] << " and " << i << " programmed the same ID, serial "
                              << serial;
            }
        }
        if (i < 0) continue;
        const SoakRun& r = results[static_cast<std::size_t>(i)];
        killed += !r.exited;
        if (!r.exited) continue;
        ++completed;
        ++statuses[r.status];
        if (r.status != 0) {
            ++completed_other;
            ADD_FAILURE() << "run " << i << " ended with status " << r.status << ":\n" << r.out;
            continue;
        }
        char expect[64];
        std::snprintf(expect, sizeof expect, "Current Network ID : %02X-%02X-%02X-%02X-%02X-%02X ", card[p],
                      card[p + 1], card[p + 2], card[p + 3], card[p + 4], card[p + 5]);
        if (r.out.find(expect) == std::string::npos) {
            ++mismatched_report;
            ADD_FAILURE() << "run " << i << " reported another ID than its card holds:\n" << r.out;
        }
    }
    Bytes last(128);
    ASSERT_EQ(read_image_file((dir + "/c46.pkt").c_str(), 128, last.data(), problem), ImageRead::ok)
        << image_problem_text(problem);
    const uint32_t handed_out = serial_of(&last[p]);
    EXPECT_GT(handed_out, highest) << "the file's next ID is beyond every ID on a card";
    EXPECT_EQ(unreadable_file.load(), 0) << first_unreadable;
    EXPECT_EQ(duplicates, 0);

    std::printf("eep soak: runs %d to %d of %d (+1 unkilled), %d stations on one file, seed %u, %.1f s (%.1f runs/s)\n",
                from, from + runs - 1, all_runs, STATIONS, seed, seconds, runs / seconds);
    std::printf("  undisturbed run            %8.1f ms\n", run_us / 1000.0);
    std::printf("  killed                     %8d\n", killed);
    std::printf("  completed                  %8d (status 0: %d)\n", completed, statuses[0]);
    std::printf("  cards programmed           %8d\n", programmed);
    std::printf("  cards partly programmed    %8d (killed while writing the ID)\n", partial);
    std::printf("  cards untouched            %8d\n", untouched);
    std::printf("  card files unreadable      %8d\n", unreadable_card);
    std::printf("  IDs handed out             %8u\n", handed_out);
    std::printf("  IDs lost (not on a card)   %8u\n", handed_out - static_cast<uint32_t>(programmed));
    std::printf("  IDs on two cards           %8d\n", duplicates);
    std::printf("  image file unreadable      %8d times after a run\n", unreadable_file.load());
    std::printf("  reports not matching card  %8d\n", mismatched_report);
    std::printf("  completed with failure     %8d\n", completed_other);
    std::fflush(stdout);
    folder->keep(HasFailure());
}

INSTANTIATE_TEST_SUITE_P(Shards, EepSoak, ::testing::Range(0, SHARDS));
