// zntest-report: turns the records of zntest's report files into what a station's
// operator or a CI system reads.
//   zntest-report summary [FILE...]   one line per card and function
//   zntest-report junit [FILE...]     JUnit XML
//   zntest-report tap [FILE...]       TAP
// No FILE, or "-", reads standard input. Status 0 when every record passes (or did
// not run), 1 when one fails or there is none, 2 when an input cannot be read or a
// line of it is no record (each such line named on standard error, nothing written).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/adapter/verdict.h"
#include "fileio/read_file.h"

namespace {

using json = nlohmann::json;

// Status 2 also covers a wrong command line and a failed write to standard output, so status 1 is
// left for failed records and for inputs that hold no record.
constexpr int STATUS_PASS = 0, STATUS_FAIL = 1, STATUS_BAD_INPUT = 2;
// A report line is far shorter; a longer one is no record.
constexpr std::size_t MAX_LINE = 1 << 20;

// Carries the reason a line is refused. The field readers below throw it from any depth, and
// read_inputs catches it once per line and adds the input's name and the line number, so a message
// here needs only the field and what is wrong with it.
struct BadRecord : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- A record as read back ------------------------------------------------------

const json& need(const json& o, const char* key, const char* where) {
    // A missing key and a key with a null value differ: only the first throws here, and a null is
    // passed on for the caller to accept or refuse. The reference returned points into the parsed
    // record, so it holds only while that object lives.
    auto it = o.find(key);
    if (it == o.end()) throw BadRecord(std::string(where) + " has no \"" + key + "\"");
    return *it;
}

// Refuses a null as well as any other type; a field that may be null goes through text_or_empty.
std::string text(const json& o, const char* key, const char* where) {
    const json& v = need(o, key, where);
    if (!v.is_string()) throw BadRecord(std::string(where) + "." + key + " is not a text");
    return v.get<std::string>();
}

// A text the record leaves null where the program had none.
std::string text_or_empty(const json& o, const char* key, const char* where) {
    const json& v = need(o, key, where);
    if (v.is_null()) return "";
    if (!v.is_string()) throw BadRecord(std::string(where) + "." + key + " is neither a text nor null");
    return v.get<std::string>();
}

// Both bounds are inclusive, and they are what makes the callers' narrowing casts lossless. A card
// whose device is 32, read with 0 to 31, gives "card.device is out of range".
long long number(const json& o, const char* key, const char* where, long long lo, long long hi) {
    const json& v = need(o, key, where);
    // The test is on the JSON type and not the value, so 5.0 is refused although it is whole.
    if (!v.is_number_integer()) throw BadRecord(std::string(where) + "." + key + " is not a whole number");
    // The parser may hold an unsigned value above the range of long long, which turns negative
    // here. The callers all pass 0 as the lower bound, so the next check refuses it; a negative
    // bound would let such a value through.
    long long n = v.get<long long>();
    if (n < lo || n > hi) throw BadRecord(std::string(where) + "." + key + " is out of range");
    return n;
}

// A missing key and a null both give none; a value that is there must still pass number, so a text
// or an out-of-range number is an error and not "none". The callers pass -1 for none, which lies
// outside their ranges and so cannot be mistaken for a value read.
long long number_or(const json& o, const char* key, const char* where, long long lo, long long hi, long long none) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return none;
    return number(o, key, where, lo, hi);
}

bool flag(const json& o, const char* key, const char* where) {
    const json& v = need(o, key, where);
    if (!v.is_boolean()) throw BadRecord(std::string(where) + "." + key + " is not true or false");
    return v.get<bool>();
}

const json& object(const json& o, const char* key, const char* where) {
    const json& v = need(o, key, where);
    if (!v.is_object()) throw BadRecord(std::string(where) + "." + key + " is not an object");
    return v;
}

const json& array(const json& o, const char* key, const char* where) {
    const json& v = need(o, key, where);
    if (!v.is_array()) throw BadRecord(std::string(where) + "." + key + " is not an array");
    return v;
}

// The largest value a uint32_t holds. Used as the upper bound, it keeps the casts of frame counts,
// times and counters from wrapping.
constexpr long long U32 = 4294967295LL;

