#include "machines/sim/machine_file.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <toml++/toml.h>

#include "machines/sim/card/cable.h"
#include "machines/sim/card/faults.h"
#include "fileio/read_file.h"

namespace sim {

using fileio::printable;

namespace {

// A machine file is a few hundred bytes; this bound keeps a wrong path from being read
// at length.
constexpr std::size_t MAX_MACHINE_FILE_BYTES = 1024 * 1024;
// A PC interrupt line is 0..15; FFh in the interrupt line register means none.
constexpr int64_t LAST_IRQ_LINE = 15;
constexpr int64_t NO_IRQ_LINE = 0xFF;
// The serial EEPROM chips a card can carry, and the write cycles a chip may take: up to
// ten times the slowest data sheet's, so that a chip too slow for the program can be fitted.
constexpr int64_t SMALL_EEPROM_WORDS = 64;
constexpr int64_t LARGE_EEPROM_WORDS = 128;
constexpr double SHORTEST_EEPROM_WRITE_MS = 0.1;
constexpr double LONGEST_EEPROM_WRITE_MS = 100.0;

struct Problem {
    int line;
    std::string key;
    std::string what;
};

int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// An integer key within [lo, hi]; absent keys keep the default unless required.
bool get_int(const toml::table& t, const char* key, int64_t lo, int64_t hi, bool required,
             int64_t& value, int table_line, Problem& p) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        if (!required) return true;
        p = {table_line, key, "missing"};
        return false;
    }
    auto v = n->value_exact<int64_t>();
    if (!v) {
        p = {line_of(*n), key, "must be an integer"};
        return false;
    }
    if (*v < lo || *v > hi) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%lld is out of range (0x%llX..0x%llX)",
                      static_cast<long long>(*v), static_cast<long long>(lo),
                      static_cast<long long>(hi));
        p = {line_of(*n), key, buf};
        return false;
    }
    value = *v;
    return true;
}

// A time in milliseconds within [lo, hi], integer or not; absent keeps the default.
bool get_ms(const toml::table& t, const char* key, double lo, double hi, double& value, Problem& p) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    std::optional<double> v;
    if (auto i = n->value_exact<int64_t>()) v = static_cast<double>(*i);
    else if (auto d = n->value_exact<double>()) v = *d;
    if (!v) {
        p = {line_of(*n), key, "must be a number of milliseconds"};
        return false;
    }
    if (!(*v >= lo && *v <= hi)) {  // also refuses nan
        char buf[96];
        std::snprintf(buf, sizeof buf, "%g is out of range (%g..%g ms)", *v, lo, hi);
        p = {line_of(*n), key, buf};
        return false;
    }
    value = *v;
    return true;
}

bool get_string(const toml::table& t, const char* key, std::string& value, Problem& p) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    auto v = n->value_exact<std::string>();
    if (!v) {
        p = {line_of(*n), key, "must be a string"};
        return false;
    }
    value = *v;
    return true;
}

