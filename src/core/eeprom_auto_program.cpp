// The unattended run. The whole file is read and checked before any word is written;
// the file with the next network ID replaces the old one before the card is
// programmed, so that a run killed at any moment loses at most one ID and never hands
// one out twice. However the run ends (its own end, the start-up's, a signal's on a
// thread of its own) it leaves one line in the log and one record.
#include "core/eeprom_auto_program.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "base/adapter/result_report.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/hw/port_access.h"
#include "base/model/register_model.h"
#include "base/model/run_state.h"
#include "eeprom/image_file.h"
#include "fileio/own_file.h"
#include "platform/line_pool.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t MAGIC_ID_BYTES[6] = {0x1A, 0x1B, 0x1C, 0x1D, 0x3A, 0x3B};

void print_id(const char* label, const uint8_t* id) { console_printf("%s%s \n", label, network_id_text(id).c_str()); }

// What an end of the run needs, on whichever thread it comes: the program's thread
// keeps it under the lock, and holds the lock over every step that writes something
// (the file's replacement, each EEPROM word), so that an end seen meanwhile names
// exactly what was written and nothing is written after its line.
struct RunState {
    std::recursive_mutex lock;
    bool logged = false;               // the run's line and record are written
    bool started = false;              // the start-up is over: the run proper goes on
    std::optional<ResultCard> card;    // the card the run works on, once chosen
    std::string id;                    // the network ID the run uses (the file is past it)
    int words_total = 0;               // the words a whole programming writes
    EepromResult record{};             // the run's record, filled in as the run gets there
    std::string log_note;              // added to the log's outcome (what the pool did not take)
};
// Never destroyed: an end on another thread may use it while the process goes away.
RunState& g_run = *new RunState;
// An end is under way: the program's thread takes the lock for no further step, so that
// the end has it after the step in hand.
std::atomic<bool> g_end_wanted{false};

// An end that may come from another thread waits this long for the program's thread to
// finish the step it is in (a word's write, the file's replacement).
constexpr auto END_LOCK_WAIT = std::chrono::seconds(5);
constexpr auto END_LOCK_POLL = std::chrono::milliseconds(5);

// The log's line and the record, with the lock held (or given up on).
void write_end(int status, const std::string& outcome, const std::string& log_outcome) {
    g_run.logged = true;
    std::string line_outcome = log_outcome + g_run.log_note;
    log_eep_run(g_run.id, line_outcome.c_str(), g_run.card ? &*g_run.card : nullptr);
    EepromResult r = g_run.record;
    r.exit_status = status;
    report_result(g_run.card, "production_run", outcome.c_str(), r);
}

int finish(int status, const std::string& id, const char* outcome, const std::string& problem = "") {
    // No receive process may be left running on the rings when the program ends.
    if (init_enabled == INIT_ENABLED_MAGIC) csr_write(CSR6, csr_read(CSR6) & CSR6_STOP_MASK);
    if (g_end_wanted.load()) process_exit(status);  // the end under way writes the line
    std::lock_guard<std::recursive_mutex> lock(g_run.lock);
    // An end on another thread has written the run's line: this thread goes no further.
    if (g_run.logged) process_exit(status);
    g_run.id = id;
    g_run.record.problem = problem;
    write_end(status, outcome, outcome);
    return status;
}

// Takes the lock for a step that writes; a run that has ended meanwhile stops here.
void begin_writing_step() {
    if (g_end_wanted.load()) process_exit(EEP_WRITE_FAILED);  // the end under way decides the status
    g_run.lock.lock();
    if (!g_run.logged) return;
    g_run.lock.unlock();
    process_exit(EEP_WRITE_FAILED);  // the end under way decides the status; this waits for it
}

struct WordCount final : WordGate {
    void begin() override { begin_writing_step(); }
    void end(int words_written) override {
        g_run.record.words_written = words_written;
        g_run.lock.unlock();
    }
};

std::string start_up_outcome(int status) {
    switch (status) {
    case EEP_SELECTION_QUIT: return "selection quit";
    case EEP_CARD_UNREACHABLE: return "card not reachable";
    case EEP_NO_RING_MEMORY: return "no descriptor memory";
    case EEP_NO_CARD: return "card refused";
    default: return "ended with status " + std::to_string(status);
    }
}

