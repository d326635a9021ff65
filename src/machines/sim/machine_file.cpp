/*
 * Turns a TOML text into a MachineConfig, or into one line of error text that names the path, the
 * line and the key. load_machine_file reads the text, parse_machine checks the root keys and then
 * hands each [[card]] table to parse_card, which runs the steps of CARD_STEPS over it in order. A
 * step either fills its part of the CardConfig or fills a Problem and returns false, and the first
 * Problem ends the load. The steps depend on their order, because a later one may look at what an
 * earlier one stored. The caller's config is assigned after the last check, so a failed load
 * leaves it as it was.
 */
#include "machines/sim/machine_file.h"

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <toml++/toml.h>

#include "fileio/read_file.h"
#include "machines/sim/card/cable.h"
#include "machines/sim/card/card_config.h"
#include "machines/sim/card/faults.h"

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

// What stopped the load. A line of 0 and an empty key mean there is none to show, and
// machine_file_error then leaves that part out.
struct Problem {
    int line;
    std::string key;
    std::string what;
};

int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// An integer key within [lo, hi]; absent keys keep the default unless required.
bool get_int(const toml::table& t, std::string_view key, int64_t lo, int64_t hi, bool required,
             int64_t& value, int table_line, Problem& p) {
    const toml::node* n = t.get(key);
    // A missing key has no node to take a line from, so a required one is reported at the line of
    // the table that should hold it.
    if (n == nullptr) {
        if (!required) return true;
        p = {table_line, std::string(key), "missing"};
        return false;
    }
    // value_exact converts nothing: 1.0, true and "1" are all refused where an integer is due.
    auto v = n->value_exact<int64_t>();
    if (!v) {
        p = {line_of(*n), std::string(key), "must be an integer"};
        return false;
    }
    if (*v < lo || *v > hi) {
        // The value is shown in decimal and the bounds in hexadecimal: device = 40 gives "40 is
        // out of range (0x0..0x1F)". Even three 64-bit extremes stay under 80 characters, so the
        // buffer holds the whole text.
        char buf[96];
        std::snprintf(buf, sizeof buf, "%lld is out of range (0x%llX..0x%llX)",
                      static_cast<long long>(*v), static_cast<long long>(lo),
                      static_cast<long long>(hi));
        p = {line_of(*n), std::string(key), buf};
        return false;
    }
    value = *v;
    return true;
}

// A time in milliseconds within [lo, hi], integer or not; absent keeps the default.
bool get_ms(const toml::table& t, std::string_view key, double lo, double hi, double& value, Problem& p) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    std::optional<double> v;
    // The integer type is tried first because value_exact would not give 5 as a double; 5 and 5.0
    // both end up as 5 ms.
    if (auto i = n->value_exact<int64_t>()) v = static_cast<double>(*i);
    else if (auto d = n->value_exact<double>()) v = *d;
    if (!v) {
        p = {line_of(*n), std::string(key), "must be a number of milliseconds"};
        return false;
    }
    // Every comparison with nan is false, so the test has to be the negation of "inside the
    // range". Written as *v < lo || *v > hi it would let nan through, which TOML can spell, as it
    // can inf.
    if (!(*v >= lo && *v <= hi)) {  // also refuses nan
        char buf[96];
        std::snprintf(buf, sizeof buf, "%g is out of range (%g..%g ms)", *v, lo, hi);
        p = {line_of(*n), std::string(key), buf};
        return false;
    }
    value = *v;
    return true;
}

// An absent key returns true and leaves `value` alone, just as a good one returns true. A caller
// that must tell an absent key from an empty string has to ask for the node itself.
bool get_string(const toml::table& t, std::string_view key, std::string& value, Problem& p) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    auto v = n->value_exact<std::string>();
    if (!v) {
        p = {line_of(*n), std::string(key), "must be a string"};
        return false;
    }
    value = *v;
    return true;
}

// The keys of one step of reading a card (a step may read two that belong together),
// and where they are read from.
struct CardKeys {
    // Both references point at objects of the caller, so a CardKeys is good only for the call of
    // the step it is passed to.
    const toml::table& table;
    const std::filesystem::path& dir;  // where the file's relative paths start
    int card_line;
    std::array<std::string_view, 2> names;

    std::string_view name(std::size_t i = 0) const { return names[i]; }
    const toml::node* node(std::size_t i = 0) const { return table.get(names[i]); }
    // Dereferences the node, so the key must be present, and the same holds for problem(). A step
    // that reports a missing key builds its Problem from card_line instead.
    int line(std::size_t i = 0) const { return line_of(*node(i)); }
    Problem problem(std::string what, std::size_t i = 0) const {
        return {line(i), std::string(names[i]), std::move(what)};
    }
};

enum class Need { optional, required };

