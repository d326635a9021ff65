// zntest-pool: the production line's network-ID pool on its database server, for the
// line's engineer. The connection and the pool are the stations' own: ZNTEST_ID_POOL,
// ZNTEST_ID_POOL_NAME or --pool NAME.
//   zntest-pool [--pool NAME] init --first ID --last ID [--template FILE]
//   zntest-pool [--pool NAME] status [--json]
//   zntest-pool [--pool NAME] allocations [--station S] [--card ID] [--outcome O]
// Exit status: 0 done, 1 the server or the pool could not do it, 2 a usage error.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hosted/line_db.h"
#include "platform/line_pool.h"
#include "pool_schema.h"

namespace {

using json = nlohmann::ordered_json;

// Highest schema version init will work with. A database whose recorded version is higher is
// refused; with an equal or lower version, or none recorded, the schema script is applied.
constexpr int POOL_SCHEMA_VERSION = 1;
// 1048576 bytes. 256 values written as two digits and a blank take about 768 bytes, so only a
// wrong file comes near this.
constexpr std::size_t TEMPLATE_FILE_LIMIT = 1 << 20;

// Returns the exit status 2, so that callers can write "return usage(...)". With a null reason
// only the usage text is printed.
int usage(const char* why) {
    if (why != nullptr) std::fprintf(stderr, "zntest-pool: %s\n", why);
    std::fprintf(stderr,
                 "usage: zntest-pool [--pool NAME] init --first ID --last ID [--template FILE]\n"
                 "       zntest-pool [--pool NAME] status [--json]\n"
                 "       zntest-pool [--pool NAME] allocations [--station S] [--card ID] [--outcome O]\n");
    return 2;
}

// Counterpart of usage() for a well-formed command that could not be carried out: one line on
// standard error, and exit status 1 to hand back.
int fail(const std::string& why) {
    std::fprintf(stderr, "zntest-pool: %s\n", why.c_str());
    return 1;
}

// 00-5A-54-00-00-00 (or with colons) as a number, most significant byte first.
bool parse_id(const std::string& text, unsigned long long& value) {
    // The value grows as the bytes are read, so after a false return it may hold part of an ID;
    // callers use it only when the result is true.
    value = 0;
    int bytes = 0;
    std::size_t i = 0;
    while (bytes < 6) {
        // The length is tested first, which keeps text[i + 1] inside the string. Exactly two
        // digits are needed per byte: "0-5A-..." fails at the dash.
        if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        // Shift, then add the new byte: 00-5A-54 gives 0, then 0x5A, then 0x5A54.
        value = value << 8 | std::stoul(text.substr(i, 2), nullptr, 16);
        i += 2;
        ++bytes;
        if (bytes < 6) {
            // Each separator is judged by itself, so dashes and colons may be mixed in one ID.
            if (i >= text.size() || (text[i] != '-' && text[i] != ':')) return false;
            ++i;
        }
    }
    // Anything after the sixth byte, even a blank, makes the text no ID.
    return i == text.size();
}

// The inverse of parse_id, in one fixed form: upper case with dashes. 0x5A54000001 becomes
// 00-5A-54-00-00-01. Each byte is masked to two digits, so the text is 17 characters and fits the
// buffer.
std::string id_text(unsigned long long v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02llX-%02llX-%02llX-%02llX-%02llX-%02llX", v >> 40 & 0xFF, v >> 32 & 0xFF,
                  v >> 24 & 0xFF, v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF);
    return buf;
}

// An image file as the stations read one: 128 or 256 white-space separated hexadecimal
// byte values.
bool read_template(const std::string& path, std::string& bytes, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    // Room for one byte more than allowed: if that byte gets filled, the file is too large. A
    // shorter file ends the read early, which is the normal case, and gcount() gives the real
    // length.
    text.resize(TEMPLATE_FILE_LIMIT + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > TEMPLATE_FILE_LIMIT) {
        problem = path + ": larger than an image file may be";
        return false;
    }
    std::istringstream words(text);
    std::string word;
    bytes.clear();
    while (words >> word) {
        char* end = nullptr;
        unsigned long v = std::strtoul(word.c_str(), &end, 16);
        // Refuses a word that does not start with a number, has something left over ("1G" stops at
        // the G) or exceeds a byte ("100" is 256).
        if (end == word.c_str() || *end != 0 || v > 0xFF) {
            problem = path + ": \"" + word + "\" is not a byte value";
            return false;
        }
        // The bytes are stored raw and may include zeros, so the image's length must come from
        // size(), never from a search for a terminating zero.
        bytes += static_cast<char>(v);
    }
    if (bytes.size() != 128 && bytes.size() != 256) {
        problem = path + ": " + std::to_string(bytes.size()) + " byte values, an image has 128 or 256";
        return false;
    }
    return true;
}

