// Every key name a script may write, with the (character, scan code) pair of the PC
// keyboard BIOS that key gives, written out here apart from the program's own table.
#pragma once

#include <cstdint>

// Pairs script key names with the two bytes a PC program receives for them, as expected values for
// a test that looks up each row and compares both bytes. Several spellings may share one pair, as
// PgUp, PageUp and PPage do, and rows differing in case check that case is ignored. A new row is
// tested without further code.
struct NamedKey {
    const char* name;
    // A key without a character has ascii 0 and is told apart by scan alone. Both bytes matter
    // elsewhere: Enter and Ctrl+Enter share scan 0x1C but give 0x0D and 0x0A.
    uint8_t ascii, scan;
};

// S-, C- and M- stand for Shift+, Ctrl+ and Alt+. F1 to F10 run consecutively under each modifier,
// so Shift+F1 at 0x54 puts S-F10 at 0x54 + 9 = 0x5D; F11 and F12 lie outside those runs. Ctrl with
// a letter gives its place in the alphabet, so C-z is 26, or 0x1A.
inline constexpr NamedKey KEY_NAMES[] = {
    {"F1", 0, 0x3B}, {"F2", 0, 0x3C}, {"F3", 0, 0x3D}, {"F4", 0, 0x3E}, {"F5", 0, 0x3F}, {"F6", 0, 0x40},
    {"F7", 0, 0x41}, {"F8", 0, 0x42}, {"F9", 0, 0x43}, {"F10", 0, 0x44}, {"F11", 0, 0x85}, {"F12", 0, 0x86},
    {"Shift+F1", 0, 0x54}, {"S-F10", 0, 0x5D}, {"Shift+F12", 0, 0x88},
    {"Ctrl+F1", 0, 0x5E}, {"C-F10", 0, 0x67}, {"Ctrl+F11", 0, 0x89},
    {"Alt+F1", 0, 0x68}, {"M-F9", 0, 0x70}, {"Alt+F10", 0, 0x71}, {"Alt+F12", 0, 0x8C},
    {"Up", 0, 0x48}, {"Down", 0, 0x50}, {"Left", 0, 0x4B}, {"Right", 0, 0x4D},
    {"Home", 0, 0x47}, {"End", 0, 0x4F},
    {"PgUp", 0, 0x49}, {"PageUp", 0, 0x49}, {"PPage", 0, 0x49},
    {"PgDn", 0, 0x51}, {"PageDown", 0, 0x51}, {"NPage", 0, 0x51},
    {"Ins", 0, 0x52}, {"Insert", 0, 0x52}, {"IC", 0, 0x52},
    {"Del", 0, 0x53}, {"Delete", 0, 0x53}, {"DC", 0, 0x53},
    {"Shift+Up", 0, 0x48}, {"S-Left", 0, 0x4B},
    {"Ctrl+Up", 0, 0x8D}, {"Ctrl+Down", 0, 0x91}, {"Ctrl+Left", 0, 0x73}, {"C-Right", 0, 0x74},
    {"Ctrl+Home", 0, 0x77}, {"Ctrl+End", 0, 0x75}, {"Ctrl+PgUp", 0, 0x84}, {"Ctrl+PgDn", 0, 0x76},
    {"Ctrl+Ins", 0, 0x92}, {"Ctrl+Del", 0, 0x93},
    {"Enter", 0x0D, 0x1C}, {"Return", 0x0D, 0x1C}, {"Ctrl+Enter", 0x0A, 0x1C},
    {"Esc", 0x1B, 0x01}, {"Escape", 0x1B, 0x01},
    {"Space", 0x20, 0x39}, {"Ctrl+Space", 0x00, 0x03},
    {"Tab", 0x09, 0x0F}, {"Shift+Tab", 0x00, 0x0F}, {"BTab", 0x00, 0x0F},
    {"Backspace", 0x08, 0x0E}, {"BSpace", 0x08, 0x0E}, {"BS", 0x08, 0x0E}, {"Ctrl+Backspace", 0x7F, 0x0E},
    {"Alt+X", 0, 0x2D}, {"alt+x", 0, 0x2D}, {"M-x", 0, 0x2D}, {"Alt+Q", 0, 0x10}, {"Alt+S", 0, 0x1F},
    {"Alt+A", 0, 0x1E}, {"Alt+N", 0, 0x31}, {"Alt+M", 0, 0x32}, {"Alt+1", 0, 0x78}, {"Alt+0", 0, 0x81},
    {"Alt+-", 0, 0x82}, {"Alt+=", 0, 0x83},
    {"Ctrl+A", 0x01, 0x1E}, {"C-z", 0x1A, 0x2C}, {"Ctrl+C", 0x03, 0x2E},
    // Any case.
    {"f2", 0, 0x3C}, {"DOWN", 0, 0x50}, {"pgup", 0, 0x49}, {"ENTER", 0x0D, 0x1C}, {"eSc", 0x1B, 0x01},
    {"space", 0x20, 0x39}, {"ALT+F4", 0, 0x6B},
};
