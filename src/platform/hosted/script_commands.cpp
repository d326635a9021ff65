// Keys and the screen as text through the control socket.
#include "platform/hosted/script_commands.h"

#include <optional>
#include <vector>

#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/key_script.h"
#include "platform/hosted/terminal/keymap.h"
#include "platform/hosted/terminal/terminal.h"
#include "platform/pc_keys.h"

namespace hosted {

namespace {

// Turns a script's text into key words for the key buffer, and the screen into text. keys_command
// works in three passes: the lexer cuts the text into tokens, each token becomes one key word, and
// a single key_push_all call delivers them. Any bad token returns an error before that call, so
// nothing is delivered in part. screen_text_command takes a copy of the screen and formats that
// copy.
constexpr int SCREEN_COPY_WAIT_MS = 500;

uint16_t code(const terminal::PcKey& k) { return key_word(k.scan, k.ascii); }

}  // namespace

std::string keys_command(const std::string& text) {
    keyscript::Lexer lexer;
    std::vector<keyscript::Token> tokens;
    for (char ch : text)
        if (std::optional<keyscript::Token> t = lexer.feed(static_cast<uint8_t>(ch))) tokens.push_back(*t);
    // The end of the text can complete a token that was still waiting for more characters.
    if (std::optional<keyscript::Token> t = lexer.finish()) tokens.push_back(*t);

    std::vector<uint16_t> keys;
    for (const keyscript::Token& t : tokens) {
        switch (t.kind) {
        case keyscript::Token::Kind::byte: {
            std::optional<terminal::PcKey> key;
            // Bytes from 80h up skip the lookup. They, and lower bytes with no key of their own,
            // go in as the bare byte: E9h becomes the word 00E9h, with nothing in the high half.
            if (t.byte < 0x80) key = terminal::key_for_char(t.byte);
            keys.push_back(key ? code(*key) : t.byte);
            break;
        }
        case keyscript::Token::Kind::name: {
            std::optional<terminal::PcKey> key = terminal::key_for_script_name(t.text);
            if (!key) return "error: " + t.source + " names no key: no key was put in";
            keys.push_back(code(*key));
            break;
        }
        case keyscript::Token::Kind::wait:
        case keyscript::Token::Kind::until:
            // The socket answers at once; zntest-machine keys and standard input pause.
            return "error: " + t.source + " is a pause, not a key: no key was put in";
        case keyscript::Token::Kind::error: return "error: " + t.text + ": no key was put in";
        }
    }
    std::size_t room = 0;
    // On refusal, room holds the figure that the error message reports.
    if (!key_push_all(keys, room))
        return "error: the key buffer has room for " + std::to_string(room) + " keys, not " +
               std::to_string(keys.size()) + ": no key was put in";
    return "ok " + std::to_string(keys.size()) + (keys.size() == 1 ? " key" : " keys");
}

std::string screen_text_command() {
    ScreenCopy copy;
    screen_copy(copy, SCREEN_COPY_WAIT_MS);
    return terminal::screen_lines(copy.cells);
}

}  // namespace hosted
