// The unattended EEPROM run through the real binary, one row of the table per case:
// (image file, card and its faults, input) -> (printed report, exit status, the file
// after, the card's EEPROM after, the production log).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "eep_process.h"
#include "image_text.h"
#include "machine_text.h"
#include "maker_vendor.h"
#include "sim_card_bench.h"

namespace {

// Each run of the program gets at most this many milliseconds. One that overruns is killed, so
// exited stays false and the case stops there instead of comparing half-finished files.
constexpr int RUN_MS = 60000;

using Bytes = std::vector<uint8_t>;
using Id = std::array<uint8_t, 6>;

struct Card {
    unsigned vendor = MAKER_VENDOR_ID;
    unsigned device_id = 0x5402;
    unsigned revision = 0x31;
    // Steers the expectations only. machine_text does not pass it on, so it has to be set by hand
    // to suit the vendor and device, as is also done for the 1011h:0019h card.
    bool is_532 = false;
    int chip_words = 0;  // the serial EEPROM fitted; 0: the one the identity suggests
};
const Card MAKER{};
const Card CLASS_532_128{MAKER_VENDOR_ID, 0x0532, 0x31, true};
const Card CLASS_532_256{MAKER_VENDOR_ID, 0x0532, 0x21, true};
const Card OTHER_MAKER{0x1B2C, 0x5678, 0x10, false};
// Cards the identity takes for 256-byte ones, fitted with the 64-word chip.
const Card CLASS_532_64_WORD_CHIP{MAKER_VENDOR_ID, 0x0532, 0x21, true, 64};
const Card COMPATIBLE_64_WORD_CHIP{0x1011, 0x0019, 0x11, true, 64};
// A card the identity takes for a 128-byte one, fitted with the 128-word chip.
const Card CLASS_532_128_WORD_CHIP{MAKER_VENDOR_ID, 0x0532, 0x31, true, 128};

// The EEPROM size the controller's identity gives, where the chip gives no answer.
std::size_t identity_bytes(const Card& c) { return c.is_532 && (c.revision & 0xF0) != 0x30 ? 256 : 128; }

// secret_link: c46.pkt a link to a file that is no image and nobody's business.
enum class File { none, upper, lower_0x, bad_token, above_ff, short_file, directory, past_limit, secret_link };
const char* const SECRET = "db_password=Tr0ub4dor&3\n";
// stuck_low_template, stuck_high_template: the template of a chip whose data-out line
// is stuck, as large as the identity says.
enum class After { same, advanced, template_of_card, stuck_low_template, stuck_high_template };
// anded: each byte the card's own AND the programmed one (a WRITE that only clears bits).
enum class Eeprom { unchanged, programmed, anded, any };

struct Case {
    const char* name;
    Card card;
    std::vector<std::string> faults;
    File file;
    Id id;
    int offset;  // byte 70h of the file, -1: the card's own
    bool temp_blocked;
    std::string input;
    int runs;
    // What is expected.
    int status;
    std::vector<std::string> printed;  // in the last run's output
    After file_after;
    Eeprom eeprom_after;
    const char* log;  // the outcome of the last log line
    bool no_card = false;
    std::vector<std::string> not_printed = {};  // in the last run's output
};

const Id ID{0x00, 0x5A, 0x54, 0x00, 0x01, 0x00};

// Six pairs of digits and five dashes make 17 characters, which fit the buffer with the closing
// zero.
std::string id_text(const Id& id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
    return buf;
}

// Counts in the last three bytes only and wraps at 24 bits, leaving the first three alone:
// 12-FF-FF plus 1 gives 13-00-00, and FF-FF-FF plus 1 gives 00-00-00.
Id plus(Id id, int n) {
    uint32_t low = static_cast<uint32_t>(id[3] << 16 | id[4] << 8 | id[5]);
    low = (low + static_cast<uint32_t>(n)) & 0xFFFFFF;
    id[3] = static_cast<uint8_t>(low >> 16);
    id[4] = static_cast<uint8_t>(low >> 8);
    id[5] = static_cast<uint8_t>(low);
    return id;
}

// The first byte verified is byte 00h, the low byte of the vendor ID in the card's
// own contents.
std::string verify_error_at_byte_0(unsigned read) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "EEPROM verify error at byte 00h: wrote %02X, read %02X !!", MAKER_VENDOR_ID & 0xFF, read);
    return buf;
}

