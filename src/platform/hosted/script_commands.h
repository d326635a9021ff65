// The control socket's commands for scripts that drive a running zntest: keys into its
// key buffer, and its screen as text.
#pragma once

#include <string>

namespace hosted {

// "keys TEXT": the keys TEXT names (see key_script.h) into the key buffer, all or
// none. Answers "ok N keys", or an error that says what is wrong or how much room
// the buffer had.
std::string keys_command(const std::string& text);
// "screen --text": the 25 rows of the screen, a line each, in UTF-8.
std::string screen_text_command();

}  // namespace hosted