// The end of the process. A status above SIGNAL_STATUS_BASE is a signal's, on the
// signal's thread; every other end of an eep run comes on the program's thread (its
// own exits, the end of the input at the selection or the question, the machine giving
// up the card), where the card's registers may be read.
void end_of_run(int status) {
    g_end_wanted.store(true);
    std::unique_lock<std::recursive_mutex> lock(g_run.lock, std::defer_lock);
    // The program's thread, stopped in its own end while it held the lock, never gives
    // it back: the line is written all the same, from what the run had noted.
    auto give_up = std::chrono::steady_clock::now() + END_LOCK_WAIT;
    while (!lock.try_lock() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(END_LOCK_POLL);
    if (g_run.logged) return;
    const bool signal = status > SIGNAL_STATUS_BASE;
    if (!signal && !g_run.started) {
        // The start-up ended it: a card refused or lost has been selected.
        if (status != EEP_SELECTION_QUIT) g_run.card = result_card();
        std::string outcome = start_up_outcome(status);
        write_end(status, outcome, outcome);
        return;
    }
    std::string outcome = signal ? "interrupted" : status == EEP_CARD_UNREACHABLE ? "card not reachable"
                                                                                 : start_up_outcome(status);
    g_run.record.problem =
        signal ? "ended by signal " + std::to_string(status - SIGNAL_STATUS_BASE) : g_run.record.problem;
    // An ID taken from the pool and not yet given its outcome: the run was stopped
    // with it. Only with the lock: the program's thread may be using the connection.
    if (lock.owns_lock() && id_pool_outcome_open()) {
        PoolAnswer noted = id_pool_outcome("interrupted");
        if (noted.end != PoolEnd::ok) g_run.log_note = ", outcome not in the pool";
    }
    std::string log_outcome = outcome;
    if (g_run.started)
        log_outcome += ", " + std::to_string(g_run.record.words_written) + " of " + std::to_string(g_run.words_total) +
                       " words written";
    write_end(status, outcome, log_outcome);
}

void tell_holder(long holder) {
    console_printf("\n%s; waiting up to %d s\n", lock_holder_text(holder).c_str(), IMAGE_LOCK_WAIT_MS / 1000);
}

bool overlaps(std::size_t p, std::size_t first, std::size_t last) { return p <= last && first <= p + 5; }

// The card's Magic ID is its network ID: the ID at the offset, copied into the Magic ID
// bytes.
void copy_id_to_magic_id(uint8_t* image) {
    uint8_t copy[6];
    std::memcpy(copy, image + image[NETID_OFFSET_BYTE], 6);
    for (int k = 0; k < 6; ++k) image[MAGIC_ID_BYTES[k]] = copy[k];
}

// Whether the copy into the Magic ID bytes leaves the ID itself as it is.
bool magic_copy_keeps_id(const uint8_t* image, std::size_t size) {
    uint8_t trial[256];
    std::memcpy(trial, image, size);
    copy_id_to_magic_id(trial);
    std::size_t p = image[NETID_OFFSET_BYTE];
    return std::memcmp(trial + p, image + p, 6) == 0;
}

void magic_id_of(const uint8_t* image, uint8_t* out) {
    for (int k = 0; k < 6; ++k) out[k] = image[MAGIC_ID_BYTES[k]];
}

// The last three bytes of the ID as one number, most significant first, plus one; a
// carry out of them is dropped. True when they wrapped to 00-00-00.
bool count_up(uint8_t* id) {
    uint32_t low = static_cast<uint32_t>(id[3] << 16 | id[4] << 8 | id[5]);
    low = (low + 1) & 0xFFFFFF;
    id[3] = static_cast<uint8_t>(low >> 16);
    id[4] = static_cast<uint8_t>(low >> 8);
    id[5] = static_cast<uint8_t>(low);
    return low == 0;
}

}  // namespace

void log_eep_run_ends() { at_process_exit(end_of_run); }

void eep_card_chosen() {
    std::lock_guard<std::recursive_mutex> lock(g_run.lock);
    g_run.card = result_card();
}

void eep_no_card() {
    std::lock_guard<std::recursive_mutex> lock(g_run.lock);
    g_run.card.reset();
    write_end(EEP_NO_CARD, "no card", "no card");
}

void log_eep_run(const std::string& id, const char* outcome, const ResultCard* found) {
    char when[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    char card[40] = "card none";
    if (found != nullptr)
        std::snprintf(card, sizeof card, "card %02X:%02X  %04X:%04X", found->bus, found->device, found->vendor_id,
                      found->device_id);
    char line[192];
    int n = std::snprintf(line, sizeof line, "%s  %s  ID %s  %s\n", when, card, id.empty() ? "-" : id.c_str(), outcome);
    std::size_t length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof line - 1) : 0;
    std::string problem;
    if (!fileio::append_to_file(PRODUCTION_LOG_NAME, std::string_view(line, length), problem))
        console_printf("Can not append to C46.LOG: %s\n", problem.c_str());
}