std::string current(const Id& id) { return "\nCurrent Network ID : " + id_text(id) + " \n"; }
std::string next(const Id& id) { return "Next Network ID    : " + id_text(id) + " \n"; }
// The file's Magic ID (the template card's own, in these files) was not the ID.
const char* const MAGIC_ID_NOTE = "\nThe Magic ID in C46.PKT (";
std::string magic_id_set(const Id& id) {
    return ") was not the network ID: the card's Magic ID is " + id_text(id) + ".\n";
}

const Case CASES[] = {
    // The template's ID edited: the card's Magic ID is the new ID, not the template card's.
    {"normal_run", MAKER, {}, File::upper, ID, -1, false, "", 1, 0, {current(ID), next(plus(ID, 1)), magic_id_set(ID)},
     After::advanced, Eeprom::programmed, "programmed"},
    // From the second run on the file's Magic ID is its ID: nothing to say.
    {"consecutive_runs", MAKER, {}, File::upper, ID, -1, false, "", 3, 0, {current(plus(ID, 2)), next(plus(ID, 3))},
     After::advanced, Eeprom::programmed, "programmed", false, {MAGIC_ID_NOTE}},
    {"carry_into_the_fourth_byte", MAKER, {}, File::upper, {0x00, 0x5A, 0x54, 0x12, 0xFF, 0xFF}, -1, false, "", 1, 0,
     {next({0x00, 0x5A, 0x54, 0x13, 0x00, 0x00})}, After::advanced, Eeprom::programmed, "programmed"},
    {"wrap_of_the_last_three_bytes", MAKER, {}, File::upper, {0x00, 0x5A, 0x54, 0xFF, 0xFF, 0xFF}, -1, false, "", 1, 8,
     {current({0x00, 0x5A, 0x54, 0xFF, 0xFF, 0xFF}), next({0x00, 0x5A, 0x54, 0x00, 0x00, 0x00}), "range wrapped"},
     After::advanced, Eeprom::programmed, "programmed, ID range wrapped"},
    {"lower_case_and_0x", MAKER, {}, File::lower_0x, ID, -1, false, "", 1, 0, {current(ID)}, After::advanced,
     Eeprom::programmed, "programmed"},
    {"missing_file", MAKER, {}, File::none, ID, -1, false, "", 1, 4,
     {"\n\nCan not find C46.PKT !!\n", "\n Write Eeprom Data to c46.pkt \n"}, After::template_of_card,
     Eeprom::unchanged, "template written"},
    {"file_is_a_directory", MAKER, {}, File::directory, ID, -1, false, "", 1, 5, {"Can not read C46.PKT: Is a directory"},
     After::same, Eeprom::unchanged, "file unusable"},
    {"bad_token", MAKER, {}, File::bad_token, ID, -1, false, "", 1, 5,
     {"C46.PKT line 4, column 16: \"G7\" is not a byte value !!\nNothing is written to the EEPROM.\n"}, After::same,
     Eeprom::unchanged, "file unusable"},
    {"value_above_ff", MAKER, {}, File::above_ff, ID, -1, false, "", 1, 5, {"C46.PKT line 4, column 16: \"100\" is not a byte value"},
     After::same, Eeprom::unchanged, "file unusable"},
    {"link_to_a_secret_file", MAKER, {}, File::secret_link, ID, -1, false, "", 1, 5,
     {"C46.PKT line 1, column 1: not a byte value !!\nNothing is written to the EEPROM.\n"}, After::same,
     Eeprom::unchanged, "file unusable", false, {"db_", "Tr0ub4dor"}},
    {"short_file", MAKER, {}, File::short_file, ID, -1, false, "", 1, 5, {"C46.PKT line 8: the file ends after 100 values"},
     After::same, Eeprom::unchanged, "file unusable"},
    {"values_past_the_size_limit", MAKER, {}, File::past_limit, ID, -1, false, "", 1, 5,
     {"C46.PKT is too large: its values go on past the first 1 MiB !!\nNothing is written to the EEPROM.\n"},
     After::same, Eeprom::unchanged, "file unusable"},
    {"offset_beyond_the_image", MAKER, {}, File::upper, ID, 0x7C, false, "", 1, 5,
     {"network ID offset 7Ch at byte 70h is not a place for the ID"}, After::same, Eeprom::unchanged, "file unusable"},
    {"offset_over_byte_70h", MAKER, {}, File::upper, ID, 0x6C, false, "", 1, 5, {"offset 6Ch at byte 70h is not a place"},
     After::same, Eeprom::unchanged, "file unusable"},
    {"offset_over_the_checksum", MAKER, {}, File::upper, ID, 0x7A, false, "", 1, 5, {"offset 7Ah at byte 70h is not a place"},
     After::same, Eeprom::unchanged, "file unusable"},
    {"offset_over_the_magic_id", MAKER, {}, File::upper, ID, 0x16, false, "", 1, 5, {"offset 16h overlaps the Magic ID"},
     After::same, Eeprom::unchanged, "file unusable"},
    {"group_address", MAKER, {}, File::upper, {0x01, 0x5A, 0x54, 0x00, 0x01, 0x00}, -1, false, "", 1, 5,
     {"network ID 01-5A-54-00-01-00 is a group address"}, After::same, Eeprom::unchanged, "file unusable"},
    {"class_532_with_128_bytes", CLASS_532_128, {}, File::upper, ID, -1, false, "", 1, 0, {current(ID)}, After::advanced,
     Eeprom::programmed, "programmed"},
    {"class_532_with_256_bytes", CLASS_532_256, {}, File::upper, ID, -1, false, "", 2, 0, {current(plus(ID, 1))},
     After::advanced, Eeprom::programmed, "programmed"},
    {"other_maker_confirmed", OTHER_MAKER, {}, File::upper, ID, -1, false, "y", 1, 0, {current(ID)}, After::advanced,
     Eeprom::programmed, "programmed"},
    {"other_maker_input_ended", OTHER_MAKER, {}, File::upper, ID, -1, false, "", 1, 9, {"Countinue to run this program?"},
     After::same, Eeprom::unchanged, "card refused"},
    {"other_maker_refused", OTHER_MAKER, {}, File::upper, ID, -1, false, "n", 1, 9, {}, After::same, Eeprom::unchanged,
     "card refused"},
    {"other_maker_id_elsewhere", OTHER_MAKER, {}, File::upper, ID, 0x20, false, "y", 1, 5,
     {"offset 20h at byte 70h, but this card's address is bytes 14h-19h"}, After::same, Eeprom::unchanged,
     "file unusable"},
    {"file_cannot_be_replaced", MAKER, {}, File::upper, ID, -1, true, "", 1, 6,
     {"Can not replace C46.PKT", "The card is not programmed."}, After::same, Eeprom::unchanged, "file not replaced"},
    {"write_protected_chip", MAKER, {"eeprom-write-protect"}, File::upper, ID, -1, false, "", 1, 7,
     {current(ID), "EEPROM verify error at byte 15h: wrote 5A, read 54 !!", "Reject this card"}, After::advanced, Eeprom::unchanged,
     "verify failed"},
    // Each word as the chip made it: the old bits AND the new. The first byte off is the
    // first that needed a bit set: 54h AND 5Ah.
    {"chip_whose_write_only_clears_bits", MAKER, {"eeprom-write-only-clears"}, File::upper, ID, -1, false, "", 1, 7,
     {current(ID), "EEPROM verify error at byte 15h: wrote 5A, read 50 !!", "Reject this card"}, After::advanced,
     Eeprom::anded, "verify failed"},
    {"never_ready_chip", MAKER, {"eeprom-never-ready"}, File::upper, ID, -1, false, "", 1, 7,
     {"Writing EEPROM error: 65 word(s) did not complete !!"}, After::advanced, Eeprom::unchanged, "write failed"},
    {"one_word_never_ready", MAKER, {"eeprom-bad-word"}, File::upper, ID, -1, false, "", 1, 7,
     {"Writing EEPROM error: 1 word(s) did not complete !!"}, After::advanced, Eeprom::any, "write failed"},
    {"no_chip_data_out_low", MAKER, {"eeprom-data-out-low"}, File::upper, ID, -1, false, "", 1, 7,
     {"Writing EEPROM error: 65 word(s)"}, After::advanced, Eeprom::any, "write failed"},
    {"no_chip_data_out_high", MAKER, {"eeprom-data-out-high"}, File::upper, ID, -1, false, "", 1, 7,
     {verify_error_at_byte_0(0xFF)}, After::advanced, Eeprom::any, "verify failed"},
    {"one_data_bit_stuck", MAKER, {"eeprom-data-bit-stuck"}, File::upper, ID, -1, false, "", 1, 7,
     {verify_error_at_byte_0((MAKER_VENDOR_ID & 0xFF) | 0x01)}, After::advanced, Eeprom::any, "verify failed"},
    {"no_card", MAKER, {}, File::upper, ID, -1, false, "", 1, 9, {"No any PCI Ethernet card in this system"}, After::same,
     Eeprom::unchanged, "no card", true},
    // The chip's own width: two cards in a row programmed where the identity rule would
    // have written every word astray.
    {"class_532_with_the_64_word_chip", CLASS_532_64_WORD_CHIP, {}, File::upper, ID, -1, false, "", 2, 0,
     {current(plus(ID, 1)), next(plus(ID, 2))}, After::advanced, Eeprom::programmed, "programmed"},
    {"compatible_card_with_the_64_word_chip", COMPATIBLE_64_WORD_CHIP, {}, File::upper, ID, -1, false, "", 2, 0,
     {current(plus(ID, 1)), next(plus(ID, 2))}, After::advanced, Eeprom::programmed, "programmed"},
    // A chip that gives no answer is sized by the identity.
    {"64_word_chip_data_out_low", CLASS_532_64_WORD_CHIP, {"eeprom-data-out-low"}, File::none, ID, -1, false, "", 1, 4,
     {"\n Write Eeprom Data to c46.pkt \n"}, After::stuck_low_template, Eeprom::unchanged, "template written"},
    {"64_word_chip_data_out_high", COMPATIBLE_64_WORD_CHIP, {"eeprom-data-out-high"}, File::none, ID, -1, false, "", 1,
     4, {"\n Write Eeprom Data to c46.pkt \n"}, After::stuck_high_template, Eeprom::unchanged, "template written"},
    // A 532-class card of revision 3xh: 128 bytes by its identity, also with the larger chip.
    {"class_532_rev_3xh_data_out_high", CLASS_532_128, {"eeprom-data-out-high"}, File::none, ID, -1, false, "", 1, 4,
     {"\n Write Eeprom Data to c46.pkt \n"}, After::stuck_high_template, Eeprom::unchanged, "template written"},
    {"class_532_rev_3xh_128_word_chip_data_out_low", CLASS_532_128_WORD_CHIP, {"eeprom-data-out-low"}, File::none, ID,
     -1, false, "", 1, 4, {"\n Write Eeprom Data to c46.pkt \n"}, After::stuck_low_template, Eeprom::unchanged,
     "template written"},
};

