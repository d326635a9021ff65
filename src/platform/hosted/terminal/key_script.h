// Keys written as text, for scripts: every byte is one key, a key named in braces
// ({F2}, {Down}, {Alt+X}) is that key, "{{" is a brace, and two pauses, {wait MS} and
// {until "TEXT" SECONDS}, which also takes several texts, {until "A" | "B" SECONDS}, and
// waits until the screen shows any of them. The lexer takes the bytes one at a time, as
// they come down a pipe; what a name means is the keymap's (key_for_script_name).
// Header-only: the zntest-machine tool splits its key arguments with it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keyscript {

// Longest text between two braces; a longer one is a mistake, not a name.
constexpr std::size_t MAX_ITEM_BYTES = 256;
constexpr long MAX_WAIT_MS = 3'600'000;
constexpr long MAX_UNTIL_SECONDS = 86'400;

struct Token {
    enum class Kind { byte, name, wait, until, error };
    Kind kind = Kind::byte;
    uint8_t byte = 0;     // byte: the key's byte
    std::string text;     // name: the name; error: what is wrong
    std::vector<std::string> texts;  // until: the texts to wait for, any of them
    long number = 0;      // wait: milliseconds; until: seconds
    std::string source;   // the item as written, braces included
};

// The texts of an {until} as a message names them: "A", or "A" or "B".
inline std::string texts_named(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "\"" : " or \"") + texts[i] + "\"";
    return out;
}

class Lexer {
public:
    // One byte of the script: a finished item, or nothing yet.
    std::optional<Token> feed(uint8_t b) {
        switch (state_) {
        case State::plain:
            if (b == '{') {
                state_ = State::open;
                return std::nullopt;
            }
            return byte_token(b);
        case State::open:
            if (b == '{') {
                state_ = State::plain;
                Token t = byte_token('{');
                t.source = "{{";
                return t;
            }
            state_ = State::item;
            item_.clear();
            return in_item(b);
        case State::item:
            return in_item(b);
        case State::quoted:
        case State::escaped:
            return in_quotes(b);
        }
        return std::nullopt;
    }

    // The end of the script: an item left open is an error.
    std::optional<Token> finish() {
        if (state_ == State::plain) return std::nullopt;
        State was = state_;
        state_ = State::plain;
        if (was == State::open) return error("a \"{\" at the end of the keys: a brace is written {{");
        return error("the key item {" + item_ + " is not closed with \"}\"");
    }

private:
    enum class State { plain, open, item, quoted, escaped };

    static Token byte_token(uint8_t b) {
        Token t;
        t.kind = Token::Kind::byte;
        t.byte = b;
        t.source = std::string(1, static_cast<char>(b));
        return t;
    }

    Token error(const std::string& what) {
        Token t;
        t.kind = Token::Kind::error;
        t.text = what;
        return t;
    }

    std::optional<Token> too_long() {
        state_ = State::plain;
        return error("a key item longer than " + std::to_string(MAX_ITEM_BYTES) + " bytes: {" + item_.substr(0, 32) +
                     "...");
    }

    std::optional<Token> in_item(uint8_t b) {
        if (b == '}') {
            state_ = State::plain;
            return item_token();
        }
        // An item never spans lines: a stray brace must not swallow the keys after it.
        if (b == '\n' || b == '\r') {
            state_ = State::plain;
            return error("the key item {" + item_ + " is not closed on its line");
        }
        item_ += static_cast<char>(b);
        if (b == '"') state_ = State::quoted;
        if (item_.size() > MAX_ITEM_BYTES) return too_long();
        return std::nullopt;
    }

    std::optional<Token> in_quotes(uint8_t b) {
        if (b == '\n' || b == '\r') {
            state_ = State::plain;
            return error("the quoted text in {" + item_ + " is not closed on its line");
        }
        item_ += static_cast<char>(b);
        if (state_ == State::escaped)
            state_ = State::quoted;
        else if (b == '\\')
            state_ = State::escaped;
        else if (b == '"')
            state_ = State::item;
        if (item_.size() > MAX_ITEM_BYTES) return too_long();
        return std::nullopt;
    }

    static bool lower_equal(const std::string& a, const char* b) {
        std::size_t i = 0;
        for (; i < a.size() && b[i] != 0; ++i) {
            char c = a[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != b[i]) return false;
        }
        return i == a.size() && b[i] == 0;
    }

    // A decimal number of at most `max`, the whole of `s`.
    static bool number(const std::string& s, long max, long& out) {
        if (s.empty() || s.size() > 9) return false;
        long v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v > max) return false;
        out = v;
        return true;
    }

    // {until "A" | "B" SECONDS}: texts in double quotes (\" and \\ inside them), any
    // number of them with "|" between, then the seconds after a blank.
    Token until_token(const std::string& source, const std::string& rest) {
        const std::string form = ": {until \"TEXT\" SECONDS}, or {until \"A\" | \"B\" SECONDS} for any of several texts";
        Token t;
        t.source = source;
        std::size_t i = 0;
        for (;;) {
            if (i >= rest.size() || rest[i] != '"') {
                if (t.texts.empty()) return error(source + ": the text to wait for goes in double quotes" + form);
                return error(source + ": after \"|\" comes another text in double quotes" + form);
            }
            std::string text;
            for (++i; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                text += rest[i];
            }
            if (i >= rest.size() || text.empty())
                return error(source + ": the text to wait for goes in double quotes, not empty" + form);
            t.texts.push_back(text);
            ++i;  // the closing quote
            std::size_t next = rest.find_first_not_of(' ', i);
            if (next == std::string::npos || rest[next] != '|') break;
            i = rest.find_first_not_of(' ', next + 1);
            if (i == std::string::npos) i = rest.size();
        }
        std::string seconds = rest.substr(i);
        if (seconds.empty() || seconds[0] != ' ' || !number(seconds.substr(1), MAX_UNTIL_SECONDS, t.number) ||
            t.number == 0)
            return error(source + ": the time to wait is a number of seconds from 1 to " +
                         std::to_string(MAX_UNTIL_SECONDS));
        t.kind = Token::Kind::until;
        return t;
    }

    Token item_token() {
        std::string source = "{" + item_ + "}";
        std::size_t space = item_.find(' ');
        std::string word = item_.substr(0, space);
        std::string rest = space == std::string::npos ? "" : item_.substr(space + 1);
        Token t;
        t.source = source;
        if (lower_equal(word, "wait") && space != std::string::npos) {
            if (!number(rest, MAX_WAIT_MS, t.number)) {
                Token e = error(source + ": the pause is a number of milliseconds up to " +
                                std::to_string(MAX_WAIT_MS));
                return e;
            }
            t.kind = Token::Kind::wait;
            return t;
        }
        if (lower_equal(word, "until") && space != std::string::npos) return until_token(source, rest);
        if (item_.empty()) return error("{}: a key name goes between the braces; a brace is written {{");
        t.kind = Token::Kind::name;
        t.text = item_;
        return t;
    }

    State state_ = State::plain;
    std::string item_;
};

}  // namespace keyscript
