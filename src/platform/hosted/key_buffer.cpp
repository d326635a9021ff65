// The keyboard buffer behind the BIOS and DOS key services: keys come from the
// terminal front end or from standard input, and the program takes them one by one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "machines/machine.h"
#include "platform/hosted/console.h"
#include "platform/hosted/hosted.h"
#include "platform/pc_keys.h"
#include "platform/platform.h"

namespace {

using hosted::KEY_BUFFER_SIZE;
// A menu loop that asks for a key without touching the hardware in between is idle:
// the key check then waits this long for a key before it answers "none". For a moment
// after the card has written memory no loop counts as idle: a responder that walks the
// ring to the frame that came in after a quiet spell must not sleep at each descriptor.
constexpr int IDLE_KEY_WAIT_MS = 5;
constexpr uint64_t BUSY_AFTER_CARD_NS = 1'000'000;
// With no input left every read answers Esc, and each menu level leaves on one. A
// program that goes on reading this many is at a key wait that Esc does not answer.
constexpr unsigned END_OF_INPUT_ESC_LIMIT = 1000;

// Never destroyed: the reader of a piped input may still be inside a push or at the
// end of its input while the process runs its exit handlers.
std::mutex& g_key_mutex = *new std::mutex;
std::condition_variable& g_key_cv = *new std::condition_variable;   // a key came, or the input ended
std::condition_variable& g_room_cv = *new std::condition_variable;  // a key was taken
std::deque<uint16_t>& g_keys = *new std::deque<uint16_t>;
bool g_end_of_input = false;
unsigned g_end_of_input_escs = 0;
int g_pending_scan = -1;  // DOS function 08h: the scan code after a 0
uint64_t g_last_activity = 0;
std::atomic<bool> g_woken{false};  // the machine changed memory since the last wait
std::atomic<uint64_t> g_card_writes{0};  // memory writes by the machine
uint64_t g_last_card_writes = 0;
uint64_t g_card_ns = 0;  // when a key check first saw the latest of them

// A key wait of the program's thread ends early for an interrupt it may take: the
// operation then returns, and the interrupt is taken on the way out.
bool interrupt_waits() { return interrupt_pending.load() && hosted::interrupts_enabled(); }

// A wait that only a key ends, from its start to its end: a machine with a clock of its
// own keeps the host's pace meanwhile (a person may be typing). Taken without the key
// lock, which the machine's own work may take under the machine's lock.
class PersonWait {
public:
    PersonWait() : m_(current_machine()) {
        if (m_ != nullptr) m_->waiting_for_input(true);
    }
    ~PersonWait() {
        if (m_ != nullptr) m_->waiting_for_input(false);
    }
    PersonWait(const PersonWait&) = delete;
    PersonWait& operator=(const PersonWait&) = delete;

private:
    Machine* m_;
};

bool no_key_yet() {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    return g_keys.empty() && !g_end_of_input;
}

bool wait_for_key(int timeout_ms) {
    if (timeout_ms > 0 && no_key_yet()) {
        PersonWait person;
        std::unique_lock<std::mutex> lock(g_key_mutex);
        g_key_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [] { return !g_keys.empty() || g_end_of_input || interrupt_waits() || g_woken.load(); });
        g_woken.store(false);
    }
    std::lock_guard<std::mutex> lock(g_key_mutex);
    return !g_keys.empty() || g_end_of_input;
}

enum class Took { none, key, end_of_input };

Took take(uint16_t& key, int timeout_ms) {
    if (timeout_ms > 0 && no_key_yet()) {
        PersonWait person;
        std::unique_lock<std::mutex> lock(g_key_mutex);
        g_key_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [] { return !g_keys.empty() || g_end_of_input || interrupt_waits(); });
    }
    std::unique_lock<std::mutex> lock(g_key_mutex);
    if (!g_keys.empty()) {
        key = g_keys.front();
        g_keys.pop_front();
        lock.unlock();
        g_room_cv.notify_all();
        return Took::key;
    }
    if (g_end_of_input) {
        key = KEY_WORD_ESC;  // with no input left, every read answers Esc so that the run ends
        return Took::end_of_input;
    }
    return Took::none;
}