std::string network_id_problem(const uint8_t* image, std::size_t size, bool is_532_class, bool maker) {
    std::size_t p = image[NETID_OFFSET_BYTE];
    char buf[96];
    if (!maker && p != OTHER_MAKER_ID_BYTE) {
        std::snprintf(buf, sizeof buf, "offset %02Xh at byte 70h, but this card's address is bytes 14h-19h",
                      static_cast<unsigned>(p));
        return buf;
    }
    bool second_checksum = is_532_class && size == 256;
    if (p + 6 > size || overlaps(p, NETID_OFFSET_BYTE, NETID_OFFSET_BYTE) || overlaps(p, 126, 127) ||
        (second_checksum && overlaps(p, 254, 255))) {
        std::snprintf(buf, sizeof buf, "network ID offset %02Xh at byte 70h is not a place for the ID",
                      static_cast<unsigned>(p));
        return buf;
    }
    if (image[p] & 1) return "network ID " + network_id_text(image + p) + " is a group address";
    // The Magic ID copy, of this ID and of the next, must not overwrite a byte of the ID
    // other than with itself.
    uint8_t next[256];
    std::memcpy(next, image, size);
    count_up(next + p);
    if (!magic_copy_keeps_id(image, size) || !magic_copy_keeps_id(next, size)) {
        std::snprintf(buf, sizeof buf, "network ID offset %02Xh overlaps the Magic ID", static_cast<unsigned>(p));
        return buf;
    }
    return {};
}

bool advance_network_id(uint8_t* image) {
    uint8_t* id = image + image[NETID_OFFSET_BYTE];
    bool wrapped = count_up(id);
    copy_id_to_magic_id(image);
    return wrapped;
}