// An integer key into `out`, which keeps its default when the key is absent.
template <typename T>
bool read_int(const CardKeys& k, int64_t lo, int64_t hi, Need need, T& out, Problem& p) {
    // Starts from the default, so an absent key writes the same value back. The cast below narrows
    // without a check of its own, so lo..hi must fit in T.
    int64_t v = static_cast<int64_t>(out);
    if (!get_int(k.table, k.name(), lo, hi, need == Need::required, v, k.card_line, p)) return false;
    out = static_cast<T>(v);
    return true;
}

// A file named relative to the machine file, or absolutely.
bool read_path(const CardKeys& k, std::string& out, Problem& p) {
    std::string text;
    if (!get_string(k.table, k.name(), text, p)) return false;
    // Absent and empty differ here: an absent key keeps `out`, while a key that is present but
    // empty is refused.
    if (k.node() == nullptr) return true;
    if (text.empty()) {
        p = k.problem("must name a file");
        return false;
    }
    std::filesystem::path path(text);
    // With the machine file in /m/cfg, "../rom.bin" becomes /m/rom.bin. lexically_normal works on
    // the text alone, so the file need not exist and links are not followed. A machine file given
    // without a directory has an empty `dir`, and the result is then relative to the working
    // directory.
    out = path.is_absolute() ? path.string() : (k.dir / path).lexically_normal().string();
    return true;
}

// The card's place on the bus and its identity.
bool read_bus(const CardKeys& k, CardConfig& c, Problem& p) {
    // The limits of bus, device and function are the 8, 5 and 3 bits of a PCI address.
    // parse_machine packs the three into one number and relies on these limits to keep them apart.
    return read_int(k, 0, 255, Need::required, c.bus, p);
}
bool read_device(const CardKeys& k, CardConfig& c, Problem& p) {
    return read_int(k, 0, 31, Need::required, c.device, p);
}
bool read_function(const CardKeys& k, CardConfig& c, Problem& p) {
    return read_int(k, 0, 7, Need::optional, c.function, p);
}
bool read_vendor(const CardKeys& k, CardConfig& c, Problem& p) {
    return read_int(k, 0, 0xFFFF, Need::required, c.vendor, p);
}
bool read_device_id(const CardKeys& k, CardConfig& c, Problem& p) {
    return read_int(k, 0, 0xFFFF, Need::required, c.device_id, p);
}
bool read_revision(const CardKeys& k, CardConfig& c, Problem& p) {
    return read_int(k, 0, 0xFF, Need::optional, c.revision, p);
}
bool read_class(const CardKeys& k, CardConfig& c, Problem& p) {
    return read_int(k, 0, 0xFFFFFF, Need::optional, c.class_code, p);
}

bool read_irq(const CardKeys& k, CardConfig& c, Problem& p) {
    // Read into a wide local first: 16..254 pass the range check of read_int and are refused only
    // below, and c.irq must not hold such a value. The default has to pass the test below too,
    // since problem() needs the key to be present.
    int64_t v = c.irq;
    if (!read_int(k, 0, 0xFF, Need::optional, v, p)) return false;
    if (v > LAST_IRQ_LINE && v != NO_IRQ_LINE) {
        p = k.problem(std::to_string(v) + " is no PC interrupt line (0..15, or 0xFF for none)");
        return false;
    }
    c.irq = static_cast<uint8_t>(v);
    return true;
}

bool read_cable(const CardKeys& k, CardConfig& c, Problem& p) {
    std::string name;
    if (!get_string(k.table, k.name(), name, p)) return false;
    if (k.node() != nullptr && !parse_cable_kind(name, c.cable)) {
        p = k.problem("must be \"none\", \"loopback\", \"idle\" or \"udp\"");
        return false;
    }
    return true;
}

// A udp cable's two ends, both given and both sound; no other cable has any.
bool read_udp_ends(const CardKeys& k, CardConfig& c, Problem& p) {
    if (!get_string(k.table, k.name(0), c.udp_local, p) || !get_string(k.table, k.name(1), c.udp_remote, p))
        return false;
    // Uses c.cable, so the "cable" step must have run. A udp cable with one end missing is
    // reported at the card's line, as there is no key to point to; with any other cable, the end
    // that is present is reported at its own line.
    for (std::size_t i = 0; i < 2; ++i) {
        if (c.cable == CableKind::udp && k.node(i) == nullptr) {
            p = {k.card_line, std::string(k.name(i)), "missing (a udp cable needs both ends)"};
            return false;
        }
        if (c.cable != CableKind::udp && k.node(i) != nullptr) {
            p = k.problem("only a udp cable has ends", i);
            return false;
        }
    }
    if (c.cable != CableKind::udp) return true;
    // The lines are kept because the cable is connected later: Zt540::wire_setup reports a failure
    // there against the line of the end that caused it.
    c.local_line = k.line(0);
    c.remote_line = k.line(1);
    // The two ends are checked as a pair, and whatever the reason, it is reported at the line of
    // `remote`.
    std::string why = check_udp_endpoints(c.udp_local, c.udp_remote);
    if (!why.empty()) {
        p = k.problem(why, 1);
        return false;
    }
    return true;
}