// Blocks until a key comes, letting interrupts through between short waits. A
// question names what it asks: the end of the input ends the run there.
uint16_t take_key_blocking(const char* question = nullptr) {
    {
        hosted::OpGuard g;
        hosted::plain_screen_point();
    }
    for (;;) {
        uint16_t key = 0;
        Took took = Took::none;
        {
            hosted::OpGuard g;
            hosted::screen_copy_point();
            took = take(key, IDLE_KEY_WAIT_MS);
        }
        if (took == Took::key) return key;
        if (took == Took::end_of_input) {
            if (question != nullptr)
                hosted::exit_process(hosted::END_OF_INPUT_STATUS,
                                     std::string("zntest: end of input at the question \"") + question +
                                         "\": the run ends unanswered");
            if (++g_end_of_input_escs >= END_OF_INPUT_ESC_LIMIT)
                hosted::exit_process(hosted::END_OF_INPUT_STATUS,
                                     "zntest: end of input at a key wait that Esc does not answer: the run ends");
            return key;
        }
    }
}

}  // namespace

namespace hosted {

void key_push(uint8_t ascii, uint8_t scan) {
    {
        std::lock_guard<std::mutex> lock(g_key_mutex);
        if (g_keys.size() >= KEY_BUFFER_SIZE) return;  // the buffer is full: the key is lost
        g_keys.push_back(key_word(scan, ascii));
    }
    g_key_cv.notify_all();
}

void key_push_waiting(uint8_t ascii, uint8_t scan) {
    {
        std::unique_lock<std::mutex> lock(g_key_mutex);
        g_room_cv.wait(lock, [] { return g_keys.size() < KEY_BUFFER_SIZE; });
        g_keys.push_back(key_word(scan, ascii));
    }
    g_key_cv.notify_all();
}

bool key_push_all(const std::vector<uint16_t>& keys, std::size_t& room) {
    {
        std::lock_guard<std::mutex> lock(g_key_mutex);
        room = KEY_BUFFER_SIZE - g_keys.size();
        if (keys.size() > room) return false;
        g_keys.insert(g_keys.end(), keys.begin(), keys.end());
    }
    g_key_cv.notify_all();
    return true;
}

bool key_available() {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    return !g_keys.empty() || g_end_of_input;
}

bool key_take(uint16_t& key, int timeout_ms) { return take(key, timeout_ms) != Took::none; }

void key_wait_wakeup() {
    { std::lock_guard<std::mutex> lock(g_key_mutex); }  // a waiter either waits already or sees the flag
    g_key_cv.notify_all();
}

void wake_idle_key_wait() {
    g_card_writes.fetch_add(1, std::memory_order_relaxed);
    g_woken.store(true);
    // The machine wakes the wait with its own lock held, and a thread that holds the key
    // lock may be waiting for that one (the crash path stopping the card from a signal
    // handler that came while the key lock was held): the key lock is only tried. Where
    // it is held, a wait between its check and its sleep misses this wake-up and sleeps
    // out its few milliseconds, as it would have without one.
    if (g_key_mutex.try_lock()) g_key_mutex.unlock();
    g_key_cv.notify_all();
}

std::mutex& key_lock() { return g_key_mutex; }

void keys_end_of_input() {
    {
        std::lock_guard<std::mutex> lock(g_key_mutex);
        g_end_of_input = true;
    }
    g_key_cv.notify_all();
}

}  // namespace hosted

uint16_t bios_read_key() {
    g_pending_scan = -1;
    return take_key_blocking();
}

int dos_input_status() {
    if (g_pending_scan >= 0) return 0xFF;
    hosted::OpGuard g;
    // A loop that polls the card between key checks sees it keep time.
    if (Machine* m = current_machine()) m->run_due();
    hosted::screen_copy_point();
    uint64_t activity = hosted::activity_count();
    bool idle = activity == g_last_activity;
    g_last_activity = activity;
    uint64_t card_writes = g_card_writes.load(std::memory_order_relaxed);
    if (idle || card_writes != g_last_card_writes) {
        uint64_t now = monotonic_ns();
        if (card_writes != g_last_card_writes) g_card_ns = now;
        g_last_card_writes = card_writes;
        idle = idle && now - g_card_ns > BUSY_AFTER_CARD_NS;
    }
    // An idle loop waits for a key; a busy one shows its screen where it takes one.
    if (idle) hosted::plain_screen_point();
    return wait_for_key(idle ? IDLE_KEY_WAIT_MS : 0) ? 0xFF : 0;
}

namespace {

int read_char(const char* question) {
    if (g_pending_scan >= 0) {
        int scan = g_pending_scan;
        g_pending_scan = -1;
        return scan;
    }
    uint16_t key = take_key_blocking(question);
    uint8_t ascii = char_of(key);
    if (ascii == 0 || ascii == 0xE0) {
        g_pending_scan = scan_of(key);
        return 0;
    }
    return ascii;
}

}  // namespace

int dos_read_char() { return read_char(nullptr); }

int dos_read_answer(const char* question) { return read_char(question); }