namespace {

// Reads and checks the file. `usable` and `missing` go on; `ended`: the run has ended
// with `status` (said and logged).
enum class FileState { usable, missing, ended };

// With the IDs from the pool, the file's own ID is none of the run's business: only the
// place the image gives the ID is checked.
void only_the_place(uint8_t* checked, const uint8_t* image) {
    std::memcpy(checked, image, eeprom_size);
    std::size_t p = image[NETID_OFFSET_BYTE];
    if (p + 6 <= eeprom_size) std::memset(checked + p, 0, 6);
}

FileState read_checked(const fileio::FileInFolder& image, uint8_t* file, int& status, bool from_pool = false) {
    ImageProblem read_problem;
    switch (read_image_file(image, eeprom_size, file, read_problem)) {
    case ImageRead::ok: break;
    case ImageRead::missing: return FileState::missing;
    default:
        std::string text = image_problem_text(read_problem);
        console_printf("\n\n%s !!\nNothing is written to the EEPROM.\n", text.c_str());
        status = finish(EEP_FILE_UNUSABLE, "", "file unusable", text);
        return FileState::ended;
    }
    uint8_t checked[256];
    if (from_pool) only_the_place(checked, file);
    std::string problem = network_id_problem(from_pool ? checked : file, eeprom_size, adapter.is_532_class,
                                             is_maker_card(vendor_id()));
    if (!problem.empty()) {
        console_printf("\n\nC46.PKT: %s !!\nNothing is written to the EEPROM.\n", problem.c_str());
        status = finish(EEP_FILE_UNUSABLE, "", "file unusable", "C46.PKT: " + problem);
        return FileState::ended;
    }
    return FileState::usable;
}

// Whether every word was written and read back as written.
bool programmed_whole(const ProgramResult& result) { return result.failed_words == 0 && result.mismatch < 0; }

// A card that was not programmed whole: said, and the run ended with its ID used.
int reject(const ProgramResult& result, const std::string& id) {
    if (result.failed_words != 0) {
        console_printf("\nWriting EEPROM error: %d word(s) did not complete !!\n", result.failed_words);
        console_printf("Reject this card; its network ID stays used.\n");
        return finish(EEP_WRITE_FAILED, id, "write failed");
    }
    console_printf("\nEEPROM verify error at byte %02Xh: wrote %02X, read %02X !!\n", result.mismatch, result.wrote,
                   result.read);
    console_printf("Reject this card; its network ID stays used.\n");
    return finish(EEP_WRITE_FAILED, id, "verify failed");
}

int not_replaced(const std::string& problem, const std::string& id) {
    console_printf("\n\nCan not replace C46.PKT (%s) !!\nThe card is not programmed.\n", problem.c_str());
    return finish(EEP_FILE_NOT_REPLACED, id, "file not replaced", "Can not replace C46.PKT (" + problem + ")");
}

// A step with the pool that did not end well: its line, its status; nothing has been
// written to the card.
int pool_ended(const PoolAnswer& a) {
    std::string pool = "ID pool \"" + id_pool_name() + "\"";
    switch (a.end) {
    case PoolEnd::used_up:
        console_printf("\n\n%s is used up !!\nThe card is not programmed: stop the line.\n", pool.c_str());
        return finish(EEP_POOL_USED_UP, "", "pool used up", pool + " is used up");
    case PoolEnd::unknown:
        console_printf("\n\n%s: %s !!\nThe ID may be lost; the card is not programmed.\n", pool.c_str(),
                       a.problem.c_str());
        return finish(EEP_POOL_COMMIT_UNKNOWN, "", "pool commit unknown", pool + ": " + a.problem);
    case PoolEnd::unusable:
        console_printf("\n\n%s: %s !!\nNothing is written to the EEPROM.\n", pool.c_str(), a.problem.c_str());
        return finish(EEP_POOL_UNUSABLE, "", "pool unusable", pool + ": " + a.problem);
    default:
        console_printf("\n\n%s: %s !!\nNothing is written to the EEPROM.\n", pool.c_str(), a.problem.c_str());
        return finish(EEP_POOL_UNREACHABLE, "", "pool unreachable", pool + ": " + a.problem);
    }
}

// The run with its ID from the pool: the image from the pool's template or from
// "c46.pkt" (read, never written), the ID taken in a transaction that has committed
// before the first word is written, the outcome noted after the verify.
int program_from_pool() {
    std::vector<uint8_t> pool_template;
    PoolAnswer a = id_pool_open(pool_template);
    if (a.end != PoolEnd::ok) return pool_ended(a);
    uint8_t file[256];
    int status = 0;
    if (!pool_template.empty()) {
        if (pool_template.size() != eeprom_size)
            return pool_ended({PoolEnd::unusable, "its template holds " + std::to_string(pool_template.size()) +
                                                      " bytes, this card's EEPROM " + std::to_string(eeprom_size)});
        std::memcpy(file, pool_template.data(), eeprom_size);
        uint8_t checked[256];
        only_the_place(checked, file);
        std::string problem =
            network_id_problem(checked, eeprom_size, adapter.is_532_class != 0, is_maker_card(vendor_id()));
        if (!problem.empty()) return pool_ended({PoolEnd::unusable, "its template: " + problem});
    } else {
        std::string problem;
        fileio::FileInFolder image;
        open_image_file(IMAGE_FILE_NAME, image, problem);
        FileState state = read_checked(image, file, status, true);
        if (state == FileState::ended) return status;
        if (state == FileState::missing) {
            console_printf("\n\nCan not find C46.PKT !!\nThe pool has no template: nothing is written to the EEPROM.\n");
            return finish(EEP_FILE_UNUSABLE, "", "file unusable", "Can not find C46.PKT");
        }
    }

    std::size_t p = file[NETID_OFFSET_BYTE];
    begin_writing_step();
    const ResultCard& c = *g_run.card;
    a = id_pool_take({c.bus, c.device, c.vendor_id, c.device_id, c.revision}, g_run.record.old_id, file + p);
    if (a.end == PoolEnd::ok) {
        // From here on the ID is used, however the run ends.
        g_run.id = network_id_text(file + p);
        g_run.record.new_id = g_run.id;
    }
    g_run.lock.unlock();
    if (a.end != PoolEnd::ok) return pool_ended(a);
    std::string id = g_run.id;
    copy_id_to_magic_id(file);

    ProgramResult result;
    WordCount count;
    program_image(file, result, &count);
    {
        std::lock_guard<std::recursive_mutex> noting(g_run.lock);
        note_programming(g_run.record, result);
    }
    print_id("\nCurrent Network ID : ", result.programmed + p);
    const char* outcome = result.failed_words != 0 ? "write failed" : result.mismatch >= 0 ? "verify failed" : "programmed";
    {
        begin_writing_step();
        PoolAnswer noted = id_pool_outcome(outcome);
        if (noted.end != PoolEnd::ok) {
            g_run.log_note = ", outcome not in the pool";
            console_printf("\nThe pool did not take the outcome (%s): its allocation of %s stays open.\n",
                           noted.problem.c_str(), id.c_str());
        }
        g_run.lock.unlock();
    }
    if (!programmed_whole(result)) return reject(result, id);
    return finish(EEP_PROGRAMMED, id, "programmed");
}

}  // namespace

