/*
 * Turns bytes into rows of hexadecimal text and back. The line break comes before each 16 bytes,
 * so the text begins with one and does not end with one; reading stops at the first word that is
 * not hexadecimal.
 */
#include "image_text.h"

#include <cstdio>
#include <sstream>

std::string image_text(const std::vector<uint8_t>& bytes, bool upper) {
    std::string t;
    char e[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) t += "\r\n";
        std::snprintf(e, sizeof e, upper ? "%02X " : "%02x ", bytes[i]);
        t += e;
    }
    return t;
}

std::vector<uint8_t> image_bytes(const std::string& text) {
    std::istringstream in(text);
    std::vector<uint8_t> b;
    unsigned v;
    while (in >> std::hex >> v) b.push_back(static_cast<uint8_t>(v));
    return b;
}