// GoogleTest finds this by its name and prints the row's name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Without faults and with a card this describes the undisturbed machine, whose text card_contents
// also uses as its cache key. The EEPROM file is named relative to the run's directory.
std::string machine_text(const Card& c, const std::vector<std::string>& faults, bool no_card) {
    if (no_card) return MachineText{.video_mode = 3}.text();
    return CardText{.vendor = c.vendor,
                    .device_id = c.device_id,
                    .revision = static_cast<int>(c.revision),
                    .eeprom = "card.eep",
                    .eeprom_words = c.chip_words,
                    .faults = faults}
        .text();
}

uint16_t crc(const Bytes& b, std::size_t n) { return static_cast<uint16_t>(simcard::reference_fcs(b.data(), n) & 0xFFFF); }
// Low byte first: 1234h at 126 puts 34h in byte 126 and 12h in byte 127.
void put_word(Bytes& b, std::size_t at, uint16_t w) {
    b[at] = static_cast<uint8_t>(w);
    b[at + 1] = static_cast<uint8_t>(w >> 8);
}

const std::size_t MAGIC_ID_BYTES[6] = {0x1A, 0x1B, 0x1C, 0x1D, 0x3A, 0x3B};

// The image with its network ID copied into the Magic ID bytes.
Bytes with_magic_id(Bytes image) {
    std::size_t p = image[0x70];
    for (std::size_t k = 0; k < 6; ++k) image[MAGIC_ID_BYTES[k]] = image[p + k];
    return image;
}

