// The image file's tokenizer, writer and atomic replacement, and the network ID rules
// of the unattended run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "core/eeprom_auto_program.h"
#include "eeprom/image_file.h"
#include "temp_dir.h"

namespace {

// Runs the image text functions and the network ID rules on tables and hand-built images, then the
// file functions on real files. The table tests compare result, problem report and stored bytes
// for each row, with no file involved. The file tests share a fixture that makes a fresh temporary
// directory the working directory, because the image, lock and temporary names they pass are
// relative. The network ID tests place an ID in a zeroed image, store its offset at byte 70h, and
// then check or advance it.
struct TokenCase {
    const char* text;
    std::size_t count;
    ImageRead result;
    // Lines count from 1. Rows that end in ok leave it 0, since the test does not compare it for
    // them.
    int line;
    // Counts from 1, with a tab as one column: in "01\t\tZZ" the bad token starts at column 5. It
    // is compared for bad_token only.
    int column;
    const char* token;  // the bad token as shown: only a few letters and digits are
    // The bytes stored before the problem; their number is also the expected p.got.
    std::vector<uint8_t> values;
};

const TokenCase TOKENS[] = {
    {"\r\n00 1A ff 0x7 0Xfe", 5, ImageRead::ok, 0, 0, "", {0x00, 0x1A, 0xFF, 0x07, 0xFE}},
    {"1 2\n\n3\t\t4 5 and anything after", 5, ImageRead::ok, 0, 0, "", {1, 2, 3, 4, 5}},
    {"01 02\n03 100 05", 5, ImageRead::bad_token, 2, 4, "100", {1, 2, 3}},
    {"01 0x100", 2, ImageRead::bad_token, 1, 4, "", {1}},
    {"01 0x", 2, ImageRead::bad_token, 1, 4, "0x", {1}},
    {"01 x1", 2, ImageRead::bad_token, 1, 4, "x1", {1}},
    {"01 -1", 2, ImageRead::bad_token, 1, 4, "", {1}},
    {"01,02", 2, ImageRead::bad_token, 1, 1, "", {}},
    {"\n\n0G", 1, ImageRead::bad_token, 3, 1, "0G", {}},
    {"01\t\tZZ", 2, ImageRead::bad_token, 1, 5, "ZZ", {1}},
    {"\r\n00 11\r\n  1234", 3, ImageRead::bad_token, 3, 3, "1234", {0, 0x11}},
    {"12345", 1, ImageRead::bad_token, 1, 1, "", {}},
    {"0123456789ABCDEFGH", 1, ImageRead::bad_token, 1, 1, "", {}},
    // A link to a file that is not an image: nothing of its contents is shown.
    {"root:x:0:0:root:/root:/bin/bash\n", 1, ImageRead::bad_token, 1, 1, "", {}},
    {"pass=hunter2", 1, ImageRead::bad_token, 1, 1, "", {}},
    {"0\x01", 1, ImageRead::bad_token, 1, 1, "", {}},
    {"\xc3\xa4", 1, ImageRead::bad_token, 1, 1, "", {}},
    {"\r\n01 02\r\n03 ", 4, ImageRead::short_file, 3, 0, "", {1, 2, 3}},
    {"", 1, ImageRead::short_file, 1, 0, "", {}},
};

TEST(ImageFile, TokenizerTakesTheFirstValuesAndNamesTheLineOfAProblem) {
    for (const TokenCase& c : TOKENS) {
        SCOPED_TRACE(c.text);
        uint8_t out[8];
        // No row expects 0xEE, so a value that is counted in p.got but not stored shows up as a
        // mismatch below.
        std::memset(out, 0xEE, sizeof out);
        ImageProblem p;
        EXPECT_EQ(parse_image_text(c.text, c.count, out, p), c.result);
        EXPECT_EQ(p.got, c.values.size());
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.values.size()), c.values);
        if (c.result != ImageRead::ok) {
            EXPECT_EQ(p.line, c.line);
            EXPECT_EQ(p.token, c.token);
        }
        if (c.result == ImageRead::bad_token) {
            EXPECT_EQ(p.column, c.column);
        }
    }
}