// Each row's result must be exactly PASS or FAIL. Anything else refuses the whole line, because a
// row has only a passed flag and an unknown word would otherwise count as a failure.
FunctionTestResult function_test_details(const json& d) {
    FunctionTestResult r{};
    for (const json& row : array(d, "rows", "details")) {
        if (!row.is_object()) throw BadRecord("details.rows holds a row that is not an object");
        std::string result = text(row, "result", "a row");
        if (result != "PASS" && result != "FAIL") throw BadRecord("a row's result is neither PASS nor FAIL");
        r.rows.push_back({text(row, "name", "a row"), result == "PASS", text(row, "message", "a row")});
    }
    r.stopped = flag(d, "stopped", "details");
    return r;
}

// Shared by production_run, eeprom_upload and eeprom_download. Every key but exit_status must be
// present, though the texts may be null and then become empty; an exit_status that is missing or
// null becomes -1.
EepromResult eeprom_details(const json& d) {
    EepromResult r{};
    r.old_id = text_or_empty(d, "old_id", "details");
    r.new_id = text_or_empty(d, "new_id", "details");
    r.next_id = text_or_empty(d, "next_id", "details");
    r.words_written = static_cast<int>(number(d, "words_written", "details", 0, 1000));
    r.words_failed = static_cast<int>(number(d, "words_failed", "details", 0, 1000));
    r.verify = text_or_empty(d, "verify", "details");
    r.exit_status = static_cast<int>(number_or(d, "exit_status", "details", 0, 255, -1));
    r.problem = text_or_empty(d, "problem", "details");
    return r;
}

NetworkRunResult network_details(const json& d) {
    NetworkRunResult r{};
    r.mode = text(d, "mode", "details");
    r.side = text(d, "side", "details");
    if (r.side != "master" && r.side != "responder") throw BadRecord("details.side is neither master nor responder");
    r.run_time_ms = static_cast<uint32_t>(number(d, "run_time_ms", "details", 0, U32));
    r.frames_sent = static_cast<uint32_t>(number(d, "frames_sent", "details", 0, U32));
    r.frames_received = static_cast<uint32_t>(number(d, "frames_received", "details", 0, U32));
    // The counter names are not fixed: whatever keys the object has are taken, each with a value
    // that must fit 32 bits. The JSON library keeps keys sorted, so the counters come out by name
    // and not in the order of the line.
    const json& counters = object(d, "counters", "details");
    for (auto it = counters.begin(); it != counters.end(); ++it)
        r.counters.emplace_back(it.key(), static_cast<uint32_t>(number(counters, it.key().c_str(), "details.counters",
                                                                         0, U32)));
    // The two rates may be missing or null, and -1 then marks them as not known, which keeps that
    // apart from a measured 0.
    r.tx_kbps = static_cast<int>(number_or(d, "tx_kbps", "details", 0, 65535, -1));
    r.rx_kbps = static_cast<int>(number_or(d, "rx_kbps", "details", 0, 65535, -1));
    return r;
}

WakeUpResult wake_up_details(const json& d) {
    WakeUpResult r{};
    r.side = text(d, "side", "details");
    if (r.side != "target" && r.side != "sender") throw BadRecord("details.side is neither target nor sender");
    r.test = text(d, "test", "details");
    r.state = static_cast<int>(number(d, "state", "details", 0, 7));
    // Rows are plain texts here, unlike the rows of function_test, which are objects with a result
    // of their own. They therefore give no test cases: the whole record is one case.
    for (const json& row : array(d, "rows", "details")) {
        if (!row.is_string()) throw BadRecord("details.rows holds a row that is not a text");
        r.rows.push_back(row.get<std::string>());
    }
    r.final_row = text(d, "final_row", "details");
    r.failure = text_or_empty(d, "failure", "details");
    return r;
}

PortSelectResult port_details(const json& d) {
    return {text_or_empty(d, "choice", "details"), text(d, "link", "details")};
}

// One record of an input, with what the reports show of it.
struct Entry {
    std::string input;  // where it came from, for the suites' names
    ResultRecord record;
    std::string station, run, started;  // "" in records older than these fields
    double seconds = -1;                // duration_ms / 1000; < 0 when not known
    std::string card_place;             // "00:03.0", "no card"
    std::string card_identity;          // "5A54:5402"
    std::string card_id;                // the network ID the card held
    Verdict verdict{VERDICT_PASS, ""};
};

// Bus and device are printed in hexadecimal: bus 2, device 26, function 0 gives "02:1A.0". The
// ranges checked in read_record keep the text to 7 characters, well inside the buffer. The result
// is also part of the keys that group records, so its form must stay the same for every record.
std::string card_place(const ResultCard& c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X:%02X.%u", c.bus, c.device, c.function);
    return buf;
}