// What the EEPROM holds after programming `image`: the Magic ID is the network ID, the
// checksum word(s) in place.
Bytes programmed(Bytes image, const Card& c) {
    image = with_magic_id(image);
    put_word(image, 126, crc(image, 126));
    if (c.is_532 && image.size() == 256) put_word(image, 254, crc(image, 254));
    return image;
}

// The file a run leaves behind: the image as programmed (its Magic ID the network ID,
// on a 532-class card its checksum), with the next ID and its Magic ID copy.
Bytes advanced(Bytes image, const Card& c, const Id& next_id) {
    image = with_magic_id(image);
    if (c.is_532) put_word(image, 126, crc(image, 126));
    std::size_t p = image[0x70];
    for (std::size_t k = 0; k < 6; ++k) image[p + k] = next_id[k];
    return with_magic_id(image);
}

std::map<std::string, std::string> machine_env(const std::string& dir) { return {{"ZNTEST_MACHINE", dir + "/machine.toml"}}; }

// The card's EEPROM as the card itself starts: the template a run writes without a file.
Bytes card_contents(const Card& c) {
    static std::mutex m;
    static std::map<std::string, Bytes> cache;
    std::lock_guard<std::mutex> lock(m);
    const std::string key = machine_text(c, {}, false);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    TempDir dir("zntest-eep-card");
    dir.write("machine.toml", key);
    ProcessResult r =
        run_zntest_in(dir.path(), {"eep"}, c.vendor == OTHER_MAKER.vendor ? "y" : "", machine_env(dir.path()), RUN_MS);
    Bytes b = image_bytes(dir.read("c46.pkt"));
    EXPECT_TRUE(r.exited && r.status == 4) << "ran " << r.ran << ", status " << r.status << ", signal " << r.signal
                                            << ", timed out " << r.timed_out << ":\n"
                                            << r.out;
    return cache[key] = b;
}