TEST(ImageFile, ProblemTexts) {
    ImageProblem p;
    p.kind = ImageRead::bad_token;
    p.line = 4;
    p.column = 16;
    p.token = "G7";
    EXPECT_EQ(image_problem_text(p), "C46.PKT line 4, column 16: \"G7\" is not a byte value");
    // Without a token the message drops the quoted part but keeps the line and column.
    p.token.clear();
    EXPECT_EQ(image_problem_text(p), "C46.PKT line 4, column 16: not a byte value");
    // The same object is used on: column 16 is still set but must not appear in the text for a
    // short file.
    p.kind = ImageRead::short_file;
    p.got = 100;
    p.line = 8;
    EXPECT_EQ(image_problem_text(p), "C46.PKT line 8: the file ends after 100 values");
    p.kind = ImageRead::too_large;
    EXPECT_EQ(image_problem_text(p), "C46.PKT is too large: its values go on past the first 1 MiB");
}

TEST(ImageFile, FormatIsALineBreakThenSixteenEntriesALine) {
    uint8_t b[128];
    // The sum passes 0xFF at i = 96 and the cast wraps it to 0, so the last byte is 0xA0 + 127 =
    // 0x11F, cut to 0x1F.
    for (int i = 0; i < 128; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    std::string lower = format_image_text(b, 128, false);
    std::string upper = format_image_text(b, 128, true);
    // Each of the 8 lines is a two-character line break and 16 entries of two digits and a blank,
    // 400 characters in all.
    EXPECT_EQ(lower.size(), 8 * (2 + 16 * 3));
    EXPECT_EQ(lower.substr(0, 8), "\r\na0 a1 ");
    EXPECT_EQ(upper.substr(0, 8), "\r\nA0 A1 ");
    EXPECT_EQ(upper.substr(upper.size() - 3), "1F ") << "a blank and no line break at the end";
    // The sixteenth entry starts at 2 + 15 * 3 = 47. Seven characters from there cover it, its
    // blank, the line break and the first entry of the next line.
    EXPECT_EQ(upper.substr(47, 7), "AF \r\nB0");
}

class ImageFileDir : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
        // Must be read before the change of directory, as TearDown returns to it.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    // Runs before temp_ is destroyed, so the process is no longer inside the temporary directory
    // by then.
    void TearDown() override { std::filesystem::current_path(old_); }
    TempDir temp_{"zntest-image"};
    std::string dir_;
    std::filesystem::path old_;
};

TEST_F(ImageFileDir, ReplaceLeavesNoTemporaryAndFailsWithoutTouchingTheFile) {
    uint8_t b[16] = {1, 2, 3};
    std::string problem;
    write_file(IMAGE_FILE_NAME, "old contents");
    ASSERT_TRUE(replace_image_file(IMAGE_FILE_NAME, b, 16, true, problem)) << problem;
    EXPECT_EQ(read_file(IMAGE_FILE_NAME), format_image_text(b, 16, true));
    EXPECT_FALSE(std::filesystem::exists(IMAGE_TEMP_NAME));

    // A directory at the temporary name cannot be opened for writing, not even by the super-user,
    // so the replacement fails before it reaches the image file.
    std::filesystem::create_directory(IMAGE_TEMP_NAME);
    // A changed byte makes a wrongly written file differ from the earlier one; it is set back
    // below to rebuild the expected text.
    b[0] = 9;
    EXPECT_FALSE(replace_image_file(IMAGE_FILE_NAME, b, 16, true, problem));
    EXPECT_NE(problem.find("c46.pkt.new"), std::string::npos) << problem;
    b[0] = 1;
    EXPECT_EQ(read_file(IMAGE_FILE_NAME), format_image_text(b, 16, true));
}