bool read_capture(const CardKeys& k, CardConfig& c, Problem& p) {
    if (!read_path(k, c.capture_path, p)) return false;
    // Kept for Zt540::wire_setup, which opens the capture and reports a failure to do so at this
    // line.
    if (k.node() != nullptr) c.capture_line = k.line();
    return true;
}

bool read_partner(const CardKeys& k, CardConfig& c, Problem& p) {
    std::string name;
    if (!get_string(k.table, k.name(), name, p)) return false;
    if (k.node() != nullptr && !parse_offer(name, c.partner)) {
        p = k.problem("must be one of \"auto\", \"100fd\", \"100hd\", \"10fd\", \"10hd\"");
        return false;
    }
    return true;
}

bool read_station(const CardKeys& k, CardConfig& c, Problem& p) {
    std::string station;
    if (!get_string(k.table, k.name(), station, p)) return false;
    if (k.node() == nullptr) return true;
    // Parsed into a local because parse_station may have written some bytes by the time it fails.
    std::array<uint8_t, 6> a{};
    if (!parse_station(station, a)) {
        p = k.problem("must be six hexadecimal bytes like \"00-5A-54-00-00-01\"");
        return false;
    }
    c.station = a;
    return true;
}

bool read_eeprom(const CardKeys& k, CardConfig& c, Problem& p) { return read_path(k, c.eeprom_path, p); }

bool read_eeprom_words(const CardKeys& k, CardConfig& c, Problem& p) {
    const toml::node* w = k.node();
    if (w == nullptr) return true;
    auto words = w->value_exact<int64_t>();
    // Two sizes and nothing between them, so get_int with its range does not fit; 100 is refused
    // like any other number.
    if (!words || (*words != SMALL_EEPROM_WORDS && *words != LARGE_EEPROM_WORDS)) {
        p = k.problem("must be 64 (a chip of 6 address bits) or 128 (8 address bits)");
        return false;
    }
    c.eeprom_words = static_cast<int>(*words);
    return true;
}

bool read_eeprom_write_ms(const CardKeys& k, CardConfig& c, Problem& p) {
    double write_ms = static_cast<double>(c.eeprom_write_ns) / 1e6;
    if (!get_ms(k.table, k.name(), SHORTEST_EEPROM_WRITE_MS, LONGEST_EEPROM_WRITE_MS, write_ms, p)) return false;
    // The cast drops the fraction, so adding 0.5 rounds to the nearest nanosecond: 1.5 ms gives
    // 1500000.5 and is stored as 1500000. An absent key sends the default through the same
    // conversion to milliseconds and back.
    c.eeprom_write_ns = static_cast<uint64_t>(write_ms * 1e6 + 0.5);
    return true;
}

bool read_faults(const CardKeys& k, CardConfig& c, Problem& p) {
    const toml::node* f = k.node();
    if (f == nullptr) return true;
    const toml::array* arr = f->as_array();
    if (arr == nullptr) {
        p = k.problem("must be an array of fault names");
        return false;
    }
    for (const toml::node& item : *arr) {
        auto name = item.value_exact<std::string>();
        if (!name) {
            // Reported at the line of the item, not of the key, which matters when the array runs
            // over several lines.
            p = {line_of(item), std::string(k.name()), "must be an array of fault names"};
            return false;
        }
        const FaultInfo* fault = find_fault(*name);
        if (fault == nullptr) {
            p = {line_of(item), std::string(k.name()), "no fault named \"" + printable(*name) + "\""};
            return false;
        }
        c.faults.set(fault->fault);
    }
    return true;
}

// Every key a card may have, with the step that reads it, in the order they are read:
// a card with several problems names the first of them.
struct CardStep {
    // A step with one key leaves the second name empty. is_card_key skips empty names, since TOML
    // allows a quoted empty key, which would otherwise count as known.
    std::array<std::string_view, 2> keys;
    bool (*read)(const CardKeys&, CardConfig&, Problem&);
};

