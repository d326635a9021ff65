/*
 * Parses in one pass over the output: the text before a begin marker goes to `text`, the lines up
 * to the end marker become a screen, and the pass resumes behind it. The first problem found is
 * the one reported, and a screen without an end stops the parse.
 */
#include "plain_screens.h"

PlainScreens split_plain_screens(const std::string& out) {
    PlainScreens p;
    const std::string begin = std::string(SCREEN_BEGIN) + "\n";
    const std::string end = std::string(SCREEN_END) + "\n";
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t b = out.find(begin, at);
        // A marker stands on a line of its own.
        while (b != std::string::npos && b != 0 && out[b - 1] != '\n') b = out.find(begin, b + 1);
        if (b == std::string::npos) {
            p.text += out.substr(at);
            break;
        }
        p.text += out.substr(at, b - at);
        // The search starts at the begin marker's own line break, so a screen without lines is
        // found too: `e` is then that break and the loop below adds nothing.
        std::size_t e = out.find("\n" + end, b + begin.size() - 1);
        if (e == std::string::npos) {
            p.problem = "a screen without its end marker at byte " + std::to_string(b);
            break;
        }
        std::vector<std::string> lines;
        std::size_t line = b + begin.size();
        // `e` is the line break that ends the last line, hence `<=`.
        while (line <= e) {
            std::size_t nl = out.find('\n', line);
            lines.push_back(out.substr(line, nl - line));
            line = nl + 1;
        }
        for (const std::string& l : lines)
            if (l == SCREEN_BEGIN && p.problem.empty()) p.problem = "a screen inside a screen";
        p.screens.push_back(lines);
        at = e + 1 + end.size();
    }
    if (p.problem.empty() && p.text.find(SCREEN_END) != std::string::npos) p.problem = "an end marker without a screen";
    return p;
}

std::vector<std::string> screen_with(const PlainScreens& p, const std::string& text) {
    for (const std::vector<std::string>& s : p.screens)
        for (const std::string& line : s)
            if (line.find(text) != std::string::npos) return s;
    return {};
}
