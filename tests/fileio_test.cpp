// The file library every layer reads and writes the user's files through: what stands
// at a path (a FIFO, a device, a planted link, a read-only file) is refused or left
// alone, never followed, waited on or overwritten.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fileio/own_file.h"
#include "fileio/read_file.h"
#include "fileio/replace_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Upper limit for a step that hangs. A step that finishes returns at once, so a generous value
// costs a passing run nothing.
constexpr int WATCHDOG_MS = 10000;
// Used as the user id and as the group id. It must not be 0, or the child that switches to it
// would keep root's right to write files whatever their mode.
constexpr uid_t ORDINARY_USER = 65534;

// Gives a test a fresh temporary directory and a way to run steps that might block. The list in
// fifos_ ties the parts together: fifo() fills it, while ends_at_once() and TearDown() open what
// it names to release a stuck thread.
class FileIo : public testing::Test {
public:
    // Public because a case table further down calls it through a FileIo&, which code in a derived
    // test class may not do with a protected member. A FIFO made with plain mkfifo instead is
    // unknown to the watchdog.
    std::string fifo(const std::string& name) {
        std::string p = path(name);
        EXPECT_EQ(mkfifo(p.c_str(), 0644), 0);
        fifos_.push_back(p);
        return p;
    }

protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works with an empty
        // dir_, where path("x") would become "/x".
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
    }
    void TearDown() override {
        for (const std::string& f : fifos_) {
            // Whatever still waits on a FIFO is let go before the directory goes.
            int fd = open(f.c_str(), O_RDWR | O_NONBLOCK);
            // The open fails when a test has already removed its FIFO, since nothing is created
            // without O_CREAT. The negative descriptor must then be skipped.
            if (fd >= 0) close(fd);
        }
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Runs `step` on a thread of its own; a step that blocks (on a FIFO, say) is let go
    // by opening the FIFOs for both ends, and the test fails.
    ::testing::AssertionResult ends_at_once(const std::function<void()>& step) {
        // The step usually captures the caller's locals by reference, so this method must not
        // return while it still runs. The launch::async policy matters too: a deferred step would
        // not start until someone waited for it, and wait_for would never report ready.
        auto done = std::async(std::launch::async, step);
        if (done.wait_for(std::chrono::milliseconds(WATCHDOG_MS)) == std::future_status::ready)
            return ::testing::AssertionSuccess();
        // Both ends stay open until the step has gone past the FIFO.
        std::vector<int> ends;
        // Opening for both reading and writing gives a blocked reader its writer and a blocked
        // writer its reader, so it need not be known which end the step waits for. O_NONBLOCK
        // keeps this open from waiting itself.
        for (const std::string& f : fifos_) ends.push_back(open(f.c_str(), O_RDWR | O_NONBLOCK));
        // The step must be over before the descriptors are closed and before the caller's captured
        // variables can go out of scope.
        done.wait();
        for (int fd : ends)
            if (fd >= 0) close(fd);
        return ::testing::AssertionFailure() << "it waited on what stands at the path";
    }
    // Names directly inside the directory, not those in its subfolders. They are sorted because
    // directory_iterator promises no order and callers compare with a fixed list.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir temp_{"zntest-fileio"};
    std::string dir_;
    std::vector<std::string> fifos_;
};

// ---- Reading -------------------------------------------------------------------------------

