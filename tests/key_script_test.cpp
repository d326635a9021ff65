// Key scripts: the items a script is made of, and the key each name stands for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_names_table.h"
#include "platform/hosted/terminal/key_script.h"
#include "platform/hosted/terminal/keymap.h"

namespace {

using keyscript::Token;

std::vector<Token> lex(const std::string& text) {
    keyscript::Lexer lexer;
    std::vector<Token> out;
    for (char ch : text)
        if (auto t = lexer.feed(static_cast<uint8_t>(ch))) out.push_back(*t);
    if (auto t = lexer.finish()) out.push_back(*t);
    return out;
}

// One line per item: "b x", "n F2", "w 250", "u 30 TEXT", "e".
std::string shown(const std::vector<Token>& tokens) {
    std::string s;
    for (const Token& t : tokens) {
        switch (t.kind) {
        case Token::Kind::byte: s += "b " + std::string(1, static_cast<char>(t.byte)); break;
        case Token::Kind::name: s += "n " + t.text; break;
        case Token::Kind::wait: s += "w " + std::to_string(t.number); break;
        case Token::Kind::until: {
            s += "u " + std::to_string(t.number);
            for (std::size_t i = 0; i < t.texts.size(); ++i) s += (i == 0 ? " " : " / ") + t.texts[i];
            break;
        }
        case Token::Kind::error: s += "e"; break;
        }
        s += "|";
    }
    return s;
}

}  // namespace

TEST(KeyScriptLexer, ItemsOfAScript) {
    struct Case {
        const char* script;
        const char* items;
    };
    const Case cases[] = {
        {"ab", "b a|b b|"},
        {"{{", "b {|"},
        {"}{{}", "b }|b {|b }|"},
        {"{F2}x{Down}", "n F2|b x|n Down|"},
        {"{Alt+X}", "n Alt+X|"},
        {"{wait 250}{WAIT 0}", "w 250|w 0|"},
        {"{wait 3600000}", "w 3600000|"},  // the longest pause, an hour
        {"{until \"x\" 86400}", "u 86400 x|"},  // the longest wait, a day
        {"{until \"Press key\" 30}", "u 30 Press key|"},
        {"{UNTIL \"a \\\"q\\\" \\\\ b\" 2}", "u 2 a \"q\" \\ b|"},
        {"{until \"x}y\" 3}z", "u 3 x}y|b z|"},
        // Any of several texts: "|" between them, blanks around it or not.
        {"{until \"PASS\" | \"FAIL\" 30}", "u 30 PASS / FAIL|"},
        {"{until \"A\"|\"B\"  |  \"C\" 5}", "u 5 A / B / C|"},
        {"{until \"x \\\" | y\" | \"z\" 2}", "u 2 x \" | y / z|"},
        {"1\r\n", "b 1|b \r|b \n|"},
        // Mistakes: each is an error item, and the keys after it are read again.
        {"{}", "e|"},
        {"{F2", "e|"},
        {"{", "e|"},
        {"{F2\nx", "e|b x|"},
        {"{wait x}", "e|"},
        {"{wait 3600001}", "e|"},
        {"{until Press 3}", "e|"},
        {"{until \"\" 3}", "e|"},
        {"{until \"x\" 0}", "e|"},
        {"{until \"x\"}", "e|"},
        {"{until \"x\" 86401}", "e|"},
        {"{until \"A\" | 5}", "e|"},
        {"{until \"A\" | \"\" 5}", "e|"},
        {"{until \"A\" || \"B\" 5}", "e|"},
        {"{until \"A\" \"B\" 5}", "e|"},
        {"{until \"A\" | \"B\"}", "e|"},
        {"{until \"A\" |}", "e|"},
        {"{until | \"A\" 5}", "e|"},
        {"{until \"x\ny\" 3}", "e|b y|b \"|b  |b 3|b }|"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(lex(c.script)), c.items) << c.script;
    // Longer than an item may be: an error, not a name swallowing the script.
    EXPECT_EQ(shown(lex("{" + std::string(keyscript::MAX_ITEM_BYTES + 1, 'a') + "}")).substr(0, 2), "e|");
}

TEST(KeyScriptNames, EachNameIsItsPcKey) {
    for (const NamedKey& k : KEY_NAMES) {
        std::optional<terminal::PcKey> key = terminal::key_for_script_name(k.name);
        ASSERT_TRUE(key.has_value()) << k.name;
        EXPECT_EQ(key->ascii, k.ascii) << k.name;
        EXPECT_EQ(key->scan, k.scan) << k.name;
    }
    for (const char* none : {"F13", "F0", "F", "Ctrl+Esc", "Alt+!", "Shift+a", "Foo", "Alt+", "Ctrl+Alt+X",
                             "wait", "Shift+", "C-1", "Up ", " Up"})
        EXPECT_FALSE(terminal::key_for_script_name(none).has_value()) << none;
}