// Turns one line into an Entry or throws BadRecord. The order matters: function must be known
// before the card and the details are read, and judge_record needs the filled record before a
// verdict written in the line can replace its judgement.
Entry read_record(const std::string& line) {
    // The last argument turns off the parser's exceptions, so bad input comes back as a discarded
    // value and is reported as BadRecord like other faults of a line. An empty line is not JSON
    // and is refused too, while a carriage return left by a CRLF line end is white space to the
    // parser and does no harm.
    json r = json::parse(line, nullptr, false);
    if (r.is_discarded()) throw BadRecord("not JSON");
    if (!r.is_object()) throw BadRecord("not a JSON object");
    Entry e;
    ResultRecord& rec = e.record;
    rec.version = text(r, "version", "the record");
    rec.function = text(r, "function", "the record");
    rec.outcome = text(r, "outcome", "the record");
    const json& details = object(r, "details", "the record");
    // The key must be there even when there was no card. A null is accepted only for
    // production_run, which then shows "no card" and leaves rec.card unset; with any other
    // function it is refused.
    const json& card = need(r, "card", "the record");
    if (card.is_object()) {
        ResultCard c{};
        c.bus = static_cast<uint8_t>(number(card, "bus", "card", 0, 255));
        c.device = static_cast<uint8_t>(number(card, "device", "card", 0, 31));
        c.function = static_cast<uint8_t>(number(card, "function", "card", 0, 7));
        rec.card = c;
        e.card_place = card_place(c);
        e.card_identity = text(card, "vendor_id", "card") + ":" + text(card, "device_id", "card");
        e.card_id = text(card, "network_id", "card");
    } else if (card.is_null() && rec.function == "production_run") {
        e.card_place = "no card";
    } else {
        throw BadRecord("card is not an object");
    }
    // The function name decides which type the details variant holds. The code that makes test
    // cases looks at that type, so a new function needs a branch here, and one in detail_name if
    // its case is to be named by more than the function.
    if (rec.function == "function_test") rec.details = function_test_details(details);
    else if (rec.function == "production_run" || rec.function == "eeprom_upload" || rec.function == "eeprom_download")
        rec.details = eeprom_details(details);
    else if (rec.function == "network_run") rec.details = network_details(details);
    else if (rec.function == "wake_up_test") rec.details = wake_up_details(details);
    else if (rec.function == "port_selection") rec.details = port_details(details);
    else throw BadRecord("function \"" + rec.function + "\" is none of zntest's");
    // Records of an older kind have no verdict: it is judged from their outcome and
    // details by the rules the program uses. A verdict the record has is the program's.
    e.verdict = judge_record(rec);
    if (r.contains("verdict")) {
        // The constant itself is stored, not the text read: the reports compare verdicts as
        // pointers with ==, and a pointer into v would dangle once this block ends.
        std::string v = text(r, "verdict", "the record");
        if (v == VERDICT_PASS) e.verdict.verdict = VERDICT_PASS;
        else if (v == VERDICT_FAIL) e.verdict.verdict = VERDICT_FAIL;
        else if (v == VERDICT_NOT_RUN) e.verdict.verdict = VERDICT_NOT_RUN;
        else throw BadRecord("verdict \"" + v + "\" is none of pass, fail, not run");
        // The reason still comes from judge_record, so it is made to fit the verdict in the
        // record: a pass has none, and a fail or not run for which no reason was found shows the
        // outcome instead.
        if (e.verdict.verdict == VERDICT_PASS) e.verdict.why.clear();
        else if (e.verdict.why.empty()) e.verdict.why = rec.outcome;
    }
    // These fields may be absent, but one that is present must be a text; a null is refused.
    if (r.contains("station")) e.station = text(r, "station", "the record");
    if (r.contains("run")) e.run = text(r, "run", "the record");
    // When a record has both keys, started wins and time is not looked at.
    if (r.contains("started")) e.started = text(r, "started", "the record");
    else if (r.contains("time")) e.started = text(r, "time", "the record");
    // A missing or null duration leaves seconds at -1, so an unknown time stays apart from a real
    // 0. A duration_ms of 1500 becomes 1.5.
    long long ms = number_or(r, "duration_ms", "the record", 0, U32, -1);
    if (ms >= 0) e.seconds = static_cast<double>(ms) / 1000.0;
    return e;
}