bool parse_card(const toml::table& t, const std::filesystem::path& dir, CardConfig& c, Problem& p) {
    static const std::set<std::string> known = {"bus",   "device", "function", "vendor", "device_id",
                                                "revision", "class", "irq", "cable", "partner",
                                                "station", "eeprom", "eeprom_words", "eeprom_write_ms",
                                                "faults", "local", "remote", "capture"};
    c.line = line_of(t);
    for (auto&& [k, v] : t) {
        if (!known.count(std::string(k.str()))) {
            p = {line_of(v), printable(k.str()), "unknown key"};
            return false;
        }
    }
    int64_t v = 0;
    if (!get_int(t, "bus", 0, 255, true, v = 0, c.line, p)) return false;
    c.bus = static_cast<int>(v);
    if (!get_int(t, "device", 0, 31, true, v = 0, c.line, p)) return false;
    c.device = static_cast<int>(v);
    v = 0;
    if (!get_int(t, "function", 0, 7, false, v, c.line, p)) return false;
    c.function = static_cast<int>(v);
    if (!get_int(t, "vendor", 0, 0xFFFF, true, v, c.line, p)) return false;
    c.vendor = static_cast<uint16_t>(v);
    if (!get_int(t, "device_id", 0, 0xFFFF, true, v, c.line, p)) return false;
    c.device_id = static_cast<uint16_t>(v);
    v = c.revision;
    if (!get_int(t, "revision", 0, 0xFF, false, v, c.line, p)) return false;
    c.revision = static_cast<uint8_t>(v);
    v = c.class_code;
    if (!get_int(t, "class", 0, 0xFFFFFF, false, v, c.line, p)) return false;
    c.class_code = static_cast<uint32_t>(v);
    v = c.irq;
    if (!get_int(t, "irq", 0, 0xFF, false, v, c.line, p)) return false;
    if (v > LAST_IRQ_LINE && v != NO_IRQ_LINE) {
        p = {line_of(*t.get("irq")), "irq",
             std::to_string(v) + " is no PC interrupt line (0..15, or 0xFF for none)"};
        return false;
    }
    c.irq = static_cast<uint8_t>(v);

    if (!get_string(t, "cable", c.cable, p)) return false;
    if (c.cable != "none" && c.cable != "loopback" && c.cable != "idle" && c.cable != "udp") {
        p = {line_of(*t.get("cable")), "cable", "must be \"none\", \"loopback\", \"idle\" or \"udp\""};
        return false;
    }
    if (!get_string(t, "local", c.udp_local, p) || !get_string(t, "remote", c.udp_remote, p)) return false;
    if (c.cable == "udp") {
        for (const char* key : {"local", "remote"}) {
            if (t.get(key) == nullptr) {
                p = {c.line, key, "missing (a udp cable needs both ends)"};
                return false;
            }
        }
        c.local_line = line_of(*t.get("local"));
        c.remote_line = line_of(*t.get("remote"));
        std::string why = check_udp_endpoints(c.udp_local, c.udp_remote);
        if (!why.empty()) {
            p = {line_of(*t.get("remote")), "remote", why};
            return false;
        }
    } else {
        for (const char* key : {"local", "remote"}) {
            if (t.get(key) != nullptr) {
                p = {line_of(*t.get(key)), key, "only a udp cable has ends"};
                return false;
            }
        }
    }
    std::string capture;
    if (!get_string(t, "capture", capture, p)) return false;
    if (t.get("capture")) {
        if (capture.empty()) {
            p = {line_of(*t.get("capture")), "capture", "must name a file"};
            return false;
        }
        std::filesystem::path cp(capture);
        c.capture_path = cp.is_absolute() ? cp.string() : (dir / cp).lexically_normal().string();
    }
    if (!get_string(t, "partner", c.partner, p)) return false;
    static const std::set<std::string> partners = {"auto", "100fd", "100hd", "10fd", "10hd"};
    if (!partners.count(c.partner)) {
        p = {line_of(*t.get("partner")), "partner",
             "must be one of \"auto\", \"100fd\", \"100hd\", \"10fd\", \"10hd\""};
        return false;
    }
    std::string station;
    if (!get_string(t, "station", station, p)) return false;
    if (t.get("station")) {
        std::array<uint8_t, 6> a{};
        if (!parse_station(station, a)) {
            p = {line_of(*t.get("station")), "station",
                 "must be six hexadecimal bytes like \"00-5A-54-00-00-01\""};
            return false;
        }
        c.station = a;
    }
    std::string eeprom;
    if (!get_string(t, "eeprom", eeprom, p)) return false;
    if (t.get("eeprom")) {
        if (eeprom.empty()) {
            p = {line_of(*t.get("eeprom")), "eeprom", "must name a file"};
            return false;
        }
        std::filesystem::path ep(eeprom);
        c.eeprom_path = ep.is_absolute() ? ep.string() : (dir / ep).lexically_normal().string();
    }
    if (const toml::node* w = t.get("eeprom_words")) {
        auto words = w->value_exact<int64_t>();
        if (!words || (*words != SMALL_EEPROM_WORDS && *words != LARGE_EEPROM_WORDS)) {
            p = {line_of(*w), "eeprom_words", "must be 64 (a chip of 6 address bits) or 128 (8 address bits)"};
            return false;
        }
        c.eeprom_words = static_cast<int>(*words);
    }
    double write_ms = static_cast<double>(c.eeprom_write_ns) / 1e6;
    if (!get_ms(t, "eeprom_write_ms", SHORTEST_EEPROM_WRITE_MS, LONGEST_EEPROM_WRITE_MS, write_ms, p)) return false;
    c.eeprom_write_ns = static_cast<uint64_t>(write_ms * 1e6 + 0.5);
    if (const toml::node* f = t.get("faults")) {
        const toml::array* arr = f->as_array();
        if (arr == nullptr) {
            p = {line_of(*f), "faults", "must be an array of fault names"};
            return false;
        }
        for (const toml::node& item : *arr) {
            auto name = item.value_exact<std::string>();
            if (!name) {
                p = {line_of(item), "faults", "must be an array of fault names"};
                return false;
            }
            if (find_fault(*name) == nullptr) {
                p = {line_of(item), "faults", "no fault named \"" + printable(*name) + "\""};
                return false;
            }
            c.faults.push_back(*name);
        }
    }
    return true;
}

}  // namespace