// Closes the connection when main returns. That also ends a transaction that an early return in
// init left open: the server rolls it back.
struct Db {
    PGconn* conn = nullptr;
    ~Db() {
        if (conn != nullptr) PQfinish(conn);
    }
};

// Owns one libpq result. Copying is forbidden because two owners would clear the same result
// twice. A null result, which libpq gives when it runs out of memory, is harmless here: PQclear
// ignores it and ok() is false.
struct Res {
    PGresult* r;
    explicit Res(PGresult* x) : r(x) {}
    ~Res() { PQclear(r); }
    Res(const Res&) = delete;
    Res& operator=(const Res&) = delete;
    bool ok(ExecStatusType want) const { return PQresultStatus(r) == want; }
};

// Runs one statement with its parameters as text; a null pointer in the list becomes SQL NULL. No
// types are passed, so the server infers them, and the SQL needs casts such as $3::bigint where
// the context does not settle the type.
Res exec(PGconn* c, const char* sql, const std::vector<const char*>& params) {
    return Res(PQexecParams(c, sql, static_cast<int>(params.size()), nullptr, params.data(), nullptr, nullptr, 0));
}

int init(PGconn* c, const std::string& pool, const std::vector<std::string>& args) {
    std::string first_text, last_text, template_path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option standing last, without its value, falls through to the unknown argument
        // message. If an option is repeated, the last value wins.
        if ((a == "--first" || a == "--last" || a == "--template") && i + 1 < args.size()) {
            (a == "--first" ? first_text : a == "--last" ? last_text : template_path) = args[++i];
        } else {
            return usage(("init: unknown argument \"" + a + "\"").c_str());
        }
    }
    if (first_text.empty() || last_text.empty()) return usage("init needs --first ID and --last ID");
    unsigned long long first = 0, last = 0;
    if (!parse_id(first_text, first)) return usage(("init: \"" + first_text + "\" is no network ID").c_str());
    if (!parse_id(last_text, last)) return usage(("init: \"" + last_text + "\" is no network ID").c_str());
    // Equal IDs are allowed and make a pool of one.
    if (first > last) return usage("init: the first ID is past the last");
    // Every ID of the pool keeps the first byte, so none of them is a group address.
    if ((first >> 40) != (last >> 40)) return usage("init: the first and last ID must share their first byte");
    // The lowest bit of the first byte marks a group address: 01-00-5E-... is refused,
    // 00-5A-54-... passes.
    if ((first >> 40) & 1) return usage("init: the IDs would be group addresses (first byte odd)");
    std::string image;
    std::string problem;
    // The file is read before BEGIN, so a bad image ends the command with the database untouched
    // and no lock held.
    if (!template_path.empty() && !read_template(template_path, image, problem)) return fail(problem);

    // From here to COMMIT everything is one transaction: the schema, the pool and its template
    // appear together or not at all.
    Res b(PQexec(c, "BEGIN"));
    if (!b.ok(PGRES_COMMAND_OK)) return fail(hosted::line_db_error(c, b.r));
    // Two engineers' inits one after the other, never interleaved.
    Res l(PQexec(c, "SELECT pg_advisory_xact_lock(5405428)"));
    if (!l.ok(PGRES_TUPLES_OK)) return fail(hosted::line_db_error(c, l.r));
    // max() over an empty table still returns one row, holding NULL, hence the null test before
    // the version is compared.
    Res v(PQexec(c, "SELECT max(version) FROM zntest_schema"));
    if (v.ok(PGRES_TUPLES_OK)) {
        if (!PQgetisnull(v.r, 0, 0) && std::atoi(PQgetvalue(v.r, 0, 0)) > POOL_SCHEMA_VERSION)
            return fail("the database's pool tables are of version " + std::string(PQgetvalue(v.r, 0, 0)) +
                        ", newer than this zntest-pool's " + std::to_string(POOL_SCHEMA_VERSION));
    } else {
        // No tables yet: the failed statement ended the transaction; a fresh one.
        Res rb(PQexec(c, "ROLLBACK"));
        // The advisory lock belonged to the transaction that was rolled back, so it has to be
        // taken again in the new one.
        Res b2(PQexec(c, "BEGIN"));
        Res l2(PQexec(c, "SELECT pg_advisory_xact_lock(5405428)"));
        if (!b2.ok(PGRES_COMMAND_OK) || !l2.ok(PGRES_TUPLES_OK)) return fail(hosted::line_db_error(c, l2.r));
    }
    // Holds back notices while the script runs; LOCAL ends the setting with the transaction. The
    // result needs no check of its own: if this failed, the server would refuse the next statement
    // too.
    Res quiet(PQexec(c, "SET LOCAL client_min_messages = warning"));
    // Runs at every init, also when the tables exist, so the script must bear being repeated.
    // PQexec accepts several statements in one string, stops at the first that fails and returns
    // the last result, so the script must end with a statement that returns no rows.
    Res s(PQexec(c, POOL_SCHEMA_SQL));
    if (!s.ok(PGRES_COMMAND_OK)) return fail("applying the schema: " + hosted::line_db_error(c, s.r));
    const std::string f = std::to_string(first), t = std::to_string(last);
    // Locks an existing pool's row until COMMIT, so nobody changes it between this check and the
    // update.
    Res e = exec(c, "SELECT first_id, last_id FROM zntest_pool WHERE name = $1 FOR UPDATE", {pool.c_str()});
    if (!e.ok(PGRES_TUPLES_OK)) return fail(hosted::line_db_error(c, e.r));
    const char* values[] = {pool.c_str(), f.c_str(), t.c_str(), image.empty() ? nullptr : image.data()};
    // Lengths count only for binary parameters (format 1). The image goes as binary because it may
    // contain zero bytes, which would cut a text value short. Without a template the pointer is
    // null and NULL is stored.
    int lengths[] = {0, 0, 0, static_cast<int>(image.size())};
    int formats[] = {0, 0, 0, 1};
    // The pool exists already. Repeating init with the same range is accepted and leaves next_id
    // alone, so IDs already taken are not handed out again; a different range is refused. A given
    // template replaces the stored one, and without --template the old one stays.
    if (PQntuples(e.r) == 1) {
        if (std::strtoull(PQgetvalue(e.r, 0, 0), nullptr, 10) != first ||
            std::strtoull(PQgetvalue(e.r, 0, 1), nullptr, 10) != last)
            return fail("the pool \"" + pool + "\" exists with the IDs " +
                        id_text(std::strtoull(PQgetvalue(e.r, 0, 0), nullptr, 10)) + " to " +
                        id_text(std::strtoull(PQgetvalue(e.r, 0, 1), nullptr, 10)));
        if (!image.empty()) {
            const char* tv[] = {pool.c_str(), image.data()};
            int tl[] = {0, static_cast<int>(image.size())};
            int tf[] = {0, 1};
            Res u(PQexecParams(c, "UPDATE zntest_pool SET template = $2 WHERE name = $1", 2, nullptr, tv, tl, tf, 0));
            if (!u.ok(PGRES_COMMAND_OK)) return fail(hosted::line_db_error(c, u.r));
        }
    } else {
        // A new pool starts with next_id equal to first_id: $2 fills both columns.
        Res i(PQexecParams(c,
                           "INSERT INTO zntest_pool (name, first_id, last_id, next_id, template) "
                           "VALUES ($1, $2::bigint, $3::bigint, $2::bigint, $4)",
                           4, nullptr, values, lengths, formats, 0));
        if (!i.ok(PGRES_COMMAND_OK)) return fail(hosted::line_db_error(c, i.r));
    }
    Res cm(PQexec(c, "COMMIT"));
    // COMMIT of a transaction that had failed is no error to the server: it rolls back and answers
    // with the tag ROLLBACK. Only the tag COMMIT shows that the pool was stored.
    if (!cm.ok(PGRES_COMMAND_OK) || std::strcmp(PQcmdStatus(cm.r), "COMMIT") != 0)
        return fail("the pool was not made: " + hosted::line_db_error(c, cm.r));
    std::printf("pool \"%s\": IDs %s to %s%s\n", pool.c_str(), id_text(first).c_str(), id_text(last).c_str(),
                image.empty() ? "" : ", with its image template");
    return 0;
}