// "cable" has to stay ahead of "local" and "remote", whose step depends on the kind of cable. A
// row here both makes a key acceptable and has it read, so a new key needs no other list.
constexpr CardStep CARD_STEPS[] = {
    {{"bus"}, read_bus},
    {{"device"}, read_device},
    {{"function"}, read_function},
    {{"vendor"}, read_vendor},
    {{"device_id"}, read_device_id},
    {{"revision"}, read_revision},
    {{"class"}, read_class},
    {{"irq"}, read_irq},
    {{"cable"}, read_cable},
    {{"local", "remote"}, read_udp_ends},
    {{"capture"}, read_capture},
    {{"partner"}, read_partner},
    {{"station"}, read_station},
    {{"eeprom"}, read_eeprom},
    {{"eeprom_words"}, read_eeprom_words},
    {{"eeprom_write_ms"}, read_eeprom_write_ms},
    {{"faults"}, read_faults},
};

bool is_card_key(std::string_view key) {
    for (const CardStep& s : CARD_STEPS)
        for (std::string_view k : s.keys)
            if (!k.empty() && k == key) return true;
    return false;
}

bool parse_card(const toml::table& t, const std::filesystem::path& dir, CardConfig& c, Problem& p) {
    c.line = line_of(t);
    // Unknown keys are looked for before any step runs. A misspelled optional key would otherwise
    // leave its default in force without a word, and a misspelled required one would be reported
    // as missing instead of at the line where it stands.
    for (auto&& [k, v] : t) {
        if (!is_card_key(k.str())) {
            p = {line_of(v), printable(k.str()), "unknown key"};
            return false;
        }
    }
    for (const CardStep& s : CARD_STEPS)
        if (!s.read(CardKeys{t, dir, c.line, s.keys}, c, p)) return false;
    return true;
}

}  // namespace

// The one card has the defaults of CardConfig throughout, including bus, device, vendor and
// device_id, which a machine file must give. None of the checks on a file run here.
MachineConfig builtin_machine() {
    MachineConfig m;
    m.cards.push_back(CardConfig{});
    return m;
}

bool parse_station(const std::string& text, std::array<uint8_t, 6>& out) {
    // Six pairs of digits and five separators make 17 characters, so every index below is in
    // range. Pair i starts at i * 3 with its separator at i * 3 + 2, and '-' and ':' may be mixed.
    // Each digit shifts the one before it up by four bits: "5A" gives 5, then 0x50 | 10 = 0x5A. On
    // failure the bytes already decoded stay in `out`.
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
        // Text that is not TOML at all has a line but no key to blame.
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
    // The 1 stands in for a table line, which is used only for missing required keys; these are
    // optional.
    if (!get_int(root, "video_mode", 0, 0xFF, false, value, 1, p)) return false;
    m.video_mode = static_cast<uint8_t>(value);
    value = m.model_byte;
    if (!get_int(root, "model_byte", 0, 0xFF, false, value, 1, p)) return false;
    m.model_byte = static_cast<uint8_t>(value);
    std::string clock = "real";
    if (!get_string(root, "clock", clock, p)) return false;
    if (clock != "real" && clock != "virtual") {
        // The key is certainly present: had it been absent, `clock` would still be "real" and
        // would have passed.
        p = {line_of(*root.get("clock")), "clock", "must be \"real\" or \"virtual\""};
        return false;
    }
    // Must be settled before the cards are read, since each udp cable is checked against it below.
    m.virtual_clock = clock == "virtual";

    if (const toml::node* cards = root.get("card")) {
        const toml::array* arr = cards->as_array();
        // A single [card] is a table and not an array, so it is refused here. The check also
        // guarantees that as_table() gives a table for every element of the loop below.
        if (arr == nullptr || !arr->is_array_of_tables()) {
            p = {line_of(*cards), "card", "must be [[card]] tables"};
            return false;
        }
        std::map<int, int> seen;  // bus, device and function -> the line of that card
        for (const toml::node& n : *arr) {
            CardConfig c;
            if (!parse_card(*n.as_table(), dir, c, p)) return false;
            // Packs the place into one number: bus 1, device 2, function 3 gives 256 + 16 + 3 =
            // 275. parse_card has already checked the ranges, so different places cannot give the
            // same number. emplace leaves an existing entry alone, so on a clash first->second is
            // the line of the earlier card.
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
            if (m.virtual_clock && c.cable == CableKind::udp) {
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

// Gives, for example, "zntest: machine file a.toml:12: irq: 40 is no PC interrupt line (0..15, or
// 0xFF for none)". The path and `what` go through printable here but the key does not, so a key
// taken from a file has to be passed through it by the caller, as the unknown-key checks do.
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
        // On success the right side is not evaluated and `error` stays as it was. On failure
        // fail() writes the message and supplies the false that is returned.
        return parse_machine(path, text, out, p) || fail(p);
    } catch (const std::exception& e) {
        // Exceptions other than a TOML syntax error, such as running out of memory, end up here
        // and become an error text like any other failure.
        return fail({0, "", std::string("cannot be read: ") + e.what()});
    } catch (...) {
        return fail({0, "", "cannot be read"});
    }
}

}  // namespace sim