MachineConfig builtin_machine() {
    MachineConfig m;
    m.cards.push_back(CardConfig{});
    return m;
}

bool parse_station(const std::string& text, std::array<uint8_t, 6>& out) {
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        if (i < 5 && text[i * 3 + 2] != '-' && text[i * 3 + 2] != ':') return false;
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            char ch = text[i * 3 + k];
            v <<= 4;
            if (ch >= '0' && ch <= '9') v |= static_cast<unsigned>(ch - '0');
            else if (ch >= 'a' && ch <= 'f') v |= static_cast<unsigned>(ch - 'a' + 10);
            else if (ch >= 'A' && ch <= 'F') v |= static_cast<unsigned>(ch - 'A' + 10);
            else return false;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

namespace {

bool parse_machine(const std::string& path, const std::string& text, MachineConfig& out, Problem& p) {
    toml::table root;
    try {
        root = toml::parse(std::string_view(text), std::string_view(path));
    } catch (const toml::parse_error& e) {
        p = {static_cast<int>(e.source().begin.line), "", std::string(e.description())};
        return false;
    }
    MachineConfig m;
    m.source = path;
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    for (auto&& [k, v] : root) {
        std::string key(k.str());
        if (key != "card" && key != "video_mode" && key != "model_byte" && key != "clock") {
            p = {line_of(v), printable(key), "unknown key"};
            return false;
        }
    }
    int64_t value = m.video_mode;
    if (!get_int(root, "video_mode", 0, 0xFF, false, value, 1, p)) return false;
    m.video_mode = static_cast<uint8_t>(value);
    value = m.model_byte;
    if (!get_int(root, "model_byte", 0, 0xFF, false, value, 1, p)) return false;
    m.model_byte = static_cast<uint8_t>(value);
    std::string clock = "real";
    if (!get_string(root, "clock", clock, p)) return false;
    if (clock != "real" && clock != "virtual") {
        p = {line_of(*root.get("clock")), "clock", "must be \"real\" or \"virtual\""};
        return false;
    }
    m.virtual_clock = clock == "virtual";

    if (const toml::node* cards = root.get("card")) {
        const toml::array* arr = cards->as_array();
        if (arr == nullptr || !arr->is_array_of_tables()) {
            p = {line_of(*cards), "card", "must be [[card]] tables"};
            return false;
        }
        std::map<int, int> seen;  // bus, device and function -> the line of that card
        for (const toml::node& n : *arr) {
            CardConfig c;
            if (!parse_card(*n.as_table(), dir, c, p)) return false;
            auto [first, fresh] = seen.emplace(c.bus << 8 | c.device << 3 | c.function, c.line);
            if (!fresh) {
                p = {c.line,
                     "bus = " + std::to_string(c.bus) + ", device = " + std::to_string(c.device) +
                         ", function = " + std::to_string(c.function),
                     "the card at line " + std::to_string(first->second) + " has the same"};
                return false;
            }
            // The far end of a udp cable keeps the host's time: a clock that skips ahead
            // of it would see every answer come late.
            if (m.virtual_clock && c.cable == "udp") {
                p = {c.line, "cable", "a udp cable needs clock = \"real\" (the far end keeps real time)"};
                return false;
            }
            m.cards.push_back(c);
        }
    }
    out = m;
    return true;
}

}  // namespace

std::string machine_file_error(const std::string& path, int line, const std::string& key, const std::string& what) {
    std::string at = line > 0 ? ":" + std::to_string(line) : "";
    return "zntest: machine file " + printable(path) + at + ": " + (key.empty() ? "" : key + ": ") + printable(what);
}

bool load_machine_file(const std::string& path, MachineConfig& out, std::string& error) {
    auto fail = [&](const Problem& p) {
        error = machine_file_error(path, p.line, p.key, p.what);
        return false;
    };
    try {
        std::string text, problem;
        switch (fileio::read_regular_file(path, MAX_MACHINE_FILE_BYTES, text, problem)) {
        case fileio::ReadResult::missing: return fail({0, "", "cannot be read: No such file or directory"});
        case fileio::ReadResult::failed: return fail({0, "", problem});
        case fileio::ReadResult::ok: break;
        }
        Problem p{};
        return parse_machine(path, text, out, p) || fail(p);
    } catch (const std::exception& e) {
        return fail({0, "", std::string("cannot be read: ") + e.what()});
    } catch (...) {
        return fail({0, "", "cannot be read"});
    }
}

}  // namespace sim