int status(PGconn* c, const std::string& pool, const std::vector<std::string>& args) {
    bool as_json = false;
    for (const std::string& a : args) {
        if (a == "--json")
            as_json = true;
        else
            return usage(("status: unknown argument \"" + a + "\"").c_str());
    }
    // The left join keeps a pool without allocations as one row whose allocation columns are NULL.
    // That is why the total and the open count use count(a.allocation), which skips this row,
    // where count(*) would report 1. Grouping by name alone lets the other pool columns be
    // selected only if name is the primary key.
    Res r = exec(c,
                 "SELECT p.first_id, p.last_id, p.next_id, count(a.allocation), "
                 "count(*) FILTER (WHERE a.outcome = 'programmed'), "
                 "count(*) FILTER (WHERE a.outcome IN ('write failed', 'verify failed')), "
                 "count(*) FILTER (WHERE a.outcome = 'interrupted'), "
                 "count(a.allocation) FILTER (WHERE a.outcome IS NULL) "
                 "FROM zntest_pool p LEFT JOIN zntest_allocation a ON a.pool = p.name WHERE p.name = $1 "
                 "GROUP BY p.name",
                 {pool.c_str()});
    if (!r.ok(PGRES_TUPLES_OK)) return fail(hosted::line_db_error(c, r.r));
    // Because of GROUP BY, an unknown pool gives no row at all instead of a row of zeros.
    if (PQntuples(r.r) != 1) return fail("there is no pool \"" + pool + "\"");
    auto n = [&](int col) { return std::strtoll(PQgetvalue(r.r, 0, col), nullptr, 10); };
    // next_id is the first ID not yet taken: with last 109 and next 103, 7 are left; once next is
    // 110, none.
    long long left = n(1) - n(2) + 1;
    json o = {{"pool", pool},
              {"first", id_text(static_cast<unsigned long long>(n(0)))},
              {"last", id_text(static_cast<unsigned long long>(n(1)))},
              {"taken", n(3)},
              {"programmed", n(4)},
              {"failed", n(5)},
              {"interrupted", n(6)},
              {"open", n(7)},
              {"left", left}};
    if (as_json) {
        std::printf("%s\n", o.dump().c_str());
    } else {
        // The ordered json type keeps the order of insertion, so the lines come out as listed
        // above. Strings are fetched directly because dump() would put quotes around them.
        for (auto& [k, v] : o.items())
            std::printf("%-12s %s\n", k.c_str(), v.is_string() ? v.get<std::string>().c_str() : v.dump().c_str());
    }
    return 0;
}

