// zntest-machine: changes the simulated machine of a running zntest, or reads its
// screen, through the control socket named by ZNTEST_CONTROL.
//   zntest-machine cable none|loopback|idle
//   zntest-machine cable udp LOCAL REMOTE
//   zntest-machine partner auto|100fd|100hd|10fd|10hd
//   zntest-machine card N COMMAND...      (the Nth card of the machine file)
//   zntest-machine screen                 (cells and cursor, in hexadecimal)
//   zntest-machine screen --text          (25 lines of text)
//   zntest-machine keys KEYS...           (keys into the key buffer, with pauses)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hosted/terminal/key_script.h"
#include "platform/hosted/terminal/keymap.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ANSWER_TIMEOUT_MS = 30000;
// Keys go in a few at a time, and wait while the program's buffer is full; a program
// that takes none for this long is not reading keys.
constexpr std::size_t KEYS_PER_COMMAND = 16;
constexpr std::size_t KEY_BYTES_PER_COMMAND = 400;  // the socket takes lines of 512 bytes
constexpr auto ROOM_WAIT = std::chrono::seconds(30);
constexpr auto ROOM_POLL = std::chrono::milliseconds(50);
constexpr auto UNTIL_POLL = std::chrono::milliseconds(100);
constexpr const char* NO_ROOM = "error: the key buffer has room for ";
// The status of a {until} whose text the screen did not show in time.
constexpr int UNTIL_STATUS = 3;

const char* g_path = nullptr;