TEST_F(FileIo, OnlyARegularFileIsReadAndNothingElseIsWaitedOn) {
    // Ten bytes against the limit of 8 used below: the read returns "01234567" and must report
    // that more follows.
    write_file(path("plain"), "0123456789");
    fs::create_directory(path("folder"));
    fifo("fifo");
    // A relative target is resolved from the directory that holds the link, so "fifo" means the
    // FIFO beside it, wherever the temporary directory is.
    fs::create_symlink("fifo", path("link-to-fifo"));
    fs::create_symlink("plain", path("link-to-plain"));
    struct Case {
        std::string at;
        fileio::Refusal why;
        const char* text;      // ReadProblem::text() of a refusal
        const char* contents;  // what is read, at most 8 bytes
        bool more;
    } cases[] = {
        {path("plain"), fileio::Refusal::none, "", "01234567", true},
        {path("link-to-plain"), fileio::Refusal::none, "", "01234567", true},
        {path("absent"), fileio::Refusal::missing, "cannot be read: No such file or directory", "", false},
        {path("folder"), fileio::Refusal::directory, "is a directory, not a file", "", false},
        {path("fifo"), fileio::Refusal::not_regular, "is not a regular file", "", false},
        {path("link-to-fifo"), fileio::Refusal::not_regular, "is not a regular file", "", false},
        {"/dev/zero", fileio::Refusal::not_regular, "is not a regular file", "", false},
        {path("plain/below"), fileio::Refusal::failed, "cannot be read: Not a directory", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        // A marker that a refused read must leave in place, which shows that the output is not
        // cleared or partly filled on failure.
        std::string text = "untouched";
        bool more = false;
        fileio::ReadProblem problem;
        bool read = false;
        // Run under the watchdog because a plain open of a FIFO for reading waits for a writer.
        // /dev/zero would deliver 8 bytes without trouble, so its refusal has to come from the
        // kind of file and not from a failed read.
        ASSERT_TRUE(ends_at_once([&] { read = fileio::read_start(c.at, 8, text, more, problem); }));
        EXPECT_EQ(read, c.why == fileio::Refusal::none);
        EXPECT_EQ(problem.why, c.why);
        if (read) {
            EXPECT_EQ(text, c.contents);
            EXPECT_EQ(more, c.more);
        } else {
            EXPECT_EQ(problem.text(), c.text);
            EXPECT_EQ(text, "untouched");
        }
    }
}

TEST_F(FileIo, AWholeFileIsReadUpToItsBoundAndAnyLargerOneIsRefused) {
    std::string text, problem;
    // The limit is inclusive: 8 bytes with a limit of 8 are read in full, and the 9 bytes below
    // are the first size refused.
    write_file(path("eight"), "01234567");
    EXPECT_EQ(fileio::read_regular_file(path("eight"), 8, text, problem), fileio::ReadResult::ok);
    EXPECT_EQ(text, "01234567");
    write_file(path("nine"), "012345678");
    text = "untouched";
    EXPECT_EQ(fileio::read_regular_file(path("nine"), 8, text, problem), fileio::ReadResult::failed);
    EXPECT_EQ(problem, "is larger than 8 bytes");
    EXPECT_EQ(text, "untouched");
    // An absent file has a result of its own, so a caller can tell "not there yet" from "there but
    // unreadable".
    EXPECT_EQ(fileio::read_regular_file(path("absent"), 8, text, problem), fileio::ReadResult::missing);
}

// ---- Replacing -----------------------------------------------------------------------------

const fileio::ReplaceRules LOCKED{".new", false};           // a file under a lock of its own
// The flag decides what happens to a link to nothing at the path itself. The tests below expect
// LOCKED (false) to put a regular file in place of the link, and UNLOCKED (true) to create the
// file the link names.
const fileio::ReplaceRules UNLOCKED{".zntest-1.tmp", true};  // one temporary a process

// Whatever was planted under the temporary's name, the write goes into the file and
// nowhere else.
TEST_F(FileIo, NothingPlantedAtTheTemporaryRedirectsTheWrite) {
    struct Case {
        const char* what;
        fileio::ReplaceRules rules;
        std::function<void(const std::string& temp, const std::string& victim)> plant;
        bool replaced;
    } cases[] = {
        {"a link to another file", LOCKED, [](const std::string& t, const std::string& v) { fs::create_symlink(v, t); },
         true},
        {"a link to another file, one temporary a process", UNLOCKED,
         [](const std::string& t, const std::string& v) { fs::create_symlink(v, t); }, true},
        {"a link to nothing", LOCKED,
         [](const std::string& t, const std::string& v) {
             // With its target removed the link dangles. Opening the temporary with creation
             // through that link would bring the victim back, which is what the check on the
             // missing victim detects.
             fs::remove(v);
             fs::create_symlink(v, t);
         },
         true},
        {"a stale temporary", LOCKED, [](const std::string& t, const std::string&) { write_file(t, "stale"); }, true},
        {"a directory", LOCKED, [](const std::string& t, const std::string&) { fs::create_directory(t); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The planted name has to be the one replace_file uses, so it is built from the same
        // rules: "image" with LOCKED gives "image.new", with UNLOCKED "image.zntest-1.tmp".
        const std::string file = path("image"), victim = path("elsewhere/victim"), temp = file + c.rules.temp_suffix;
        fs::create_directories(path("elsewhere"));
        write_file(file, "old");
        write_file(victim, "victim");
        c.plant(temp, victim);
        // Taken before the replacement, because afterwards a victim wrongly created through the
        // link could not be told from one that was there at the start.
        bool victim_was_there = fs::exists(victim);
        std::string problem;
        EXPECT_EQ(fileio::replace_file(file, "new", c.rules, problem), c.replaced) << problem;
        // Catches a planted link being renamed over the file: its contents could still read as
        // "new" while the path had become a link to the victim.
        EXPECT_FALSE(fs::is_symlink(file)) << "the file stays a file of its own";
        EXPECT_EQ(read_file(file), c.replaced ? "new" : "old");
        if (victim_was_there) {
            EXPECT_EQ(read_file(victim), "victim");
        } else {
            EXPECT_FALSE(fs::exists(victim)) << "no file is created through the link";
        }
        if (c.replaced) {
            // symlink_status looks at the name itself. A plain fs::exists(temp) follows links and
            // would call a leftover dangling link absent.
            EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << "no temporary left";
        }
        // Clears the planted directory of the refused case as well. On a link, remove_all deletes
        // the link and not what it points to.
        fs::remove_all(temp);
        fs::remove_all(path("elsewhere"));
    }
}

// What stands at the path itself: a link is followed to its file (and kept), a link to
// nothing names the file to create only under rules that say so, anything but a
// regular file and a file this user may not write are left as they are.
TEST_F(FileIo, WhatStandsAtThePathIsReplacedFollowedOrLeftAlone) {
    // The expected outcome, which selects the checks in the switch below. Only kept means that
    // replace_file must return false. The two replaced values share their checks and differ in
    // what stood at the path before.
    enum class After { replaced, kept, link_replaced, through_link };
    struct Case {
        const char* what;
        fileio::ReplaceRules rules;
        std::function<void(const std::string& file, const std::string& target)> make;
        After after;
        const char* problem;
    } cases[] = {
        {"a regular file", LOCKED, [](const std::string& f, const std::string&) { write_file(f, "old"); },
         After::replaced, ""},
        {"a link to a file", LOCKED,
         [](const std::string& f, const std::string& t) {
             write_file(t, "old");
             // Resolved from the link's own folder, this relative name is the same file as
             // `target`, so the test can look at the target directly.
             fs::create_symlink("shared/target", f);
         },
         After::through_link, ""},
        {"a link to nothing, locked rules", LOCKED,
         [](const std::string& f, const std::string&) { fs::create_symlink("shared/target", f); },
         After::link_replaced, ""},
        {"a link to nothing, one temporary a process", UNLOCKED,
         [](const std::string& f, const std::string&) { fs::create_symlink("shared/target", f); },
         After::through_link, ""},
        {"a FIFO", LOCKED, [](const std::string& f, const std::string&) { mkfifo(f.c_str(), 0644); }, After::kept,
         "is not a regular file; it is left as it is"},
        {"a directory", UNLOCKED, [](const std::string& f, const std::string&) { fs::create_directory(f); },
         After::kept, "is not a regular file; it is left as it is"},
        {"a file without write permission", LOCKED,
         [](const std::string& f, const std::string&) {
             // A rename needs write permission on the folder, not on the file it displaces, so it
             // would succeed here. The refusal therefore has to come from a check of the old file.
             write_file(f, "old");
             chmod(f.c_str(), 0444);
         },
         After::kept, "cannot be replaced: Permission denied; it is left as it is"},
        {"a link to a file without write permission", UNLOCKED,
         [](const std::string& f, const std::string& t) {
             write_file(t, "old");
             chmod(t.c_str(), 0444);
             fs::create_symlink("shared/target", f);
         },
         After::kept, "cannot be replaced: Permission denied; it is left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("image"), target = path("shared/target");
        fs::create_directories(path("shared"));
        c.make(file, target);
        // Taken without following links, so that the kept cases can show that a link is still a
        // link and a FIFO still a FIFO.
        auto type_before = fs::symlink_status(file).type();
        std::string problem;
        bool replaced = fileio::replace_file(file, "new", c.rules, problem);
        EXPECT_EQ(replaced, c.after != After::kept) << problem;
        if (!replaced) {
            EXPECT_EQ(problem, c.problem);
        }
        switch (c.after) {
        case After::replaced:
        case After::link_replaced:
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
            EXPECT_EQ(read_file(file), "new");
            // Holds for both cases by different routes: for a regular file the target was never
            // made, and for a dangling link it must not have been created through the link.
            EXPECT_EQ(fs::exists(target), false) << "nothing made at the link's target";
            break;
        case After::through_link:
            EXPECT_TRUE(fs::is_symlink(file)) << "the link stays a link";
            EXPECT_EQ(read_file(target), "new");
            break;
        case After::kept:
            EXPECT_EQ(fs::symlink_status(file).type(), type_before);
            if (fs::is_regular_file(target)) {
                EXPECT_EQ(read_file(target), "old");
            }
            // Contents are read only from a regular file. Opening the kept FIFO for reading would
            // wait for a writer that never comes, and this part runs without the watchdog.
            if (fs::is_regular_file(fs::symlink_status(file))) {
                EXPECT_EQ(read_file(file), "old");
            }
            break;
        }
        EXPECT_EQ(entries(), (std::vector<std::string>{"image", "shared"})) << "no temporary left beside the file";
        if (fs::exists(target)) chmod(target.c_str(), 0644);
        // chmod follows links, and 0644 would take the search permission from a directory, so only
        // a regular file standing at the path itself gets its mode back.
        if (fs::is_regular_file(fs::symlink_status(file))) chmod(file.c_str(), 0644);
        fs::remove_all(file);
        fs::remove_all(path("shared"));
    }
}

TEST_F(FileIo, TheNewFileKeepsTheModeOfTheOld) {
    write_file(path("image"), "old");
    // A mode that a newly created file would not get under the common umask of 022, which gives
    // 0644. The new file has it only if it was carried over.
    ASSERT_EQ(chmod(path("image").c_str(), 0640), 0);
    std::string problem;
    ASSERT_TRUE(fileio::replace_file(path("image"), "new", LOCKED, problem)) << problem;
    struct stat st {};
    ASSERT_EQ(stat(path("image").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file's 0100640 becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A user who may write the folder but not the file: the rename would go through, the
// file must stay. Run in a child that has become that user.
TEST_F(FileIo, AFileThisUserMayNotWriteIsKeptInAFolderItMayWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user (the rule for this user is tested above)";
    // The child needs to create its temporary and rename it in this folder, so a refusal can only
    // be due to the file's own owner and mode.
    ASSERT_EQ(chown(dir_.c_str(), ORDINARY_USER, ORDINARY_USER), 0);
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool replaced;
    } cases[] = {
        {"the user's own read-only file", ORDINARY_USER, 0444, false},
        {"root's file, readable by all", 0, 0644, false},
        {"a file the user may write", ORDINARY_USER, 0644, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("image"), "old");
        ASSERT_EQ(chown(path("image").c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(path("image").c_str(), c.mode), 0);
        // Giving up root cannot be undone in the process that does it, so a child does it and the
        // parent stays root to prepare the next case.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The order matters: setgroups and setgid need root's privilege, which setuid gives
            // away. _exit leaves without running the fixture's destructors, which belong to the
            // parent's copy of the test.
            if (setgroups(0, nullptr) != 0 || setgid(ORDINARY_USER) != 0 || setuid(ORDINARY_USER) != 0) _exit(3);
            std::string problem;
            bool done = fileio::replace_file(path("image"), "new", LOCKED, problem);
            // Exit codes: 0 replaced, 1 refused with the expected message, 2 refused with another
            // one, and 3 above when the user could not be changed. The parent accepts 0 or 1 only,
            // so 2 and 3 fail in each case.
            _exit(done ? 0 : problem == "cannot be replaced: Permission denied; it is left as it is" ? 1 : 2);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.replaced ? 0 : 1);
        EXPECT_EQ(read_file(path("image")), c.replaced ? "new" : "old");
        fs::remove(path("image"));
    }
}

// The end of the process waits for a replacement under way and lets none begin: a
// writer replacing the file over and over is stopped with no temporary beside it.
TEST_F(FileIo, TheEndOfTheProcessLeavesNoTemporary) {
    const std::string file = path("image");
    write_file(file, "0");
    // end_writes stops replacements for the process that calls it, so a child takes that effect
    // and the later tests in this program can still write.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Large enough that most of the writer's time is spent inside a replacement.
        std::atomic<long> turns{0};
        // The loop has no end; the child's _exit stops it. Until then the captured locals stay
        // alive, because the child never leaves this block.
        std::thread([&] {
            std::string text(1 << 20, 'x');
            for (long n = 1;; ++n) {
                // Puts the turn number at the front, so the first 20 characters tell which turn
                // wrote the file. Turn 1 swaps 20 characters for "1:", which makes the text 18
                // shorter, and turn 12 starts it with "12:".
                text.replace(0, 20, std::to_string(n) + ":");
                std::string problem;
                fileio::replace_file(file, text, UNLOCKED, problem);
                // Set after the replacement returns, so a count of 3 means that three are finished
                // and the writer is well into its loop.
                turns = n;
            }
        }).detach();
        while (turns.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fileio::end_writes();
        bool temporary = fs::exists(file + UNLOCKED.temp_suffix);
        // The turn number now in the file. If it differs after the pause below, a replacement went
        // through after end_writes had returned.
        std::string after = read_file(file).substr(0, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bool went_on = read_file(file).substr(0, 20) != after;
        // Two independent findings in one exit code: 1 for a temporary left behind, 2 for writing
        // that went on, 3 for both. The parent tests the bits separately.
        _exit((temporary ? 1 : 0) | (went_on ? 2 : 0));
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a temporary was left at the end";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a replacement began after the end";
}

// ---- The program's own files ---------------------------------------------------------------

// A lock or a log: created when missing, refused where a link or anything but a regular
// file stands, and nothing created or changed through a link.
TEST_F(FileIo, OwnFilesAreOpenedOnlyWhereARegularFileOfTheirNameStands) {
    struct Case {
        const char* what;
        // Gets the fixture as an argument so that the FIFO case can register its FIFO with the
        // watchdog. The other cases ignore it.
        std::function<void(FileIo& t, const std::string& at, const std::string& victim)> make;
        const char* problem;  // "" when it is opened
        const char* after;    // the file's contents after the line was appended
    } cases[] = {
        {"nothing", [](FileIo&, const std::string&, const std::string&) {}, "", "line\n"},
        {"a regular file", [](FileIo&, const std::string& at, const std::string&) { write_file(at, "kept\n"); }, "",
         "kept\nline\n"},
        {"a link to a file", [](FileIo&, const std::string& at, const std::string& v) { fs::create_symlink(v, at); },
         "is a symbolic link; it is not followed", ""},
        {"a link to nothing",
         [](FileIo&, const std::string& at, const std::string& v) {
             fs::remove(v);
             fs::create_symlink(v, at);
         },
         "is a symbolic link; it is not followed", ""},
        {"a FIFO", [](FileIo& t, const std::string&, const std::string&) { t.fifo("own"); }, "is not a regular file", ""},
        {"a directory", [](FileIo&, const std::string& at, const std::string&) { fs::create_directory(at); },
         "is not a regular file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string at = path("own"), victim = path("victim");
        write_file(victim, "victim\n");
        c.make(*this, at, victim);
        bool victim_there = fs::exists(victim);
        std::string problem;
        bool appended = false;
        ASSERT_TRUE(ends_at_once([&] { appended = fileio::append_to_file(at, "line\n", problem); }));
        // An expected problem whose first character is the terminator is the empty string, meaning
        // that the open should succeed.
        EXPECT_EQ(appended, *c.problem == 0) << problem;
        if (appended) {
            EXPECT_EQ(read_file(at), c.after);
        } else {
            EXPECT_EQ(problem, c.problem);
        }
        // The same name as a lock (which leaves the file empty when it is released).
        fileio::FileLock lock;
        // Starts as failed and is overwritten by the step. The lock is tried where the append has
        // just been, so both ways of opening must refuse the same things.
        fileio::FileLock::Try took = fileio::FileLock::Try::failed;
        ASSERT_TRUE(ends_at_once([&] { took = lock.try_take(at, problem); }));
        EXPECT_EQ(took, *c.problem == 0 ? fileio::FileLock::Try::taken : fileio::FileLock::Try::failed);
        lock.release();
        if (victim_there) {
            // Checked after both the append and the lock attempt, so a write or a truncation
            // through the link by either one shows here.
            EXPECT_EQ(read_file(victim), "victim\n");
        } else {
            EXPECT_FALSE(fs::exists(victim)) << "nothing is created through the link";
        }
        fs::remove_all(at);
        fs::remove_all(victim);
    }
}

TEST_F(FileIo, TheLockNamesItsHolderWhileItIsHeld) {
    const std::string at = path("image.lock");
    std::string problem;
    // Two objects in one process must still exclude each other. Classic fcntl record locks belong
    // to the process and would let the second one succeed.
    fileio::FileLock first, second;
    ASSERT_EQ(first.try_take(at, problem), fileio::FileLock::Try::taken) << problem;
    // The holder's process id and a newline, so process 4242 leaves "4242\n" in the file.
    EXPECT_EQ(read_file(at), std::to_string(getpid()) + "\n");
    EXPECT_EQ(second.try_take(at, problem), fileio::FileLock::Try::held);
    EXPECT_EQ(second.holder(), static_cast<long>(getpid()));
    first.release();
    // The same object named this process a moment ago, so holder() has to reflect the file as it
    // is now and not an answer remembered from the refused attempt.
    EXPECT_EQ(second.holder(), 0) << "a released lock names nobody";
    EXPECT_EQ(second.try_take(at, problem), fileio::FileLock::Try::taken) << problem;
    // If the file were removed on release, one process could hold a lock on the deleted file while
    // another created and locked a new one under the same name.
    EXPECT_TRUE(fs::exists(at)) << "the lock file stays, for every run to lock the same one";
}

}  // namespace

namespace {

// The mode the old file had, special bits and all, is the new file's; as root the
// owner is kept too, and giving the file its owner does not take the set-ID bits.
TEST_F(FileIo, TheNewFileKeepsEveryBitOfTheOldMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to keep set-ID bits on a file of another group";
    for (mode_t mode : {0640u, 02640u, 01640u, 02750u, 04640u, 06750u, 07777u}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        write_file(path("image"), "old");
        ASSERT_EQ(chown(path("image").c_str(), ORDINARY_USER, ORDINARY_USER), 0);
        ASSERT_EQ(chmod(path("image").c_str(), mode), 0);
        std::string problem;
        ASSERT_TRUE(fileio::replace_file(path("image"), "new", LOCKED, problem)) << problem;
        struct stat st {};
        ASSERT_EQ(stat(path("image").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, ORDINARY_USER);
        EXPECT_EQ(read_file(path("image")), "new");
        fs::remove(path("image"));
    }
}

// Only a line of decimal digits names a process; anything else names none.
TEST(LockHolder, OnlyALineOfDigitsNamesAProcess) {
    struct Case {
        const char* text;
        long pid;
    } cases[] = {
        {"1234\n", 1234}, {"1234", 1234}, {"1\n", 1},   {"", 0},          {"\n", 0},       {"12abc", 0},
        {"12abc\n", 0},   {"12\nabc", 0}, {" 12\n", 0}, {"+12\n", 0},      {"-12\n", 0},    {"0\n", 0},
        {"12 \n", 0},     {"0x1A\n", 0},  {"12\n\n", 0}, {"99999999999\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fileio::printable(c.text));
        EXPECT_EQ(fileio::parse_holder(c.text), c.pid);
    }
}

// What a held lock's file holds: the holder is named only when the text names a
// process that runs, and a lock that nobody holds names nobody whatever its file says.
TEST_F(FileIo, AHeldLockNamesOnlyAProcessItsFileTrulyNames) {
    const std::string at = path("image.lock");
    pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    struct Case {
        std::string text;
        long holder;
    } cases[] = {
        {std::to_string(getpid()) + "\n", getpid()},
        {"12abc", 0},
        {"", 0},
        {"1abc\n", 0},
        {std::to_string(ended) + "\n", 0},  // a process that has ended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fileio::printable(c.text));
        std::string problem;
        fileio::FileLock holding, waiting;
        ASSERT_EQ(holding.try_take(at, problem), fileio::FileLock::Try::taken) << problem;
        write_file(at, c.text);
        ASSERT_EQ(waiting.try_take(at, problem), fileio::FileLock::Try::held);
        EXPECT_EQ(waiting.holder(), c.holder);
        holding.release();
        write_file(at, c.text);
        EXPECT_EQ(waiting.holder(), 0) << "a lock nobody holds names nobody";
        fs::remove(at);
    }
}

// A lock file is made with the mode, owner and group of the file it guards (less
// execute bits); one that is there is used as it is, its text kept unless it is a
// holder's name; a hard link to another file is not used.
TEST_F(FileIo, ALockFileIsMadeAsTheFileItGuardsAndAnOtherFileIsNeverChanged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files another owner";
    struct Case {
        const char* what;
        mode_t guarded;  // 0: no file yet
        std::function<void(const std::string& lock, const std::string& victim)> plant;
        fileio::FileLock::Try took;
        mode_t lock_mode;  // of a lock made by the run
        const char* after;  // the lock file's text after the release; nullptr: not looked at
    } cases[] = {
        {"made for a 0640 file", 0640, [](const std::string&, const std::string&) {}, fileio::FileLock::Try::taken,
         0640, ""},
        {"made for a 0755 file", 0755, [](const std::string&, const std::string&) {}, fileio::FileLock::Try::taken,
         0644, ""},
        {"made for a 02664 file", 02664, [](const std::string&, const std::string&) {}, fileio::FileLock::Try::taken,
         0664, ""},
        {"made for no file yet", 0, [](const std::string&, const std::string&) {}, fileio::FileLock::Try::taken, 0,
         ""},
        {"there, with another text", 0644, [](const std::string& l, const std::string&) { write_file(l, "keep me\n"); },
         fileio::FileLock::Try::taken, 0, "keep me\n"},
        {"there, naming an earlier holder", 0644, [](const std::string& l, const std::string&) { write_file(l, "1\n"); },
         fileio::FileLock::Try::taken, 0, ""},
        {"a hard link to another file", 0644,
         [](const std::string& l, const std::string& v) { ASSERT_EQ(link(v.c_str(), l.c_str()), 0); },
         fileio::FileLock::Try::failed, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = path("image"), lock_name = "image.lock", lock = path(lock_name);
        const std::string victim = path("victim");
        write_file(victim, "victim\n");
        fileio::FileInFolder file;
        std::string problem;
        if (c.guarded != 0) {
            write_file(image, "old");
            ASSERT_EQ(chown(image.c_str(), ORDINARY_USER, ORDINARY_USER), 0);
            ASSERT_EQ(chmod(image.c_str(), c.guarded), 0);
        }
        c.plant(lock, victim);
        ASSERT_TRUE(file.open(image, LOCKED, problem)) << problem;
        fileio::GuardMode guard = file.guard_mode();
        fileio::LockRules rules{true, guard.mode, guard.set_owner, guard.uid, guard.gid};
        fileio::FileLock held;
        EXPECT_EQ(held.try_take(file.folder(), lock_name, rules, problem), c.took) << problem;
        if (c.took == fileio::FileLock::Try::failed) {
            EXPECT_EQ(problem, "has more than one link; it is not used");
        }
        struct stat st {};
        if (c.lock_mode != 0) {
            ASSERT_EQ(lstat(lock.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.lock_mode);
            EXPECT_EQ(st.st_uid, ORDINARY_USER) << "the lock is the guarded file's owner's";
        } else if (c.guarded == 0) {
            mode_t mask = umask(0);
            umask(mask);
            ASSERT_EQ(lstat(lock.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "a new file's mode";
        }
        held.release();
        if (c.after != nullptr) {
            EXPECT_EQ(read_file(lock), c.after);
        }
        EXPECT_EQ(read_file(victim), "victim\n");
        fs::remove(lock);
        fs::remove(image);
        fs::remove(victim);
    }
}

// The lock is a write lock: a user who may only read the lock file cannot hold it,
// and so cannot keep those who may replace the file waiting.
TEST_F(FileIo, AUserWhoMayOnlyReadTheLockFileCannotHoldIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const std::string at = path("image.lock");
    write_file(at, "");
    ASSERT_EQ(chmod(at.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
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
            took = lock.try_take(at, problem) == fileio::FileLock::Try::taken ? 't' : 'n';
            // With its own descriptor for reading, too.
            int fd = open(at.c_str(), O_RDONLY);
            struct flock want {};
            want.l_type = F_WRLCK;
            want.l_whence = SEEK_SET;
            if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &want) == 0) took = 't';
            if (write(told[1], &took, 1) != 1) _exit(2);
            char end;
            ssize_t n = read(done[0], &end, 1);  // held, if it was had, until the parent has tried
            (void)n;
            _exit(0);
        }
        if (write(told[1], &took, 1) != 1) _exit(2);
        _exit(1);
    }
    close(told[1]);
    close(done[0]);
    char took = 0;
    ASSERT_EQ(read(told[0], &took, 1), 1);
    EXPECT_EQ(took, 'n') << "a user who may only read the lock file held it";
    std::string problem;
    fileio::FileLock root_lock;
    EXPECT_EQ(root_lock.try_take(at, problem), fileio::FileLock::Try::taken) << problem;
    close(done[1]);
    close(told[0]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

}  // namespace
