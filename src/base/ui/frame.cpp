/*
 * Builds window rows as plain strings for the caller to draw; the titled border is an ordinary row
 * with part overwritten.
 */
#include "base/ui/frame.h"

std::string frame_row(char left, const char* text, char fill, int width, char right) {
    std::string s(1, left);
    s += text;
    // Text too long for the row is cut here, so the right border still fits.
    s.resize(static_cast<std::size_t>(width - 1), fill);
    s += right;
    return s;
}

std::string titled_top_border(int width, int before, const char* title) {
    std::string s = frame_row(D_TOP_LEFT, "", D_HORIZONTAL, width, D_TOP_RIGHT);
    std::string t(title);
    s.replace(static_cast<std::size_t>(1 + before), t.size(), t);
    return s;
}