// ---- Reading the inputs ---------------------------------------------------------------

// All that a descriptor gives; the error number, or 0.
int read_all(int fd, std::string& content) {
    content.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that arrives before any data was read is no failure of the input, so the read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        content.append(buf, static_cast<std::size_t>(n));
    }
}

// The contents of one input; false (with a line on standard error) when it cannot be
// read. A named input must be a regular file: a FIFO or a device is not opened.
bool read_input(const std::string& name, std::string& content) {
    int error = 0;
    // Only the bare name "-" means standard input; a file of that name can be given as "./-".
    if (name == "-") {
        error = read_all(STDIN_FILENO, content);
        if (error != 0) std::fprintf(stderr, "zntest-report: standard input: %s\n", std::strerror(error));
        return error == 0;
    }
    fileio::ReadProblem problem;
    int fd = fileio::open_regular(name, problem);
    if (fd < 0) {
        std::fprintf(stderr, "zntest-report: %s: %s\n", fileio::printable(name).c_str(), problem.text().c_str());
        return false;
    }
    error = read_all(fd, content);
    // The descriptor belongs to this function from the moment open_regular gives it, and is closed
    // whether or not the reading worked. The error number was returned by read_all and saved, so
    // close cannot change what is reported.
    close(fd);
    if (error != 0)
        std::fprintf(stderr, "zntest-report: %s: cannot be read: %s\n", fileio::printable(name).c_str(),
                     std::strerror(error));
    return error == 0;
}

// Goes on after an unreadable input or a bad line, so that one run reports all of them. Entries
// may thus hold the good records even when the result is false; main then writes no report from
// them.
bool read_inputs(const std::vector<std::string>& names, std::vector<Entry>& entries) {
    bool ok = true;
    for (const std::string& name : names) {
        std::string content;
        if (!read_input(name, content)) {
            ok = false;
            continue;
        }
        const std::string shown = name == "-" ? "standard input" : fileio::printable(name);
        std::size_t start = 0;
        // Splits on line ends and counts from 1 in each input. "A\nB\n" has size 4: A is read with
        // start 0, B with start 2, then start is 4 and the loop ends without an empty third line.
        // An empty input runs no round and is not an error here.
        for (unsigned number = 1; start < content.size(); ++number) {
            std::size_t end = content.find('\n', start);
            bool last = end == std::string::npos;
            std::string line = content.substr(start, last ? std::string::npos : end - start);
            // Moved on before the line is judged, so a line that throws is passed over and not
            // read again.
            start = last ? content.size() : end + 1;
            try {
                // Every record must end with a line end, the last one too. With "A\nB" the B is
                // refused even if it is whole JSON, since nothing shows that the writer had
                // finished it.
                if (last) throw BadRecord("the line does not end: a record cut short");
                if (line.size() > MAX_LINE) throw BadRecord("longer than any record");
                Entry e = read_record(line);
                e.input = shown;
                entries.push_back(std::move(e));
            } catch (const BadRecord& problem) {
                std::fprintf(stderr, "zntest-report: %s:%u: not a valid record: %s\n", shown.c_str(), number,
                             problem.what());
                ok = false;
            }
        }
    }
    return ok;
}

// ---- The tests the records stand for -------------------------------------------------

// One test case: a row of F2, or a whole record of any other function.
struct Case {
    // Points into the entries that main owns; a Case must not outlive them.
    const Entry* entry;
    std::string name;
    const char* verdict;
    std::string why;
};

// Names the case for a whole record: the mode of a network run, side and test of a wake-up test,
// else the function. write_junit also compares names with it to tell such a case from a row, so
// both uses must change together.
std::string detail_name(const Entry& e) {
    const ResultRecord& r = e.record;
    if (const auto* d = std::get_if<NetworkRunResult>(&r.details)) return d->mode;
    if (const auto* d = std::get_if<WakeUpResult>(&r.details)) return d->side + " " + d->test;
    return r.function;
}