// One command on a connection of its own; false (with a line on standard error) when
// the conversation failed. The answer is whatever zntest said.
bool ask(const std::string& line, std::string& answer) {
    std::string command = line + '\n';
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, g_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "zntest-machine: cannot make a socket: %s\n", std::strerror(errno));
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        if (e == ENOENT || e == ECONNREFUSED)
            std::fprintf(stderr, "zntest-machine: no zntest is listening on %s%s\n", g_path,
                         e == ECONNREFUSED ? " (a socket left by a run that has ended)" : "");
        else
            std::fprintf(stderr, "zntest-machine: cannot connect to %s: %s\n", g_path, std::strerror(e));
        close(fd);
        return false;
    }
    // One command, then our side ends: zntest answers and closes the connection.
    std::size_t off = 0;
    while (off < command.size()) {
        ssize_t n = send(fd, command.data() + off, command.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "zntest-machine: cannot send to %s: %s\n", g_path, std::strerror(errno));
            close(fd);
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    answer.clear();
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, ANSWER_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            std::fprintf(stderr, "zntest-machine: no answer from %s within %d s\n", g_path, ANSWER_TIMEOUT_MS / 1000);
            close(fd);
            return false;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "zntest-machine: the answer from %s broke off: %s\n", g_path, std::strerror(errno));
            close(fd);
            return false;
        }
        if (n == 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

// A key byte as the socket's one-line command carries it: line ends, blanks and the
// other control keys by name, so that nothing is lost at the end of a line.
std::string key_text(uint8_t b) {
    switch (b) {
    case '{': return "{{";
    case ' ': return "{Space}";
    case '\n':
    case '\r': return "{Enter}";
    case '\t': return "{Tab}";
    case 0x1B: return "{Esc}";
    case 0x08:
    case 0x7F: return "{Backspace}";
    default: break;
    }
    if (b >= 1 && b <= 26) return std::string("{Ctrl+") + static_cast<char>('a' + b - 1) + "}";
    return std::string(1, static_cast<char>(b));
}

// Sends the keys gathered so far, waiting while the buffer has no room for them.
bool send_keys(std::string& keys, std::size_t& count, std::size_t& total) {
    if (count == 0) return true;
    Clock::time_point deadline = Clock::now() + ROOM_WAIT;
    for (;;) {
        std::string answer;
        if (!ask("keys " + keys, answer)) return false;
        if (answer.rfind("ok", 0) == 0) break;
        if (answer.rfind(NO_ROOM, 0) != 0 || Clock::now() >= deadline) {
            std::fprintf(stderr, "zntest-machine: keys: %s", answer.c_str());
            return false;
        }
        std::this_thread::sleep_for(ROOM_POLL);
    }
    total += count;
    keys.clear();
    count = 0;
    return true;
}

// Whether the screen shows any of the texts; nothing when zntest cannot be asked.
std::optional<bool> screen_shows(const std::vector<std::string>& texts) {
    std::string answer;
    if (!ask("screen --text", answer)) return std::nullopt;
    for (const std::string& text : texts)
        if (answer.find(text) != std::string::npos) return true;
    return false;
}

int run_keys(const std::string& script) {
    keyscript::Lexer lexer;
    std::vector<keyscript::Token> tokens;
    for (char ch : script)
        if (std::optional<keyscript::Token> t = lexer.feed(static_cast<uint8_t>(ch))) tokens.push_back(*t);
    if (std::optional<keyscript::Token> t = lexer.finish()) tokens.push_back(*t);
    // The whole argument is checked before the first key goes: a mistake at its end must
    // not leave the keys before it typed.
    for (const keyscript::Token& t : tokens) {
        if (t.kind == keyscript::Token::Kind::error) {
            std::fprintf(stderr, "zntest-machine: keys: %s\n", t.text.c_str());
            return 2;
        }
        if (t.kind == keyscript::Token::Kind::name && !terminal::key_for_script_name(t.text)) {
            std::fprintf(stderr, "zntest-machine: keys: %s names no key\n", t.source.c_str());
            return 2;
        }
    }
    std::string keys;
    std::size_t count = 0, total = 0;
    for (const keyscript::Token& t : tokens) {
        switch (t.kind) {
        case keyscript::Token::Kind::byte:
        case keyscript::Token::Kind::name:
            keys += t.kind == keyscript::Token::Kind::byte ? key_text(t.byte) : t.source;
            if ((++count == KEYS_PER_COMMAND || keys.size() >= KEY_BYTES_PER_COMMAND) && !send_keys(keys, count, total))
                return 1;
            break;
        case keyscript::Token::Kind::wait:
            if (!send_keys(keys, count, total)) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(t.number));
            break;
        case keyscript::Token::Kind::until: {
            if (!send_keys(keys, count, total)) return 1;
            Clock::time_point deadline = Clock::now() + std::chrono::seconds(t.number);
            for (;;) {
                std::optional<bool> shown = screen_shows(t.texts);
                if (!shown) return 1;
                if (*shown) break;
                if (Clock::now() >= deadline) {
                    std::fprintf(stderr, "zntest-machine: %s: the screen did not show %s within %ld s\n",
                                 t.source.c_str(), keyscript::texts_named(t.texts).c_str(), t.number);
                    return UNTIL_STATUS;
                }
                std::this_thread::sleep_for(UNTIL_POLL);
            }
            break;
        }
        case keyscript::Token::Kind::error: break;
        }
    }
    if (!send_keys(keys, count, total)) return 1;
    std::printf("ok %zu %s\n", total, total == 1 ? "key" : "keys");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: zntest-machine COMMAND...\n"
                     "  cable none|loopback|idle unplug the cable, fit a loopback plug, or plug it\n"
                     "                           into a network where nobody answers\n"
                     "  cable udp LOCAL REMOTE   a cable of UDP datagrams from LOCAL (a.b.c.d:port)\n"
                     "                           to REMOTE (a.b.c.d:port, or a multicast group)\n"
                     "  partner auto|100fd|100hd|10fd|10hd\n"
                     "                           what the other end of the cable offers\n"
                     "  card N COMMAND...        address the Nth card (from 0)\n"
                     "  screen                   the text screen, in hexadecimal\n"
                     "  screen --text            the text screen as 25 lines of text\n"
                     "  keys KEYS...             keys for the program: {F2}, {Down}, {Enter}, {Alt+X},\n"
                     "                           {{ for a brace, {wait MS}, {until \"TEXT\" SECONDS},\n"
                     "                           {until \"A\" | \"B\" SECONDS} for any of several texts\n"
                     "The running zntest is found through ZNTEST_CONTROL.\n");
        return 2;
    }
    const char* path = std::getenv("ZNTEST_CONTROL");
    if (path == nullptr || *path == 0) {
        std::fprintf(stderr, "zntest-machine: ZNTEST_CONTROL is not set\n");
        return 2;
    }
    if (std::strlen(path) >= sizeof(sockaddr_un{}.sun_path)) {
        std::fprintf(stderr, "zntest-machine: ZNTEST_CONTROL: socket path longer than %zu bytes\n",
                     sizeof(sockaddr_un{}.sun_path) - 1);
        return 2;
    }
    g_path = path;
    if (std::strcmp(argv[1], "keys") == 0) {
        if (argc < 3) {
            std::fprintf(stderr, "zntest-machine: keys: no keys given\n");
            return 2;
        }
        // The arguments run together: a blank is a key only where one is written.
        std::string script;
        for (int i = 2; i < argc; ++i) script += argv[i];
        return run_keys(script);
    }
    std::string command;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) command += ' ';
        command += argv[i];
    }
    std::string answer;
    if (!ask(command, answer)) return 1;
    std::fputs(answer.c_str(), stdout);
    // The screen's text is no answer to judge: its first row may read "error" too.
    if (command == "screen --text") return 0;
    return answer.rfind("error", 0) == 0 ? 1 : 0;
}