int eeprom_auto_program() {
    {
        std::lock_guard<std::recursive_mutex> lock(g_run.lock);
        g_run.started = true;
        g_run.card = result_card();
        g_run.words_total = eeprom_size / 2 + eeprom_checksum_words();
        g_run.record.old_id = network_id_text(adapter.station_address);
    }
    if (id_pool_configured()) return program_from_pool();
    std::string problem;
    // Found once: the read, the lock and the replacement act in one folder, whatever
    // becomes of the path meanwhile.
    fileio::FileInFolder image;
    open_image_file(IMAGE_FILE_NAME, image, problem);
    uint8_t file[256];
    int status = 0;
    // Nothing is made beside a file the run will not replace: it is read and checked
    // before the lock is taken, and read again under the lock.
    FileState state = read_checked(image, file, status);
    if (state == FileState::ended) return status;
    if (state == FileState::usable && !image.replaceable(problem))
        return not_replaced(problem, network_id_text(file + file[NETID_OFFSET_BYTE]));

    ImageFileLock lock;
    LockWait wait;
    wait.held = tell_holder;
    if (lock.acquire(image, LockFor::writing, wait, problem) != LockResult::taken) {
        console_printf("\n\nCan not lock C46.PKT (%s) !!\nThe card is not programmed.\n", problem.c_str());
        return finish(EEP_FILE_NOT_REPLACED, "", "file not locked", "Can not lock C46.PKT (" + problem + ")");
    }

    // Another run may have replaced the file meanwhile.
    state = read_checked(image, file, status);
    if (state == FileState::ended) return status;
    if (state == FileState::missing) {
        console_printf("\n\nCan not find C46.PKT !!\n");
        console_printf("\n Write Eeprom Data to c46.pkt \n");
        begin_writing_step();
        bool written = replace_image_file(image, eeprom_image, eeprom_size, true, problem);
        g_run.lock.unlock();
        if (!written) {
            console_printf("\nCan not write C46.PKT (%s) !!\n", problem.c_str());
            return finish(EEP_FILE_NOT_REPLACED, "", "template not written", "Can not write C46.PKT (" + problem + ")");
        }
        return finish(EEP_TEMPLATE_WRITTEN, "", "template written");
    }

    std::size_t p = file[NETID_OFFSET_BYTE];
    std::string id = network_id_text(file + p);
    // The card gets the ID it is programmed with as its Magic ID, also where the file
    // holds another one (a template whose network ID was edited by hand keeps the Magic
    // ID of the card it was read from).
    uint8_t file_magic_id[6];
    magic_id_of(file, file_magic_id);
    copy_id_to_magic_id(file);
    bool magic_id_set = std::memcmp(file_magic_id, file + p, 6) != 0;

    // The next file: this image with the checksum the card will hold (on a 532-class
    // card) and the ID advanced. It is on the disk before the first word is written.
    uint8_t next[256];
    std::memcpy(next, file, eeprom_size);
    if (adapter.is_532_class) {
        std::memcpy(eeprom_image, file, eeprom_size);
        uint16_t c1 = eeprom_checksum(128);
        next[126] = static_cast<uint8_t>(c1);
        next[127] = static_cast<uint8_t>(c1 >> 8);
    }
    bool wrapped = advance_network_id(next);
    begin_writing_step();
    bool replaced = replace_image_file(image, next, eeprom_size, true, problem);
    if (replaced) {
        // From here on the ID is used, however the run ends.
        g_run.id = id;
        g_run.record.new_id = id;
        g_run.record.next_id = network_id_text(next + p);
    }
    g_run.lock.unlock();
    if (!replaced) return not_replaced(problem, id);
    lock.release();

    ProgramResult result;
    WordCount count;
    program_image(file, result, &count);
    {
        std::lock_guard<std::recursive_mutex> noting(g_run.lock);
        note_programming(g_run.record, result);
    }
    print_id("\nCurrent Network ID : ", result.programmed + p);
    print_id("Next Network ID    : ", next + p);
    if (magic_id_set)
        console_printf("\nThe Magic ID in C46.PKT (%s) was not the network ID: the card's Magic ID is %s.\n",
                       network_id_text(file_magic_id).c_str(), id.c_str());
    if (!programmed_whole(result)) return reject(result, id);
    if (wrapped) {
        console_printf("\nNetwork ID range wrapped: the next ID repeats this block !!\n");
        return finish(EEP_ID_WRAPPED, id, "programmed, ID range wrapped");
    }
    return finish(EEP_PROGRAMMED, id, "programmed");
}