class EepRun : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { dir_ = temp_.path(); }
    TempDir temp_{"zntest-eep"};
    std::string dir_;
};

TEST_P(EepRun, ReportStatusFileEepromAndLog) {
    const Case& c = GetParam();
    Bytes card = card_contents(c.card);
    ASSERT_TRUE(card.size() == 128 || card.size() == 256);
    ASSERT_FALSE(HasFailure());
    const std::string pkt = dir_ + "/c46.pkt";
    const std::string eep = dir_ + "/card.eep";
    write_file(dir_ + "/machine.toml", machine_text(c.card, c.faults, c.no_card));
    write_file(eep, image_text(card, false));

    Bytes image = card;
    std::size_t p = c.offset >= 0 ? static_cast<std::size_t>(c.offset) : image[0x70];
    if (p + 6 <= image.size())
        for (std::size_t k = 0; k < 6; ++k) image[p + k] = c.id[k];
    if (c.offset >= 0) image[0x70] = static_cast<uint8_t>(c.offset);
    std::string text = image_text(image, true);
    switch (c.file) {
    case File::none: text.clear(); break;
    case File::upper: break;
    case File::lower_0x: {
        text.clear();
        char e[8];
        for (std::size_t i = 0; i < image.size(); ++i) {
            std::snprintf(e, sizeof e, i % 3 == 0 ? "0x%x" : (i % 3 == 1 ? "%x" : "%02x"), image[i]);
            text += e;
            text += i % 7 == 6 ? "\n" : (i % 2 ? "\t " : " ");
        }
        text += "\nanything after the image is not read: zz\n";
        break;
    }
    case File::bad_token: text.replace(text.find("\r\n", 52) + 2 + 3 * 5, 2, "G7"); break;
    case File::above_ff: text.replace(text.find("\r\n", 52) + 2 + 3 * 5, 2, "100"); break;
    case File::short_file: text = image_text(Bytes(image.begin(), image.begin() + 100), true); break;
    case File::directory: std::filesystem::create_directory(pkt); break;
    case File::past_limit: text = std::string(1 << 20, ' ') + text; break;
    case File::secret_link:
        write_file(dir_ + "/secret", SECRET);
        std::filesystem::create_symlink("secret", pkt);
        break;
    }
    if (c.file != File::none && c.file != File::directory && c.file != File::secret_link) write_file(pkt, text);
    if (c.temp_blocked) std::filesystem::create_directory(dir_ + "/c46.pkt.new");
    const std::string before = read_file(pkt);

    ProcessResult r;
    for (int run = 0; run < c.runs; ++run) {
        r = run_zntest_in(dir_, {"eep"}, c.input, machine_env(dir_), RUN_MS);
        ASSERT_TRUE(r.exited) << "run " << run << " did not end by itself:\n" << r.out;
        if (run + 1 < c.runs) {
            // Each run programs the ID the one before announced as next.
            EXPECT_NE(r.out.find(current(plus(c.id, run))), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(next(plus(c.id, run + 1))), std::string::npos) << r.out;
        }
    }
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& s : c.printed) EXPECT_NE(r.out.find(s), std::string::npos) << "missing \"" << s << "\" in:\n" << r.out;
    if (c.runs == 1 && r.out.find(MAGIC_ID_NOTE) != std::string::npos) {
        // The note names the Magic ID the file held.
        Id magic;
        for (std::size_t k = 0; k < 6; ++k) magic[k] = image[MAGIC_ID_BYTES[k]];
        EXPECT_NE(r.out.find(MAGIC_ID_NOTE + id_text(magic) + magic_id_set(c.id)), std::string::npos) << r.out;
    }
    for (const std::string& s : c.not_printed) EXPECT_EQ(r.out.find(s), std::string::npos) << "\"" << s << "\" in:\n" << r.out;

    switch (c.file_after) {
    case After::same:
        if (c.file == File::directory) {
            EXPECT_TRUE(std::filesystem::is_directory(pkt));
        } else {
            EXPECT_EQ(read_file(pkt), before);
        }
        break;
    case After::template_of_card: EXPECT_EQ(read_file(pkt), image_text(card, true)); break;
    case After::stuck_low_template: EXPECT_EQ(read_file(pkt), image_text(Bytes(identity_bytes(c.card), 0x00), true)); break;
    case After::stuck_high_template: EXPECT_EQ(read_file(pkt), image_text(Bytes(identity_bytes(c.card), 0xFF), true)); break;
    case After::advanced: {
        // Each run's image is the one the run before left behind.
        Bytes expect = image;
        for (int run = 0; run < c.runs; ++run) expect = advanced(expect, c.card, plus(c.id, run + 1));
        EXPECT_EQ(read_file(pkt), image_text(expect, true));
        break;
    }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/c46.pkt.new") && !c.temp_blocked) << "temporary file left behind";

    Bytes eeprom = image_bytes(read_file(eep));
    switch (c.eeprom_after) {
    case Eeprom::unchanged: EXPECT_EQ(eeprom, card); break;
    case Eeprom::programmed: {
        Bytes last = image;
        for (int run = 0; run + 1 < c.runs; ++run) last = advanced(last, c.card, plus(c.id, run + 1));
        EXPECT_EQ(eeprom, programmed(last, c.card));
        break;
    }
    case Eeprom::anded: {
        Bytes anded = programmed(image, c.card);
        ASSERT_EQ(anded.size(), card.size());
        for (std::size_t i = 0; i < anded.size(); ++i) anded[i] &= card[i];
        EXPECT_EQ(eeprom, anded);
        break;
    }
    case Eeprom::any: break;
    }

    // One line a run; the last one names the card and the outcome.
    std::string log = read_file(dir_ + "/c46.log");
    int lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(lines, c.runs) << log;
    std::size_t from = lines > 1 ? log.rfind('\n', log.size() - 2) + 1 : 0;
    std::string last = log.substr(from);
    char card_part[48];
    std::snprintf(card_part, sizeof card_part, "card 00:03  %04X:%04X  ID ", c.card.vendor, c.card.device_id);
    if (c.no_card) std::snprintf(card_part, sizeof card_part, "card none  ID -  ");
    EXPECT_NE(last.find(card_part), std::string::npos) << last;
    const std::string outcome = std::string("  ") + c.log + "\n";
    EXPECT_TRUE(last.size() >= outcome.size() && last.compare(last.size() - outcome.size(), outcome.size(), outcome) == 0)
        << last;
}

INSTANTIATE_TEST_SUITE_P(Table, EepRun, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
