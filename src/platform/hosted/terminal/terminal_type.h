// Whether the terminal type can show the screen at all.
#pragma once

#include <string>

namespace terminal {

// True when the terminal library knows the type in TERM and the type can place the
// cursor, which drawing the screen needs; otherwise `why` gets the line for the user.
bool terminal_type_usable(std::string& why);

}  // namespace terminal
