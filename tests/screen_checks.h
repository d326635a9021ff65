// Checks of the program's text cells as the screen tests read them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tmux_session.h"

// s n times.
inline std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The text from (row, col) and its attribute in every cell of it (any attribute
// when attr is negative).
inline ::testing::AssertionResult cells_are(const ScreenDump& d, int row, int col, const std::string& text, int attr) {
    std::string got = d.text(row, col, static_cast<int>(text.size()));
    if (got != text) {
        std::string shown;
        for (char c : got) shown += (static_cast<unsigned char>(c) >= 0x20 && c < 0x7F) ? c : '?';
        return ::testing::AssertionFailure() << "at (" << row << "," << col << ") text \"" << shown << "\"";
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        int c = col + static_cast<int>(i);
        if (attr >= 0 && d.attr[row][c] != attr) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "at (%d,%d) attribute %02X, expected %02X", row, c, d.attr[row][c], attr);
            return ::testing::AssertionFailure() << buf;
        }
    }
    return ::testing::AssertionSuccess();
}

// count cells from (row, col) in the attribute attr.
inline ::testing::AssertionResult attrs_are(const ScreenDump& d, int row, int col, int count, int attr) {
    for (int c = col; c < col + count; ++c) {
        if (d.attr[row][c] != attr) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "at (%d,%d) attribute %02X, expected %02X", row, c, d.attr[row][c], attr);
            return ::testing::AssertionFailure() << buf;
        }
    }
    return ::testing::AssertionSuccess();
}