TEST_F(ImageFileDir, ALinkedFileIsReplacedWhereItLivesAndKeepsItsPermissions) {
    std::filesystem::create_directory("shared");
    write_file("shared/line1.pkt", "old");
    // chmod sets the mode exactly, whatever the umask, so the check below has a known value to
    // compare with.
    chmod("shared/line1.pkt", 0640);
    std::filesystem::create_symlink("shared/line1.pkt", IMAGE_FILE_NAME);
    uint8_t b[16] = {7};
    std::string problem;
    {
        ImageFileLock lock;
        ASSERT_EQ(lock.acquire(LockWait{100}, problem), LockResult::taken) << problem;
        EXPECT_TRUE(std::filesystem::exists("shared/line1.pkt.lock")) << "the lock lives beside the target";
        ASSERT_TRUE(replace_image_file(IMAGE_FILE_NAME, b, 16, false, problem)) << problem;
    }
    // A rename onto the link's own name would have put a regular file in its place.
    EXPECT_TRUE(std::filesystem::is_symlink(IMAGE_FILE_NAME));
    EXPECT_EQ(read_file("shared/line1.pkt"), format_image_text(b, 16, false));
    EXPECT_EQ(std::filesystem::status("shared/line1.pkt").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    EXPECT_FALSE(std::filesystem::exists("shared/line1.pkt.new"));
}

TEST_F(ImageFileDir, MissingOnlyWhenTheFileDoesNotExist) {
    uint8_t out[4];
    ImageProblem p;
    EXPECT_EQ(read_image_file(IMAGE_FILE_NAME, 4, out, p), ImageRead::missing);
    // Something now exists at the path, so the answer has to change from missing to unreadable.
    std::filesystem::create_directory(IMAGE_FILE_NAME);
    EXPECT_EQ(read_image_file(IMAGE_FILE_NAME, 4, out, p), ImageRead::unreadable);
    EXPECT_EQ(p.reason, "Is a directory");
}

// A FIFO is refused unread: opening it would wait for a writer that never comes.
TEST_F(ImageFileDir, AFifoIsUnreadableAtOnce) {
    ASSERT_EQ(mkfifo(IMAGE_FILE_NAME, 0644), 0);
    uint8_t out[4];
    ImageProblem p;
    // The read runs on its own thread so that a blocked open fails the test instead of hanging it.
    auto read = std::async(std::launch::async, [&] { return read_image_file(IMAGE_FILE_NAME, 4, out, p); });
    bool at_once = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!at_once) {
        // With O_NONBLOCK this open fails when no reader is there, hence the check of end. Opening
        // and closing the write end gives a waiting reader end of file, without which read.get()
        // below would never return.
        int end = open(IMAGE_FILE_NAME, O_WRONLY | O_NONBLOCK);  // lets the reader go, with nothing to read
        if (end >= 0) close(end);
    }
    EXPECT_TRUE(at_once) << "it waited on the FIFO";
    // get() also waits for the other thread to finish with p, so it has to come before p is read.
    EXPECT_EQ(read.get(), ImageRead::unreadable);
    EXPECT_EQ(image_problem_text(p), "Can not read C46.PKT: Not a regular file");
}

