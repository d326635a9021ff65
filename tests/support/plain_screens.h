// The plain mode's standard output as a test reads it: the printed text, and the
// screens printed between their marker lines where the program waited for a key.
#pragma once

#include <string>
#include <vector>

struct PlainScreens {
    std::string text;                               // the output without the screens
    std::vector<std::vector<std::string>> screens;  // each screen's lines, markers left out
    std::string problem;                            // a marker out of place, "" when none
};

constexpr const char* SCREEN_BEGIN = "--- screen ---";
constexpr const char* SCREEN_END = "--- end of screen ---";

PlainScreens split_plain_screens(const std::string& out);

// The lines of the first screen that holds `text` in any line, or none.
std::vector<std::string> screen_with(const PlainScreens& p, const std::string& text);
