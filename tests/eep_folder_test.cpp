// The production folder as others may leave it, through the real binary: links planted
// at the run's files, FIFOs in place of them, a read-only image file, another run that
// holds the folder, runs at once and runs ended by a signal, and the production log's
// line for runs the start-up ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eep_process.h"
#include "eeprom/image_file.h"
#include "fileio/own_file.h"
#include "fileio/read_file.h"
#include "machine_text.h"
#include "report_records.h"
#include "maker_vendor.h"

namespace fs = std::filesystem;

namespace {

constexpr int RUN_MS = 60000;
constexpr int MESSAGE_MS = 25000;  // well within the run's own 30 s wait for the lock
constexpr uid_t ORDINARY_USER = 65534;

using Clock = std::chrono::steady_clock;

std::string card_text(int device, const std::string& eeprom) { return CardText{.device = device, .eeprom = eeprom}.text(); }

// A run of the real binary started in the background, its output going to a file.
struct Started {
    pid_t pid = -1;
    std::string out_path;
    int status = -1;  // exit status, or 128 + signal
    bool ended = false;

    std::string out() const { return read_file(out_path); }
    // Waits for the run to end; false when it overran (it is then killed).
    bool wait(int timeout_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int w = 0;
            pid_t got = waitpid(pid, &w, WNOHANG);
            if (got == pid) {
                ended = true;
                status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
                return true;
            }
            if (Clock::now() >= deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &w, 0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool output_shows(const std::string& text, int timeout_ms) const {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// `before`: words put ahead of the binary (a tracer). `as_user`: the run drops to that
// user first.
Started start_zntest(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
                 const std::map<std::string, std::string>& env, const std::string& out_path,
                 const std::vector<std::string>& before = {}, uid_t as_user = 0) {
    Started r;
    r.out_path = out_path;
    std::vector<std::string> words = before;
    words.push_back(ZNTEST_BINARY);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string in_path = out_path + ".in";
    write_file(in_path, input);
    r.pid = fork();
    if (r.pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        unsetenv("ZNTEST_CONTROL");
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (as_user != 0 && (setgroups(0, nullptr) != 0 || setgid(as_user) != 0 || setuid(as_user) != 0)) _exit(125);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return r;
}

// The 24 bits a run counts up, of the ID a run reports as "Current".
long current_serial(const std::string& out) {
    std::smatch m;
    static const std::regex current("Current Network ID : ([0-9A-F]{2})-([0-9A-F]{2})-([0-9A-F]{2})-([0-9A-F]{2})-"
                                    "([0-9A-F]{2})-([0-9A-F]{2})");
    if (!std::regex_search(out, m, current)) return -1;
    return std::stol(m[4].str() + m[5].str() + m[6].str(), nullptr, 16);
}

std::vector<std::string> log_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = read_file(path), line;
    for (char ch : text) {
        if (ch == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    return lines;
}

class EepFolder : public testing::Test {
public:
    void fifo(const std::string& path) {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        root_ = temp_.path();
        // Another user may reach the line's folder (and own it, in some cases).
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        line_ = root_ + "/line";
        outside_ = root_ + "/outside";
        fs::create_directories(line_);
        fs::create_directories(outside_);
        write_file(line_ + "/machine.toml", card_text(3, "card.eep"));
        env_ = {{"ZNTEST_MACHINE", line_ + "/machine.toml"}};
        // The template run: the card's own contents, with the first ID set.
        Started t = start_zntest(line_, {"eep"}, "", env_, root_ + "/template.out");
        ASSERT_TRUE(t.wait(RUN_MS));
        ASSERT_EQ(t.status, 4) << t.out();
        std::string text = read_file(line_ + "/c46.pkt");
        // Bytes 14h..19h: the network ID; its last three bytes (17h..19h, on the second
        // line) from 00-01-00.
        const std::size_t last_three = 2 + 16 * 3 + 2 + 7 * 3;
        ASSERT_EQ(text.substr(last_three, 8), "00 00 18") << text;
        text.replace(last_three, 8, "00 01 00");
        write_file(line_ + "/c46.pkt", text);
        fs::remove(line_ + "/c46.log");
        fs::remove(line_ + "/c46.pkt.lock");
    }
    TempDir temp_{"zntest-eep-folder"};
    std::string root_, line_, outside_;
    std::map<std::string, std::string> env_;
};

// A file planted in the folder, or its image file made one the run may not replace:
// what the run does, and that nothing outside the folder is written or made.
struct FolderCase {
    const char* name;
    std::function<void(EepFolder& t, const std::string& line, const std::string& victim)> plant;
    bool as_ordinary_user;
    int status;
    const char* printed;
};

const FolderCase FOLDER_CASES[] = {
    {"temporary_linked_to_another_file",
     [](EepFolder&, const std::string& l, const std::string& v) { fs::create_symlink(v, l + "/c46.pkt.new"); }, false,
     0, "Current Network ID : 00-54-5A-00-01-00"},
    {"temporary_linked_to_nothing",
     [](EepFolder&, const std::string& l, const std::string& v) {
         fs::remove(v);
         fs::create_symlink(v, l + "/c46.pkt.new");
     },
     false, 0, "Current Network ID : 00-54-5A-00-01-00"},
    {"lock_linked_to_another_file",
     [](EepFolder&, const std::string& l, const std::string& v) { fs::create_symlink(v, l + "/c46.pkt.lock"); }, false,
     6, "c46.pkt.lock: is a symbolic link; it is not followed"},
    {"lock_linked_to_nothing",
     [](EepFolder&, const std::string& l, const std::string& v) {
         fs::remove(v);
         fs::create_symlink(v, l + "/c46.pkt.lock");
     },
     false, 6, "c46.pkt.lock: is a symbolic link; it is not followed"},
    {"log_linked_to_another_file",
     [](EepFolder&, const std::string& l, const std::string& v) { fs::create_symlink(v, l + "/c46.log"); }, false, 0,
     "Can not append to C46.LOG: is a symbolic link; it is not followed"},
    {"log_linked_to_nothing",
     [](EepFolder&, const std::string& l, const std::string& v) {
         fs::remove(v);
         fs::create_symlink(v, l + "/c46.log");
     },
     false, 0, "Can not append to C46.LOG: is a symbolic link; it is not followed"},
    {"image_is_a_fifo",
     [](EepFolder& t, const std::string& l, const std::string&) {
         fs::remove(l + "/c46.pkt");
         t.fifo(l + "/c46.pkt");
     },
     false, 5, "Can not read C46.PKT: Not a regular file !!"},
    {"log_is_a_fifo",
     [](EepFolder& t, const std::string& l, const std::string&) { t.fifo(l + "/c46.log"); },
     false, 0, "Can not append to C46.LOG: is not a regular file"},
    {"image_without_write_permission",
     [](EepFolder&, const std::string& l, const std::string&) { chmod((l + "/c46.pkt").c_str(), 0444); }, false, 6,
     "Can not replace C46.PKT (cannot be replaced: Permission denied; it is left as it is) !!\nThe card is not "
     "programmed."},
    {"lock_hard_linked_to_another_file",
     [](EepFolder&, const std::string& l, const std::string& v) {
         if (link(v.c_str(), (l + "/c46.pkt.lock").c_str()) != 0) ADD_FAILURE() << "link";
     },
     false, 6, "c46.pkt.lock: has more than one link; it is not used"},
    // A planted link to a file of the system: the run reads it, finds no image and
    // makes nothing beside it (no lock there).
    {"image_linked_to_a_file_that_is_no_image",
     [](EepFolder&, const std::string& l, const std::string& v) {
         fs::remove(l + "/c46.pkt");
         fs::create_symlink(v, l + "/c46.pkt");
     },
     false, 5, "C46.PKT line 1, column 1: \"not\" is not a byte value !!"},
    {"image_another_user_may_not_write",
     [](EepFolder&, const std::string& l, const std::string&) {
         // The folder is the line user's (who makes the card's file); the image file is root's.
         for (const char* f : {"", "/machine.toml"}) {
             if (chown((l + f).c_str(), ORDINARY_USER, ORDINARY_USER) != 0) ADD_FAILURE() << "chown " << f;
         }
     },
     true, 6, "Can not replace C46.PKT (cannot be replaced: Permission denied; it is left as it is) !!"},
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class EepFolderTable : public EepFolder, public testing::WithParamInterface<FolderCase> {};

TEST_P(EepFolderTable, NothingOutsideTheFolderIsWrittenAndTheRunSaysWhat) {
    const FolderCase& c = GetParam();
    if (c.as_ordinary_user && geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    const std::string victim = outside_ + "/victim";
    write_file(victim, "not the line's\n");
    const std::string card_before = read_file(line_ + "/card.eep");
    c.plant(*this, line_, victim);
    const bool victim_there = fs::exists(victim);
    const bool image_regular = fs::is_regular_file(fs::symlink_status(line_ + "/c46.pkt"));
    const auto image_type = fs::symlink_status(line_ + "/c46.pkt").type();
    const std::string image_before = image_regular ? read_file(line_ + "/c46.pkt") : "";

    Started r = start_zntest(line_, {"eep"}, "", env_, root_ + "/run.out", {}, c.as_ordinary_user ? ORDINARY_USER : 0);
    ASSERT_TRUE(r.wait(RUN_MS)) << "the run did not end by itself:\n" << r.out();
    EXPECT_EQ(r.status, c.status) << r.out();
    EXPECT_NE(r.out().find(c.printed), std::string::npos) << "missing \"" << c.printed << "\" in:\n" << r.out();

    if (victim_there) {
        EXPECT_EQ(read_file(victim), "not the line's\n");
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "a file was made through a link";
    }
    for (const auto& e : fs::directory_iterator(outside_)) {
        EXPECT_EQ(e.path().filename(), "victim") << "made outside the folder";
    }
    if (image_regular) {
        EXPECT_FALSE(fs::is_symlink(line_ + "/c46.pkt")) << "the image file became a link";
        if (c.status == 0) {
            EXPECT_NE(read_file(line_ + "/c46.pkt"), image_before) << "the next ID is in the file";
        } else {
            EXPECT_EQ(read_file(line_ + "/c46.pkt"), image_before);
        }
    } else {
        EXPECT_EQ(fs::symlink_status(line_ + "/c46.pkt").type(), image_type) << "left as it is";
    }
    if (c.status != 0) {
        EXPECT_EQ(read_file(line_ + "/card.eep"), card_before) << "the card was programmed";
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, EepFolderTable, testing::ValuesIn(FOLDER_CASES),
                         [](const testing::TestParamInfo<FolderCase>& row) { return std::string(row.param.name); });

// Another run holds the folder: the run says so at once, with the holder's process,
// and goes on when the holder lets go.
TEST_F(EepFolder, AHeldFolderIsNamedAtOnceAndTheRunGoesOnWhenItIsFree) {
    fileio::FileLock other;
    std::string problem;
    ASSERT_EQ(other.try_take(line_ + "/c46.pkt.lock", problem), fileio::FileLock::Try::taken) << problem;
    Started r = start_zntest(line_, {"eep"}, "", env_, root_ + "/run.out");
    const std::string told = "\nC46.PKT is held by another run (process " + std::to_string(getpid()) +
                             "); waiting up to 30 s\n";
    bool shown = r.output_shows(told, MESSAGE_MS);
    EXPECT_TRUE(shown) << "missing \"" << told << "\" while it waits:\n" << r.out();
    EXPECT_EQ(r.out().find("Current Network ID"), std::string::npos) << "it went on while the folder was held";
    other.release();
    ASSERT_TRUE(r.wait(RUN_MS)) << r.out();
    EXPECT_EQ(r.status, 0) << r.out();
    EXPECT_EQ(current_serial(r.out()), 0x000100) << r.out();
}

// Two runs at once in one folder, each on its own card, each replacing the file slowly
// (a tracer holds its first rename for a second): one waits for the other, and no ID
// reaches two cards.
TEST_F(EepFolder, TwoRunsAtOnceNeverGiveOneIdToTwoCards) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace holds the renames; it is not installed";
    write_file(line_ + "/a.toml", card_text(3, "a.eep"));
    write_file(line_ + "/b.toml", card_text(3, "b.eep"));
    const std::vector<std::string> slow_rename = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename",
                                                  "-e", "inject=rename:delay_enter=1000000:when=1"};
    constexpr int ROUNDS = 3;
    std::set<long> given;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        Started a = start_zntest(line_, {"eep"}, "", {{"ZNTEST_MACHINE", line_ + "/a.toml"}}, root_ + "/a.out", slow_rename);
        Started b = start_zntest(line_, {"eep"}, "", {{"ZNTEST_MACHINE", line_ + "/b.toml"}}, root_ + "/b.out", slow_rename);
        ASSERT_TRUE(a.wait(RUN_MS)) << a.out();
        ASSERT_TRUE(b.wait(RUN_MS)) << b.out();
        EXPECT_EQ(a.status, 0) << a.out();
        EXPECT_EQ(b.status, 0) << b.out();
        for (const Started* r : {&a, &b}) {
            long id = current_serial(r->out());
            EXPECT_TRUE(given.insert(id).second) << "ID serial " << id << " given twice:\n" << r->out();
        }
    }
    EXPECT_EQ(given.size(), 2u * ROUNDS);
    if (!given.empty()) {
        EXPECT_EQ(*given.begin(), 0x000100);
        EXPECT_EQ(*given.rbegin(), 0x000100 + 2 * ROUNDS - 1) << "the IDs follow each other";
    }
}

// A run ended by Ctrl-C or SIGTERM while the card's EEPROM file is being replaced
// leaves no temporary beside it. The signal goes the moment a temporary appears.
TEST_F(EepFolder, ARunEndedByASignalLeavesNoTemporaryOfTheCardFile) {
    constexpr int RUNS_PER_SIGNAL = 6;
    int left = 0, runs = 0;
    for (int sig : {SIGTERM, SIGINT}) {
        for (int i = 0; i < RUNS_PER_SIGNAL; ++i) {
            SCOPED_TRACE(testing::Message() << "signal " << sig << ", run " << i);
            int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, line_.c_str(), IN_CREATE), 0);
            Started r = start_zntest(line_, {"eep"}, "", env_, root_ + "/run.out");
            bool sent = false;
            auto deadline = Clock::now() + std::chrono::milliseconds(RUN_MS);
            while (!sent && Clock::now() < deadline && waitpid(r.pid, nullptr, WNOHANG) == 0) {
                pollfd p{watch, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                alignas(inotify_event) char buf[4096];
                ssize_t n = read(watch, buf, sizeof buf);
                for (ssize_t at = 0; at < n;) {
                    auto* e = reinterpret_cast<inotify_event*>(buf + at);
                    if (e->len > 0 && std::string(e->name).rfind("card.eep.zntest-", 0) == 0 && !sent) {
                        kill(r.pid, sig);
                        sent = true;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            close(watch);
            ASSERT_TRUE(sent) << "the run wrote no card file:\n" << r.out();
            ASSERT_TRUE(r.wait(RUN_MS)) << r.out();
            EXPECT_EQ(r.status, 128 + sig) << r.out();
            ++runs;
            for (const auto& e : fs::directory_iterator(line_)) {
                if (e.path().filename().string().rfind("card.eep.zntest-", 0) == 0) {
                    ++left;
                    fs::remove(e.path());
                }
            }
        }
    }
    EXPECT_EQ(left, 0) << left << " of " << runs << " runs left a temporary of the card's file";
}

// Runs the start-up ends leave their line and their record too: no card, a card
// refused, the card selection quit, a card the host machine cannot have.
TEST_F(EepFolder, RunsTheStartUpEndsAreLogged) {
    // A device tree of the kernel's shape: the card at 00:03 held by a kernel driver.
    const std::string sysfs = root_ + "/sysfs";
    const std::string dev = sysfs + "/devices/pci0000:00/0000:00:03.0";
    fs::create_directories(dev);
    fs::create_directories(sysfs + "/bus/pci/devices");
    fs::create_directories(sysfs + "/bus/pci/drivers/zt5400");
    std::string config(256, '\0');
    const uint32_t id = 0x5402u << 16 | MAKER_VENDOR_ID;
    for (int i = 0; i < 4; ++i) config[static_cast<std::size_t>(i)] = static_cast<char>(id >> (8 * i));
    config[0x0B] = 0x02;  // a network controller
    write_file(dev + "/config", config);
    fs::create_directory_symlink(dev, sysfs + "/bus/pci/devices/0000:00:03.0");
    fs::create_directory_symlink(sysfs + "/bus/pci/drivers/zt5400", dev + "/driver");
    write_file(line_ + "/none.toml", "video_mode = 3\n");
    write_file(line_ + "/two.toml", card_text(3, "card.eep") + card_text(4, "other.eep"));
    write_file(line_ + "/other.toml", CardText{.vendor = 0x1B2C, .device_id = 0x5678, .eeprom = "card.eep"}.text());

    const std::string card_part = "card 00:03  " + maker_vendor_digits() + ":5402  ID -  ";
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        const char* input;
        int status;
        std::string logged;
        bool card_known = false;  // in the record
    } cases[] = {
        {"no card", {{"ZNTEST_MACHINE", line_ + "/none.toml"}}, "", 9, "card none  ID -  no card"},
        {"card refused", {{"ZNTEST_MACHINE", line_ + "/other.toml"}}, "n", 9, "card 00:03  1B2C:5678  ID -  card refused",
         true},
        {"selection quit by the end of the input", {{"ZNTEST_MACHINE", line_ + "/two.toml"}}, "", 1,
         "card none  ID -  selection quit"},
        {"selection quit with q", {{"ZNTEST_MACHINE", line_ + "/two.toml"}}, "q", 1, "card none  ID -  selection quit"},
        {"card the host machine cannot have",
         {{"ZNTEST_MACHINE", "host"}, {"ZNTEST_HOST_SYSFS", sysfs}, {"ZNTEST_HOST_BACKING", line_ + "/none.toml"}}, "",
         2, card_part + "card not reachable", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(line_ + "/c46.log");
        fs::remove(line_ + "/report.jsonl");
        std::map<std::string, std::string> env = c.env;
        env["ZNTEST_REPORT"] = line_ + "/report.jsonl";
        Started r = start_zntest(line_, {"eep"}, c.input, env, root_ + "/run.out");
        ASSERT_TRUE(r.wait(RUN_MS)) << r.out();
        EXPECT_EQ(r.status, c.status) << r.out();
        std::vector<std::string> lines = log_lines(line_ + "/c46.log");
        ASSERT_EQ(lines.size(), 1u) << read_file(line_ + "/c46.log");
        const std::string& l = lines[0];
        EXPECT_TRUE(l.size() > c.logged.size() && l.compare(l.size() - c.logged.size(), c.logged.size(), c.logged) == 0)
            << l;
        // The record says the same: the outcome the line ends in, the status.
        EXPECT_EQ(schema_problems(line_ + "/report.jsonl"), "");
        std::vector<nlohmann::json> records = report_records(line_ + "/report.jsonl");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["function"], "production_run");
        EXPECT_EQ(records[0]["outcome"], c.logged.substr(c.logged.rfind("  ") + 2));
        EXPECT_EQ(records[0]["details"]["exit_status"], c.status);
        EXPECT_EQ(records[0]["card"].is_object(), c.card_known) << records[0];
    }
}

// ---- The moment between a check and the act --------------------------------------------------

// The traced program's tasks.
std::vector<pid_t> tasks_of(pid_t pid) {
    std::vector<pid_t> tasks;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        tasks.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    return tasks;
}

// The task of the program under the tracer `tracer` (its only child) that stands in
// system call `nr` with `name` as its second argument, or -1.
pid_t task_in_call(pid_t tracer, long nr, const std::string& name) {
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    pid_t program = -1;
    if (!(children >> program)) return -1;
    for (pid_t task : tasks_of(program)) {
        std::ifstream call("/proc/" + std::to_string(program) + "/task/" + std::to_string(task) + "/syscall");
        long got = -1;
        std::string dir, arg;
        if (!(call >> got >> dir >> arg) || got != nr) continue;
        unsigned long address = std::stoul(arg, nullptr, 16);
        int mem = open(("/proc/" + std::to_string(task) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (mem < 0) continue;
        char text[256] = {};
        ssize_t n = pread(mem, text, sizeof text - 1, static_cast<off_t>(address));
        close(mem);
        if (n > 0 && name == text) return task;
    }
    return -1;
}

// The call is still held where it was seen.
bool still_in_call(pid_t tracer, pid_t task, long nr, const std::string& name) {
    return task_in_call(tracer, nr, name) == task;
}

// A link planted in the moment between the run's look at one of its files and its
// open: a tracer holds the look's system call, the link goes in meanwhile. The open
// itself must refuse the link; nothing outside the folder is written.
struct HeldCase {
    const char* name;
    const char* call;  // the system call of the look, held at its exit
    long nr;
    const char* file;  // the name it looks at
    bool exists;       // the file is there before the run (left by earlier runs)
    int status;
    const char* printed;
};

const HeldCase HELD_CASES[] = {
    {"lock", "newfstatat", SYS_newfstatat, "c46.pkt.lock", true, 6,
     "c46.pkt.lock: is a symbolic link; it is not followed"},
    {"log", "newfstatat", SYS_newfstatat, "c46.log", true, 0,
     "Can not append to C46.LOG: is a symbolic link; it is not followed"},
    // The removal of a stale temporary is its look: the name is free after it.
    {"temporary", "unlinkat", SYS_unlinkat, "c46.pkt.new", false, 6, "cannot create c46.pkt.new: File exists"},
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class EepFolderHeld : public EepFolder, public testing::WithParamInterface<HeldCase> {};

TEST_P(EepFolderHeld, ALinkPlantedAfterTheLookIsNotFollowed) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace holds the look; it is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read the traced program's memory";
    if (access(("/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(getpid()) + "/children").c_str(),
               R_OK) != 0)
        GTEST_SKIP() << "the kernel does not list a process's children";
    const HeldCase& c = GetParam();
    constexpr int HOLD_US = 4000000;
    constexpr int TRIES = 3;
    const std::string victim = outside_ + "/victim", at = line_ + "/" + c.file;
    bool planted = false;
    for (int attempt = 0; attempt < TRIES && !planted; ++attempt) {
        SCOPED_TRACE(attempt);
        write_file(victim, "not the line's\n");
        fs::remove(at);
        if (c.exists) write_file(at, "");
        const std::vector<std::string> hold = {
            "strace", "-f", "-qq", "-o", "/dev/null", "-P", c.file, "-e",
            std::string("inject=") + c.call + ":delay_exit=" + std::to_string(HOLD_US) + ":when=1"};
        const std::string image_before = read_file(line_ + "/c46.pkt");
        Started r = start_zntest(line_, {"eep"}, "", env_, root_ + "/run.out", hold);
        pid_t task = -1;
        auto deadline = Clock::now() + std::chrono::milliseconds(RUN_MS);
        while (task < 0 && Clock::now() < deadline && waitpid(r.pid, nullptr, WNOHANG) == 0) {
            task = task_in_call(r.pid, c.nr, c.file);
            if (task < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (task >= 0) {
            // The link takes the name in one step, as an attacker's rename would.
            fs::create_symlink(victim, at + ".planted");
            fs::rename(at + ".planted", at);
            planted = still_in_call(r.pid, task, c.nr, c.file);
        }
        ASSERT_TRUE(r.wait(RUN_MS)) << r.out();
        EXPECT_EQ(read_file(victim), "not the line's\n") << "written outside the folder";
        if (!planted) continue;  // the hold ended first: tried again
        EXPECT_EQ(r.status, c.status) << r.out();
        EXPECT_NE(r.out().find(c.printed), std::string::npos) << "missing \"" << c.printed << "\" in:\n" << r.out();
        EXPECT_TRUE(fs::is_symlink(at)) << "the planted link is left as it is";
        if (c.status != 0) {
            EXPECT_EQ(read_file(line_ + "/c46.pkt"), image_before);
        }
        for (const auto& e : fs::directory_iterator(outside_)) {
            EXPECT_EQ(e.path().filename(), "victim") << "made outside the folder";
        }
    }
    EXPECT_TRUE(planted) << "the link never went in while the look was held";
}

INSTANTIATE_TEST_SUITE_P(AtTheLook, EepFolderHeld, testing::ValuesIn(HELD_CASES),
                         [](const testing::TestParamInfo<HeldCase>& row) { return std::string(row.param.name); });

// ---- A directory on the shared file's path swapped meanwhile ---------------------------------

// The stations' "c46.pkt" links to a file in a folder that another user may change:
// while runs go on, that user swaps the folder for a link to a folder of root's
// (rename with RENAME_EXCHANGE, over and over). A run reads and replaces the file in
// one folder, whichever it found: root's file, which is no image, is never replaced,
// and nothing is made beside it.
TEST_F(EepFolder, AFolderOnTheLinksPathSwappedMeanwhileRedirectsNothing) {
    const int runs = [] {
        const char* v = std::getenv("ZNTEST_EEP_SWAP_RUNS");
        return v != nullptr && *v != 0 ? std::atoi(v) : 300;
    }();
    const std::string pub = root_ + "/pub", secret = root_ + "/secret";
    fs::create_directories(pub + "/d");
    fs::create_directories(secret);
    fs::rename(line_ + "/c46.pkt", pub + "/d/shared.pkt");
    const std::string victim_text = "root's own file, no image\n";
    write_file(secret + "/shared.pkt", victim_text);
    ASSERT_EQ(chmod((secret + "/shared.pkt").c_str(), 0644), 0);
    fs::create_directory_symlink(secret, pub + "/x");
    fs::create_symlink(pub + "/d/shared.pkt", line_ + "/c46.pkt");
    write_file(line_ + "/virtual.toml",
               MachineText{.clock = "virtual", .cards = {CardText{.eeprom = "card.eep"}}}.text());
    const std::map<std::string, std::string> env = {{"ZNTEST_MACHINE", line_ + "/virtual.toml"}};

    int pub_fd = open(pub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(pub_fd, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        // Bounded: it ends with the runs, or after a while of its own.
        auto deadline = Clock::now() + std::chrono::minutes(10);
        while (!stop && Clock::now() < deadline) {
            if (syscall(SYS_renameat2, pub_fd, "d", pub_fd, "x", RENAME_EXCHANGE) == 0) ++swaps;
        }
        // The folder back in its place.
        struct stat st {};
        if (lstat((pub + "/d").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            syscall(SYS_renameat2, pub_fd, "d", pub_fd, "x", RENAME_EXCHANGE);
    });
    std::map<int, int> statuses;
    int programmed = 0;
    for (int i = 0; i < runs; ++i) {
        ProcessResult r = run_zntest_in(line_, {"eep"}, "", env, RUN_MS);
        if (!r.exited) {
            ADD_FAILURE() << "run " << i << " did not end by itself:\n" << r.out;
            break;
        }
        ++statuses[r.status];
        if (r.status == 0) ++programmed;
        if (read_file(secret + "/shared.pkt") != victim_text) {
            ADD_FAILURE() << "run " << i << " replaced root's file:\n" << r.out;
            break;
        }
    }
    stop = true;
    swapper.join();
    close(pub_fd);
    std::string seen;
    for (const auto& [status, count] : statuses) seen += " status " + std::to_string(status) + ": " + std::to_string(count);
    EXPECT_GT(swaps.load(), runs) << "the folder was swapped while the runs went on";
    EXPECT_GT(programmed, 0) << "no run found the shared folder;" << seen;
    EXPECT_EQ(read_file(secret + "/shared.pkt"), victim_text);
    for (const auto& e : fs::directory_iterator(secret)) {
        EXPECT_EQ(e.path().filename(), "shared.pkt") << "made beside root's file;" << seen;
    }
    ImageProblem problem;
    uint8_t image[128];
    EXPECT_EQ(read_image_file((pub + "/d/shared.pkt").c_str(), 128, image, problem), ImageRead::ok)
        << image_problem_text(problem);
}

// ---- Root and the write bits ---------------------------------------------------------------

// Root may write any file: a "c46.pkt" that grants anybody write permission is
// replaced, one that grants nobody is taken as meant to stay.
TEST_F(EepFolder, AsRootAnImageFileWithAnyWriteBitIsReplacedAndOneWithNoneIsKept) {
    if (geteuid() != 0) GTEST_SKIP() << "the rule is root's";
    write_file(line_ + "/virtual.toml",
               MachineText{.clock = "virtual", .cards = {CardText{.eeprom = "card.eep"}}}.text());
    const std::map<std::string, std::string> env = {{"ZNTEST_MACHINE", line_ + "/virtual.toml"}};
    const std::string original = read_file(line_ + "/c46.pkt");
    struct Case {
        mode_t mode;
        bool replaced;
    } cases[] = {
        {0644, true}, {0464, true}, {0446, true}, {0244, true}, {0440, false},
        {0444, false}, {0400, false}, {0000, false}, {0555, false}, {0202, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        fs::remove(line_ + "/c46.pkt");
        write_file(line_ + "/c46.pkt", original);
        ASSERT_EQ(chmod((line_ + "/c46.pkt").c_str(), c.mode), 0);
        ProcessResult r = run_zntest_in(line_, {"eep"}, "", env, RUN_MS);
        ASSERT_TRUE(r.exited) << r.out;
        EXPECT_EQ(r.status, c.replaced ? 0 : 6) << r.out;
        EXPECT_EQ(read_file(line_ + "/c46.pkt") != original, c.replaced);
        struct stat st {};
        ASSERT_EQ(stat((line_ + "/c46.pkt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "the mode is kept";
        if (!c.replaced) {
            EXPECT_NE(r.out.find("Can not replace C46.PKT (cannot be replaced: Permission denied; it is left as it is)"),
                      std::string::npos)
                << r.out;
        }
    }
}

// ---- Who holds the folder ------------------------------------------------------------------

// The waiting run names the holder only when the lock file names a process that holds
// it; a lock file with anything else in it names none (and never "process 0").
TEST_F(EepFolder, TheHolderIsNamedOnlyWhenTheLockFileNamesIt) {
    struct Case {
        std::string text;
        std::string told;
    } cases[] = {
        {std::to_string(getpid()) + "\n", " (process " + std::to_string(getpid()) + ")"},
        {"12abc", ""},
        {"", ""},
        {"0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fileio::printable(c.text));
        fileio::FileLock other;
        std::string problem;
        ASSERT_EQ(other.try_take(line_ + "/c46.pkt.lock", problem), fileio::FileLock::Try::taken) << problem;
        write_file(line_ + "/c46.pkt.lock", c.text);
        Started r = start_zntest(line_, {"eep"}, "", env_, root_ + "/run.out");
        const std::string told = "\nC46.PKT is held by another run" + c.told + "; waiting up to 30 s\n";
        EXPECT_TRUE(r.output_shows(told, MESSAGE_MS)) << "missing \"" << told << "\" in:\n" << r.out();
        EXPECT_EQ(r.out().find("(process", 0) != std::string::npos, !c.told.empty()) << r.out();
        other.release();
        ASSERT_TRUE(r.wait(RUN_MS)) << r.out();
        EXPECT_EQ(r.status, 0) << r.out();
    }
}

// A user who may read the folder but not replace "c46.pkt" cannot hold the lock, so
// cannot keep a production run waiting.
TEST_F(EepFolder, AUserWhoMayNotReplaceTheFileCannotHoldTheRunsUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    Started made = start_zntest(line_, {"eep"}, "", env_, root_ + "/made.out");  // leaves the lock file
    ASSERT_TRUE(made.wait(RUN_MS)) << made.out();
    ASSERT_EQ(made.status, 0) << made.out();
    struct stat st {};
    ASSERT_EQ(lstat((line_ + "/c46.pkt.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "only those who may replace c46.pkt may write its lock";
    int told[2], done[2];
    ASSERT_EQ(pipe(told), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(told[0]);
        close(done[1]);
        char took = 'x';
        if (setgroups(0, nullptr) == 0 && setgid(ORDINARY_USER) == 0 && setuid(ORDINARY_USER) == 0) {
            std::string problem;
            fileio::FileLock lock;
            took = lock.try_take(line_ + "/c46.pkt.lock", problem) == fileio::FileLock::Try::taken ? 't' : 'n';
            if (write(told[1], &took, 1) != 1) _exit(2);
            char end;
            ssize_t n = read(done[0], &end, 1);  // held, if it was had, until the run has ended
            (void)n;
            _exit(0);
        }
        if (write(told[1], &took, 1) != 1) _exit(2);
        _exit(1);
    }
    close(told[1]);
    close(done[0]);
    char took = 0;
    EXPECT_EQ(read(told[0], &took, 1), 1);
    EXPECT_EQ(took, 'n') << "another user held the lock";
    Started r = start_zntest(line_, {"eep"}, "", env_, root_ + "/run.out");
    bool ended = r.wait(RUN_MS);
    close(done[1]);
    close(told[0]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(ended) << r.out();
    EXPECT_EQ(r.status, 0) << r.out();
    EXPECT_EQ(r.out().find("held by another run"), std::string::npos) << r.out();
}

}  // namespace