// Values are looked for in the first MiB: a file whose values lie beyond it is too
// large, one that holds them within it may go on with anything.
TEST_F(ImageFileDir, ValuesPastTheSizeBoundMakeTheFileTooLarge) {
    // These are 13 characters. The second case puts IMAGE_FILE_LIMIT - 13 blanks before them, so
    // the last digit is the last byte within the bound.
    const std::string values = "\r\n01 02 03 04";
    struct Case {
        const char* what;
        std::string text;
        ImageRead result;
    } cases[] = {
        {"values after a MiB of blanks", std::string(IMAGE_FILE_LIMIT, ' ') + values, ImageRead::too_large},
        {"values in the last bytes of the bound", std::string(IMAGE_FILE_LIMIT - values.size(), ' ') + values,
         ImageRead::ok},
        {"values, then more than a MiB of anything", values + " " + std::string(IMAGE_FILE_LIMIT, 'z'), ImageRead::ok},
        {"a short file within the bound", std::string(1000, ' ') + "01 02", ImageRead::short_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(IMAGE_FILE_NAME, c.text);
        uint8_t out[4] = {};
        ImageProblem p;
        EXPECT_EQ(read_image_file(IMAGE_FILE_NAME, 4, out, p), c.result) << image_problem_text(p);
        if (c.result == ImageRead::ok) {
            EXPECT_EQ(out[3], 4);
        }
    }
}

TEST_F(ImageFileDir, LockIsExclusiveAndWaitsBounded) {
    std::string problem;
    ImageFileLock first;
    ASSERT_EQ(first.acquire(LockWait{100}, problem), LockResult::taken) << problem;
    // Two lock objects in one process must exclude each other too; fcntl's per-process record
    // locks would let the second one in.
    ImageFileLock second;
    EXPECT_EQ(second.acquire(LockWait{50}, problem), LockResult::timed_out);
    EXPECT_EQ(problem, "c46.pkt.lock: held by another run");
    first.release();
    // The object that timed out can be used again once the first has let go.
    EXPECT_EQ(second.acquire(LockWait{50}, problem), LockResult::taken) << problem;
}

struct IdCase {
    const char* name;
    int offset;
    uint8_t first_byte;
    bool is_532;
    std::size_t size;
    bool maker;
    const char* problem;  // a part of the text, "" when usable
    // When given, these bytes are written over first_byte at the offset.
    std::vector<uint8_t> id = {};  // the ID at the offset, when not all first_byte and zeros
};

// An ID covers offset to offset + 5: from 6Ah it ends at 6Fh, from 6Bh it would cover byte 70h,
// which holds the offset itself. The Magic ID copy puts the ID's first four bytes at 1Ah-1Dh and
// its last two at 3Ah-3Bh. An ID at 1Ah or 36h therefore gets its own bytes written back, while
// one at 38h has its third and fourth bytes overwritten by its last two.
const IdCase IDS[] = {
    {"default place", 0x14, 0x00, false, 128, true, ""},
    {"last place before the checksum", 0x78, 0x00, false, 128, true, ""},
    {"just before the checksum", 0x71, 0x00, false, 128, true, ""},
    {"beyond the image", 0x7B, 0x00, false, 128, true, "not a place"},
    {"over byte 70h", 0x6B, 0x00, false, 128, true, "not a place"},
    {"ends at byte 6Fh", 0x6A, 0x00, false, 128, true, ""},
    {"in the upper half of 256 bytes", 0x90, 0x00, true, 256, true, ""},
    {"over the second checksum", 0xFA, 0x00, true, 256, true, "not a place"},
    {"after the checksum of a 256-byte card", 0x80, 0x00, true, 256, true, ""},
    {"group address", 0x14, 0x01, false, 128, true, "group address"},
    {"other maker at 14h", 0x14, 0x00, false, 128, false, ""},
    {"other maker elsewhere", 0x40, 0x00, false, 128, false, "bytes 14h-19h"},
    {"over the Magic ID", 0x38, 0x00, false, 128, true, "overlaps the Magic ID"},
    {"on the Magic ID's first bytes", 0x1A, 0x00, false, 128, true, ""},
    {"ending on the Magic ID's last bytes", 0x36, 0x00, false, 128, true, ""},
    // At 19h the Magic ID copy shifts the ID by one byte: the next ID (00-00-00-00-00-00)
    // survives its copy, but this one, which the card is programmed with, would not.
    {"over the Magic ID, this ID spoilt by its copy", 0x19, 0x00, false, 128, true, "overlaps the Magic ID",
     {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}},
    {"over the Magic ID, both copies harmless", 0x19, 0x00, false, 128, true, "", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

TEST(NetworkId, OffsetAndAddressRules) {
    for (const IdCase& c : IDS) {
        SCOPED_TRACE(c.name);
        uint8_t image[256] = {};
        image[0x70] = static_cast<uint8_t>(c.offset);
        // An ID that would run past the image is not written: 7Bh + 6 is 129, more than 128.
        if (c.offset + 6 <= static_cast<int>(c.size) && c.offset != 0x6B) image[c.offset] = c.first_byte;
        for (std::size_t k = 0; k < c.id.size(); ++k) image[static_cast<std::size_t>(c.offset) + k] = c.id[k];
        image[0x70] = static_cast<uint8_t>(c.offset);
        std::string p = network_id_problem(image, c.size, c.is_532, c.maker);
        // Searching for an empty part succeeds in any text, so usable rows compare the whole
        // result instead.
        if (*c.problem == 0) {
            EXPECT_EQ(p, "");
        } else {
            EXPECT_NE(p.find(c.problem), std::string::npos) << p;
        }
    }
}

TEST(NetworkId, AdvanceCarriesThroughThreeBytesAndCopiesTheMagicId) {
    uint8_t image[128] = {};
    image[0x70] = 0x14;
    const uint8_t id[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xFF};
    std::memcpy(image + 0x14, id, 6);
    // The last byte goes from FF to 00 and carries into the one before, 44 to 45. False means that
    // the lower three bytes did not wrap.
    EXPECT_FALSE(advance_network_id(image));
    const uint8_t next[6] = {0x00, 0x11, 0x22, 0x33, 0x45, 0x00};
    EXPECT_EQ(0, std::memcmp(image + 0x14, next, 6));
    EXPECT_EQ(0, std::memcmp(image + 0x1A, next, 4));
    // The Magic ID is split: the new ID's first four bytes are at 1Ah and its last two at 3Ah.
    EXPECT_EQ(0, std::memcmp(image + 0x3A, next + 4, 2));

    const uint8_t top[6] = {0x00, 0x11, 0x22, 0xFF, 0xFF, 0xFF};
    std::memcpy(image + 0x14, top, 6);
    EXPECT_TRUE(advance_network_id(image)) << "the wrap is reported";
    // The carry stops at the fourth byte, so the first three stay 00-11-22 and only the lower
    // three start again from zero.
    const uint8_t wrapped[6] = {0x00, 0x11, 0x22, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(image + 0x14, wrapped, 6));
}

}  // namespace
