// Frames of the text screens: the code page 437 box-drawing glyphs and the rows of
// framed windows built from them.
#pragma once

#include <string>

// Double lines.
constexpr char D_TOP_LEFT = '\xC9';
constexpr char D_TOP_RIGHT = '\xBB';
constexpr char D_BOTTOM_LEFT = '\xC8';
constexpr char D_BOTTOM_RIGHT = '\xBC';
constexpr char D_HORIZONTAL = '\xCD';
constexpr char D_VERTICAL = '\xBA';
constexpr char D_LEFT_TEE = '\xCC';
constexpr char D_RIGHT_TEE = '\xB9';

// Single lines.
constexpr char S_TOP_LEFT = '\xDA';
constexpr char S_TOP_RIGHT = '\xBF';
constexpr char S_BOTTOM_LEFT = '\xC0';
constexpr char S_BOTTOM_RIGHT = '\xD9';
constexpr char S_HORIZONTAL = '\xC4';
constexpr char S_VERTICAL = '\xB3';

// The light shade of the desktop behind the windows.
constexpr char SHADE = '\xB0';

// One row of a frame: left, then text padded with fill to width - 2 cells, then right.
std::string frame_row(char left, const char* text, char fill, int width, char right);
// A double-line top border with a title set into it after `before` border characters.
std::string titled_top_border(int width, int before, const char* title);