int allocations(PGconn* c, const std::string& pool, const std::vector<std::string>& args) {
    std::string station, card, outcome;
    // Flags, not empty strings, tell whether a filter was given: --station "" searches for an
    // empty station name, while no --station matches all of them.
    bool by_station = false, by_card = false, by_outcome = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--station" && i + 1 < args.size()) {
            station = args[++i];
            by_station = true;
        } else if (a == "--card" && i + 1 < args.size()) {
            card = args[++i];
            by_card = true;
        } else if (a == "--outcome" && i + 1 < args.size()) {
            outcome = args[++i];
            by_outcome = true;
        } else {
            return usage(("allocations: unknown argument \"" + a + "\"").c_str());
        }
    }
    unsigned long long card_id = 0;
    if (by_card && !parse_id(card, card_id)) return usage(("allocations: \"" + card + "\" is no network ID").c_str());
    if (by_outcome && outcome != "open" && outcome != "programmed" && outcome != "write failed" &&
        outcome != "verify failed" && outcome != "interrupted")
        return usage("allocations: --outcome is one of open, programmed, \"write failed\", \"verify failed\", interrupted");
    // The card is looked up in two forms: as a number against network_id and as text against
    // old_id. Passing it through id_text means 00:5a:54:00:00:01 is compared as 00-5A-54-00-00-01.
    // Without --card both hold zero, but then $3 is NULL and the condition lets every row through.
    const std::string card_number = std::to_string(card_id), card_text = id_text(card_id);
    // A filter passed as NULL switches its condition off. "open" is no stored outcome but stands
    // for a row whose outcome is still NULL. Times are converted to UTC before formatting, since
    // the pattern writes the Z literally.
    Res r = exec(c,
                 "SELECT allocation, network_id, station, run, bus, device, vendor_id, device_id, revision, old_id, "
                 "to_char(taken AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), outcome, "
                 "to_char(finished AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') "
                 "FROM zntest_allocation WHERE pool = $1 "
                 "AND ($2::text IS NULL OR station = $2) "
                 "AND ($3::bigint IS NULL OR network_id = $3 OR old_id = $4) "
                 "AND ($5::text IS NULL OR ($5 = 'open' AND outcome IS NULL) OR outcome = $5) "
                 "ORDER BY allocation",
                 {pool.c_str(), by_station ? station.c_str() : nullptr, by_card ? card_number.c_str() : nullptr,
                  card_text.c_str(), by_outcome ? outcome.c_str() : nullptr});
    if (!r.ok(PGRES_TUPLES_OK)) return fail(hosted::line_db_error(c, r.r));
    auto text = [&](int row, int col) { return std::string(PQgetvalue(r.r, row, col)); };
    auto number = [&](int row, int col) { return std::strtoll(PQgetvalue(r.r, row, col), nullptr, 10); };
    // Pads with zeros to the given width: 90 with four digits gives 005A.
    auto hex = [&](int row, int col, int digits) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%0*llX", digits, number(row, col));
        return std::string(buf);
    };
    for (int i = 0; i < PQntuples(r.r); ++i) {
        // PQgetvalue returns an empty string for NULL, so outcome and finished are tested first to
        // appear as null in the JSON.
        json o = {{"allocation", number(i, 0)},
                  {"pool", pool},
                  {"network_id", id_text(static_cast<unsigned long long>(number(i, 1)))},
                  {"station", text(i, 2)},
                  {"run", text(i, 3)},
                  {"card",
                   {{"bus", number(i, 4)},
                    {"device", number(i, 5)},
                    {"vendor_id", hex(i, 6, 4)},
                    {"device_id", hex(i, 7, 4)},
                    {"revision", hex(i, 8, 2)}}},
                  {"old_id", text(i, 9)},
                  {"taken", text(i, 10)},
                  {"outcome", PQgetisnull(r.r, i, 11) ? json(nullptr) : json(text(i, 11))},
                  {"finished", PQgetisnull(r.r, i, 12) ? json(nullptr) : json(text(i, 12))}};
        // One object per line, without indentation. Bytes that are not valid UTF-8 are replaced;
        // by default dump() would throw and end the listing.
        std::printf("%s\n", o.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string pool = id_pool_name();
    // --pool NAME, wherever it stands.
    for (std::size_t k = 0; k < args.size(); ++k) {
        // Only the first --pool is taken out, together with its name, so the commands never see
        // it. A second one stays in the list and does not change the pool.
        if (args[k] != "--pool") continue;
        if (k + 1 >= args.size() || args[k + 1].empty()) return usage("--pool needs a name");
        pool = args[k + 1];
        args.erase(args.begin() + static_cast<long>(k), args.begin() + static_cast<long>(k) + 2);
        break;
    }
    std::size_t i = 0;
    if (i >= args.size()) return usage(nullptr);
    const std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    // A mistyped command is reported before any connection is tried; the command's own arguments
    // are checked only after connecting.
    if (command != "init" && command != "status" && command != "allocations")
        return usage(("unknown command \"" + command + "\"").c_str());
    const char* conninfo = std::getenv("ZNTEST_ID_POOL");
    if (conninfo == nullptr || *conninfo == 0) return usage("ZNTEST_ID_POOL names no server");
    // Declared here so that it outlives the command called below: the results are cleared inside
    // the command, then the connection is closed.
    Db db;
    std::string problem;
    db.conn = hosted::line_db_connect(conninfo, problem);
    if (db.conn == nullptr) return fail("ZNTEST_ID_POOL: " + problem);
    if (command == "init") return init(db.conn, pool, rest);
    if (command == "status") return status(db.conn, pool, rest);
    return allocations(db.conn, pool, rest);
}