// For a function test the rows are the cases. With rows PASS and FAIL there are two cases and no
// more, since the failed row explains the verdict; with two PASS rows and a verdict of not run
// there are three, the last named function_test. Other functions give exactly one case.
std::vector<Case> cases_of(const Entry& e) {
    std::vector<Case> out;
    if (const auto* d = std::get_if<FunctionTestResult>(&e.record.details)) {
        bool row_failed = false;
        for (const FunctionTestRow& row : d->rows) {
            // A failed row without a message gets the word FAIL, so the report has something to
            // show as the reason.
            out.push_back({&e, row.name, row.passed ? VERDICT_PASS : VERDICT_FAIL,
                           row.passed ? "" : (row.message.empty() ? "FAIL" : row.message)});
            row_failed = row_failed || !row.passed;
        }
        // A run that failed or did not run but for no row of its own (refused, cut
        // short): the run itself is the case.
        if (e.verdict.verdict != VERDICT_PASS && !row_failed)
            out.push_back({&e, "function_test", e.verdict.verdict, e.verdict.why});
        return out;
    }
    out.push_back({&e, detail_name(e), e.verdict.verdict, e.verdict.why});
    return out;
}

// The records of one station run and card, in the order read.
struct Suite {
    std::string name;
    std::vector<const Entry*> entries;
};

// The records of a suite need not stand together in the input: the index maps each key to the
// suite's place in the vector, so the suites keep the order in which they were first seen. They
// hold pointers into entries, which must neither grow nor go away while the suites are in use.
std::vector<Suite> suites_of(const std::vector<Entry>& entries) {
    std::vector<Suite> suites;
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::size_t> index;
    for (const Entry& e : entries) {
        // Records without a run (of an older kind) group by their input.
        auto key = std::make_tuple(e.station, e.run.empty() ? e.input : e.run, e.card_place, e.card_identity);
        // The size is taken before the insertion, so it is the place the new suite will get when
        // pushed below. For a known key emplace changes nothing and gives back the old place.
        auto [it, fresh] = index.emplace(key, suites.size());
        if (fresh) {
            // With station S and run 7 the name is "S card 00:03.0 5A54:5402 run 7"; without
            // either it is "card 00:03.0 5A54:5402 (standard input)".
            std::string name = e.station.empty() ? "" : e.station + " ";
            name += "card " + e.card_place + (e.card_identity.empty() ? "" : " " + e.card_identity);
            name += e.run.empty() ? " (" + e.input + ")" : " run " + e.run;
            suites.push_back({name, {}});
        }
        suites[it->second].entries.push_back(&e);
    }
    return suites;
}

// Looks at the verdict of whole records, not at single rows. A record that did not run is no
// failure, so an input of nothing else gives status 0.
bool any_failed(const std::vector<Entry>& entries) {
    for (const Entry& e : entries)
        if (e.verdict.verdict == VERDICT_FAIL) return true;
    return false;
}

// ---- summary --------------------------------------------------------------------------

void write_summary(const std::vector<Entry>& entries) {
    // One line per card and function, in the order first seen: failed if any record
    // failed, else passed if any passed, else not run; how many of each when more than
    // one record stands behind it, and the last failure.
    struct Line {
        std::string card, function;
        int pass = 0, fail = 0, not_run = 0;
        std::string why;
    };
    // The key has no run in it, so several runs of one card and function are counted together on
    // one line, unlike in the suites.
    std::vector<Line> lines;
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::size_t> index;
    // The cards in the order first read, each with its functions.
    std::vector<const Entry*> by_card;
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t> card_order;
    // Numbers the cards from 0 as they first appear; emplace leaves a known card's number alone.
    // Records of cards A, B, A give A 0 and B 1, and the sort then yields A, A, B.
    for (const Entry& e : entries) card_order.emplace(std::make_tuple(e.station, e.card_place, e.card_identity),
                                                      card_order.size());
    for (const Entry& e : entries) by_card.push_back(&e);
    // The sort must be stable: records of one card keep the order read, on which both the order of
    // its functions and the choice of the last failure's reason rest.
    std::stable_sort(by_card.begin(), by_card.end(), [&card_order](const Entry* a, const Entry* b) {
        return card_order.at(std::make_tuple(a->station, a->card_place, a->card_identity)) <
               card_order.at(std::make_tuple(b->station, b->card_place, b->card_identity));
    });
    for (const Entry* ep : by_card) {
        const Entry& e = *ep;
        auto key = std::make_tuple(e.station, e.card_place, e.card_identity, e.record.function);
        auto [it, fresh] = index.emplace(key, lines.size());
        if (fresh) {
            std::string card = e.station.empty() ? "" : e.station + " ";
            card += e.card_place + (e.card_identity.empty() ? "" : " " + e.card_identity);
            lines.push_back({card, e.record.function});
        }
        Line& l = lines[it->second];
        if (e.verdict.verdict == VERDICT_PASS) ++l.pass;
        else if (e.verdict.verdict == VERDICT_FAIL) ++l.fail, l.why = e.verdict.why;
        else ++l.not_run;
    }
    int totals[3] = {0, 0, 0};
    for (const Line& l : lines) {
        const char* verdict = l.fail ? VERDICT_FAIL : l.pass ? VERDICT_PASS : VERDICT_NOT_RUN;
        // Counts lines, not records: 0 is passed, 1 failed, 2 not run. A line with 2 passes and 1
        // failure adds one to the failed total, and its counts name the 2 and the 1 but leave out
        // the zero for not run.
        ++totals[l.fail ? 1 : l.pass ? 0 : 2];
        std::string counts;
        if (l.pass + l.fail + l.not_run > 1) {
            auto add = [&counts](int n, const char* what) {
                if (n == 0) return;
                counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + what;
            };
            add(l.pass, VERDICT_PASS);
            add(l.fail, VERDICT_FAIL);
            add(l.not_run, VERDICT_NOT_RUN);
            counts = " (" + counts + ")";
        }
        std::printf("%s  %s  %s%s%s\n", l.card.c_str(), l.function.c_str(), verdict, counts.c_str(),
                    l.fail ? (": " + l.why).c_str() : "");
    }
    std::printf("%d passed, %d failed, %d not run\n", totals[0], totals[1], totals[2]);
}

// ---- junit ----------------------------------------------------------------------------

void write_junit(const std::vector<Entry>& entries) {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("testsuites");
    root.append_attribute("name") = "zntest";
    int all_tests = 0, all_failures = 0, all_skipped = 0;
    for (const Suite& s : suites_of(entries)) {
        pugi::xml_node suite = root.append_child("testsuite");
        suite.append_attribute("name") = s.name.c_str();
        // A suite is created only together with its first entry, so front() exists. Network ID,
        // version and start time are not part of the grouping key; where records differ in them,
        // the first one read speaks for the suite.
        const Entry& first = *s.entries.front();
        int tests = 0, failures = 0, skipped = 0;
        double seconds = 0;
        // Added before any test case so that it comes first within the suite. An empty value
        // writes no property.
        pugi::xml_node properties = suite.append_child("properties");
        auto property = [&properties](const char* name, const std::string& value) {
            if (value.empty()) return;
            pugi::xml_node p = properties.append_child("property");
            p.append_attribute("name") = name;
            p.append_attribute("value") = value.c_str();
        };
        property("station", first.station);
        property("run", first.run);
        property("card", first.card_place);
        property("card_identity", first.card_identity);
        property("network_id", first.card_id);
        property("version", first.record.version);
        for (const Entry* e : s.entries) {
            // An unknown time is -1 and must stay out of the sum. Records of 1.5 s, unknown and 2
            // s give 3.5.
            if (e->seconds > 0) seconds += e->seconds;
            for (const Case& c : cases_of(*e)) {
                pugi::xml_node tc = suite.append_child("testcase");
                tc.append_attribute("classname") = ("zntest." + e->record.function).c_str();
                tc.append_attribute("name") = c.name.c_str();
                // The duration belongs to the whole record, so the rows of a function test get no
                // time of their own; otherwise each row would claim the full time of the run.
                if (c.entry->seconds >= 0 && c.name == detail_name(*e)) tc.append_attribute("time") = c.entry->seconds;
                ++tests;
                if (c.verdict == VERDICT_FAIL) {
                    ++failures;
                    pugi::xml_node f = tc.append_child("failure");
                    f.append_attribute("message") = c.why.c_str();
                    f.append_attribute("type") = e->record.outcome.c_str();
                    f.text().set(c.why.c_str());
                } else if (c.verdict == VERDICT_NOT_RUN) {
                    ++skipped;
                    tc.append_child("skipped").append_attribute("message") = c.why.c_str();
                }
            }
        }
        suite.append_attribute("tests") = tests;
        suite.append_attribute("failures") = failures;
        suite.append_attribute("errors") = 0;
        suite.append_attribute("skipped") = skipped;
        if (seconds > 0) suite.append_attribute("time") = seconds;
        if (!first.started.empty()) suite.append_attribute("timestamp") = first.started.c_str();
        if (!first.station.empty()) suite.append_attribute("hostname") = first.station.c_str();
        if (properties.first_child().empty()) suite.remove_child(properties);
        all_tests += tests;
        all_failures += failures;
        all_skipped += skipped;
    }
    root.append_attribute("tests") = all_tests;
    root.append_attribute("failures") = all_failures;
    root.append_attribute("errors") = 0;
    root.append_attribute("skipped") = all_skipped;
    std::ostringstream out;
    // Saved to a string first and then written through stdout, so that main's flush and error
    // check cover this report as they do the other two.
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    std::string xml = out.str();
    std::fwrite(xml.data(), 1, xml.size(), stdout);
}

// ---- tap ------------------------------------------------------------------------------

// A text on one line of a TAP description or YAML block: line ends and '#' would end it.
std::string one_line(std::string s) {
    for (char& ch : s)
        if (ch == '\n' || ch == '\r') ch = ' ';
    std::string out;
    for (char ch : s) {
        // The backslash is escaped as well, so that one already in the text is not taken for the
        // start of an escape. A text of "port #2", a line end and "lost" becomes "port \#2 lost".
        if (ch == '#' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

void write_tap(const std::vector<Entry>& entries) {
    // TAP's plan line gives the number of tests ahead of the first one, so all cases are collected
    // before anything is printed. The list points into suites, which is complete before the first
    // pointer is taken and must stay unchanged until the end.
    std::vector<std::pair<const Suite*, Case>> all;
    std::vector<Suite> suites = suites_of(entries);
    for (const Suite& s : suites)
        for (const Entry* e : s.entries)
            for (Case& c : cases_of(*e)) all.emplace_back(&s, std::move(c));
    std::printf("TAP version 13\n1..%zu\n", all.size());
    std::size_t n = 0;
    for (const auto& [suite, c] : all) {
        ++n;
        // The case name is left out when it only repeats the function, as for a function test that
        // was refused.
        std::string description = one_line(suite->name + ": " + c.entry->record.function +
                                           (c.name == c.entry->record.function ? "" : ": " + c.name));
        if (c.verdict == VERDICT_NOT_RUN) {
            // The "#" of the SKIP directive is written outside one_line, which would escape it.
            // TAP counts a skipped test as ok, which agrees with any_failed.
            std::printf("ok %zu - %s # SKIP %s\n", n, description.c_str(), one_line(c.why).c_str());
        } else if (c.verdict == VERDICT_PASS) {
            std::printf("ok %zu - %s\n", n, description.c_str());
        } else {
            std::printf("not ok %zu - %s\n", n, description.c_str());
            // Dumped as JSON strings, the texts come quoted with line ends escaped, so each stays
            // on its line of the YAML block whatever it holds. That is why one_line is not used
            // here.
            std::printf("  ---\n  message: %s\n  outcome: %s\n  ...\n", json(c.why).dump().c_str(),
                        json(c.entry->record.outcome).dump().c_str());
        }
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: zntest-report summary|junit|tap [FILE...]\n"
                 "  reads zntest's report records (no FILE or -: standard input)\n");
    return STATUS_BAD_INPUT;
}

}  // namespace

// The command is settled before any input is read, so a mistyped one does not wait on standard
// input. Then all inputs are read, the report is written only if every line was good, and the
// status comes last.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    void (*write)(const std::vector<Entry>&) = nullptr;
    if (command == "summary") write = write_summary;
    else if (command == "junit") write = write_junit;
    else if (command == "tap") write = write_tap;
    else return usage();
    std::vector<std::string> names(argv + 2, argv + argc);
    if (names.empty()) names.push_back("-");
    std::vector<Entry> entries;
    if (!read_inputs(names, entries)) return STATUS_BAD_INPUT;
    write(entries);
    // Output is buffered, so a full disk may show only at the flush. ferror catches a write that
    // failed earlier, and in both cases the status must not say that the records passed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "zntest-report: standard output: %s\n", std::strerror(errno));
        return STATUS_BAD_INPUT;
    }
    // Checked after writing, so an input without records still gives a well-formed empty report,
    // such as the plan "1..0" in TAP, along with status 1.
    if (entries.empty()) {
        std::fprintf(stderr, "zntest-report: no records\n");
        return STATUS_FAIL;
    }
    return any_failed(entries) ? STATUS_FAIL : STATUS_PASS;
}
