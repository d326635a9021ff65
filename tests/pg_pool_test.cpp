// The production run with its network IDs from a pool on a real PostgreSQL server (the
// test command's own, scripts/pg-test-server; ZNTEST_PG_TEST_DIR names its folder, or
// ZNTEST_PG_TEST a connection string). Each test works in a database of its own.
// ZNTEST_PG_SOAK_CARDS sets the cards each of the 8 stations programs (20).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eep_process.h"
#include "image_text.h"
#include "machine_text.h"
#include "process_run.h"
#include "temp_dir.h"

namespace {

// Milliseconds one zntest run may take. It is far above a normal run, so reaching it means a hang
// and not a slow machine.
constexpr int RUN_MS = 120000;
constexpr int TOOL_MS = 60000;
using Bytes = std::vector<uint8_t>;

// An unset or empty variable gives the fallback. The text goes through atoi, so one that is not a
// number gives 0 and not the fallback.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

// Returns "" when the variable is unset. base_conninfo tolerates that if ZNTEST_PG_TEST is set,
// but the soak test insists on a folder, because it kills and starts the server through it.
std::string server_dir() {
    const char* d = std::getenv("ZNTEST_PG_TEST_DIR");
    return d != nullptr ? d : "";
}

// The test server's connection string, or "" (the test then fails, saying why).
std::string base_conninfo() {
    // The direct connection string wins over the folder's conninfo file, and an empty variable
    // counts as unset. The file's trailing newlines and spaces are cut below because
    // fresh_database appends further keywords to the text.
    if (const char* c = std::getenv("ZNTEST_PG_TEST"); c != nullptr && *c != 0) return c;
    std::string text = read_file(server_dir() + "/conninfo");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Owns one libpq connection from construction to destruction. Pass it by reference only: a copy
// would hold the same pointer, and PQfinish would run on it twice. A failed connect still yields
// an object, so callers ask ok() or look at error.
struct Conn {
    PGconn* c = nullptr;
    explicit Conn(const std::string& conninfo) : c(PQconnectdb(conninfo.c_str())) {
        // libpq prints server notices to stderr by default. Statements such as DROP ... IF EXISTS
        // raise them in ordinary use, so they are dropped here to keep the test output readable.
        PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    }
    ~Conn() { PQfinish(c); }
    bool ok() const { return PQstatus(c) == CONNECTION_OK; }
    // The rows of a statement, each a vector of texts ("" for null); empty on failure,
    // which `error` then names.
    std::vector<std::vector<std::string>> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        // The pointers in values refer to the strings in params, which outlive the call.
        // PQexecParams accepts a single statement per call, which is why tests send each CREATE or
        // UPDATE through a rows() call of its own. The final 0 asks for results as text.
        PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 0);
        std::vector<std::vector<std::string>> out;
        // Cleared on every call, so error speaks of the last statement only. A check after a
        // CREATE FUNCTION and CREATE TRIGGER pair still notices a failed function, because the
        // trigger that names it then fails as well.
        error.clear();
        // A statement that returns no rows, such as CREATE or UPDATE, ends in PGRES_COMMAND_OK and
        // gives an empty vector just like a failure does. Only error tells the two apart.
        if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
            error = PQresultErrorMessage(r);
        } else {
            for (int i = 0; i < PQntuples(r); ++i) {
                std::vector<std::string> row;
                // PQgetvalue gives an empty string for a null, so queries that must tell an open
                // outcome from a set one use coalesce or IS NULL in their SQL.
                for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
                out.push_back(std::move(row));
            }
        }
        PQclear(r);
        return out;
    }
    std::string error;
};

// A fresh database on the test server: its connection string.
std::string fresh_database(const std::string& name) {
    // The name goes into the SQL unquoted, so it has to be a plain identifier. The returned string
    // is the base with dbname appended, which works for the keyword=value form of a connection
    // string.
    std::string base = base_conninfo();
    Conn admin(base);
    if (!admin.ok()) return "";
    // FORCE ends sessions that an earlier run may have left on the database; without it, one such
    // session would make the drop fail. The drop's own error is not looked at: if the old database
    // stays, the CREATE below fails and reports it.
    admin.rows("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    admin.rows("CREATE DATABASE " + name);
    if (!admin.error.empty()) return "";
    return base + " dbname=" + name;
}

// Reads exactly six bytes from id, so callers check the image's size first. The text has 17
// characters and its terminator, which fits the 24 byte buffer.
std::string id_text(const uint8_t* id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
    return buf;
}

// The connection string travels in the environment and not among the arguments. Returns the tool's
// exit code and leaves its output in out for the failure message.
int run_pool_tool(const std::string& conninfo, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {ZNTEST_POOL_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return exit_code(run_program(argv, {{"ZNTEST_ID_POOL", conninfo}}, {}, out, TOOL_MS, true));
}

// Puts the low 24 bits of serial behind the fixed prefix 00-5A-54; higher bits are dropped. The
// shifts bind tighter than the masks, so 0x100FF gives 01, 00, FF and the text 00-5A-54-01-00-FF.
std::string id_of(unsigned serial) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "00-5A-54-%02X-%02X-%02X", serial >> 16 & 0xFF, serial >> 8 & 0xFF, serial & 0xFF);
    return buf;
}

// The card image of the simulated card, as a file-mode run writes it (its template),
// and the same with the ID blank (all ones, which no run hands out): a card not yet
// programmed.
struct Images {
    // The field p is the offset of the six ID bytes within the image. Tests use the same p to read
    // the ID back from a programmed card. An empty image means that card_images did not succeed.
    Bytes image;
    std::size_t p = 0;
    std::string blank_text;
};

// Runs zntest once without any pool variable and takes the c46.pkt it leaves. That run has to end
// with status 4; any other end returns an empty image, which callers catch by comparing its size
// with 128.
Images card_images(const std::string& dir) {
    Images out;
    std::string m = dir + "/template.toml";
    write_file(m, MachineText{.clock = "virtual", .cards = {CardText{.eeprom = "template.eep"}}}.text());
    ProcessResult first = run_zntest_in(dir, {"eep"}, "", {{"ZNTEST_MACHINE", m}}, RUN_MS);
    if (!first.exited || first.status != 4) return out;
    out.image = image_bytes(read_file(dir + "/c46.pkt"));
    // The tests that follow use the same folder. A c46.pkt or c46.log left from this run would mix
    // with the files whose content or absence they check.
    unlink((dir + "/c46.pkt").c_str());
    unlink((dir + "/c46.log").c_str());
    // Must come before the read of byte 0x70, which is index 112 and would lie outside a shorter
    // image.
    if (out.image.size() != 128) return out;
    // The offset is taken from the image itself, not fixed here. The ID then occupies bytes p to p
    // + 5, and the loop below sets just these to FF.
    out.p = out.image[0x70];
    Bytes blank = out.image;
    for (int k = 0; k < 6; ++k) blank[out.p + k] = 0xFF;
    out.blank_text = image_text(blank);
    return out;
}

// A station's folder: its machine file with one card, its EEPROM in `card`.
std::map<std::string, std::string> station_env(const std::string& dir, const std::string& card,
                                               const std::string& conninfo, const std::string& pool,
                                               const std::vector<std::string>& faults = {}) {
    // Writes the machine file as a side effect and returns the environment by value, so a test can
    // add ZNTEST_STATION or ZNTEST_REPORT. With card "card3" the files are card3.toml and
    // card3.eep; the caller writes the .eep before the run.
    std::string m = dir + "/" + card + ".toml";
    write_file(m, MachineText{.clock = "virtual", .cards = {CardText{.eeprom = card + ".eep", .faults = faults}}}.text());
    return {{"ZNTEST_MACHINE", m}, {"ZNTEST_ID_POOL", conninfo}, {"ZNTEST_ID_POOL_NAME", pool}};
}

// Gives each test an empty database, a folder and the simulated card's images. SetUp makes no
// pool, since some tests need the pool or its tables to be absent; the others call make_pool
// first. If an ASSERT in SetUp fails, GoogleTest skips the test body.
class PgPool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(base_conninfo().empty())
            << "no test server: ZNTEST_PG_TEST_DIR (scripts/pg-test-server start DIR) or ZNTEST_PG_TEST";
        // The name is unique per test and per parameter, so tests running at the same time do not
        // drop each other's database. Parameterised names contain a slash, which becomes an
        // underscore below.
        std::string name = std::string("zt_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Lower case is required: PostgreSQL folds the unquoted name in CREATE DATABASE to lower
        // case, but dbname in a connection string is taken as written. The cast keeps isalnum
        // defined for negative char values.
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch)) : '_';
        // PostgreSQL cuts identifiers at 63 bytes, and the cut here keeps the name used and the
        // name created equal. In PgPoolOutcome, "zt_", the test name and the underscore take 55
        // characters, so five of the case name remain: progr, write and never, still distinct.
        conninfo_ = fresh_database(name.substr(0, 60));
        ASSERT_FALSE(conninfo_.empty()) << "cannot make a database on the test server " << base_conninfo();
        ASSERT_TRUE(folder_.made());
        images_ = card_images(folder_.path());
        ASSERT_EQ(images_.image.size(), 128u) << "no template from the card";
        // Stored under a name other than c46.pkt, so that a test decides for itself whether a
        // c46.pkt lies in the folder.
        write_file(folder_.file("c46.img"), image_text(images_.image));
    }
    // A pool of the IDs first..last, with the card's image as its template unless told.
    void make_pool(const std::string& pool, unsigned first, unsigned last, bool with_template = true) {
        // Both ends belong to the pool: 0x10 to 0x11 holds two IDs. The ASSERT below leaves only
        // this method, so after a failed init the calling test goes on and fails at its later
        // checks.
        std::vector<std::string> args = {"--pool", pool, "init", "--first", id_of(first), "--last", id_of(last)};
        if (with_template) {
            args.push_back("--template");
            args.push_back(folder_.file("c46.img"));
        }
        std::string out;
        ASSERT_EQ(run_pool_tool(conninfo_, args, &out), 0) << out;
    }
    // Callers compare the size with 128 before they index the result with images_.p.
    Bytes card(const std::string& dir, const std::string& name) { return image_bytes(read_file(dir + "/" + name + ".eep")); }

    std::string conninfo_;
    TempDir folder_{"zntest-pg-pool"};
    Images images_;
};

// ---- One station --------------------------------------------------------------

struct OutcomeCase {
    // One row of the table below: the faults put on the simulated card, the exit status the run
    // must end with and the outcome its allocation must carry.
    const char* name;
    std::vector<std::string> faults;
    int status;
    const char* outcome;  // the allocation's
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name; without
// it, a failure would show the struct's raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class PgPoolOutcome : public PgPool, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PgPoolOutcome, TheCardGetsTheCommittedIdAndTheAllocationItsOutcome) {
    const OutcomeCase& c = GetParam();
    // Two IDs, so that after the single run the status counts below must read taken 1 and left 1.
    make_pool("line", 0x10, 0x11);
    const std::string dir = folder_.path();
    write_file(dir + "/card.eep", images_.blank_text);
    // A c46.pkt beside it: the pool's template is used, and the file is never written.
    Bytes file = images_.image;
    // The file's ID ends in 77, unlike the pool's 10 and 11. This also makes the file differ from
    // the pool's template, so a run that rewrote it from either source would change the text
    // compared below.
    file[images_.p + 5] = 0x77;
    const std::string file_text = image_text(file);
    write_file(dir + "/c46.pkt", file_text);
    auto env = station_env(dir, "card", conninfo_, "line", c.faults);
    env["ZNTEST_STATION"] = "bench-7";
    ProcessResult r = run_zntest_in(dir, {"eep"}, "", env, RUN_MS);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(read_file(dir + "/c46.pkt"), file_text) << "c46.pkt was written";
    Conn db(conninfo_);
    auto rows = db.rows(
        "SELECT network_id, station, run::text, bus, device, vendor_id, device_id, old_id, coalesce(outcome, '') "
        "FROM zntest_allocation");
    ASSERT_EQ(rows.size(), 1u) << db.error;
    // The table keeps the ID as a number with its first byte highest: 00-5A-54-00-00-10 is
    // 0x005A54000010, which comes back as the text 387956342800.
    EXPECT_EQ(rows[0][0], std::to_string(0x005A54000010ULL));
    EXPECT_EQ(rows[0][1], "bench-7");
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(rows[0][2].size(), 36u) << rows[0][2];
    EXPECT_EQ(rows[0][3] + ":" + rows[0][4], "0:3");
    EXPECT_EQ(rows[0][5] + ":" + rows[0][6], std::to_string(MAKER_VENDOR_ID) + ":" + std::to_string(0x5402));
    EXPECT_EQ(rows[0][7], "FF-FF-FF-FF-FF-FF");
    EXPECT_EQ(rows[0][8], c.outcome);
    // The card's content is checked only after success. With a fault on the EEPROM the test makes
    // no claim about which words arrived, only about status, allocation and log.
    if (c.status == 0) {
        Bytes now = card(dir, "card");
        ASSERT_EQ(now.size(), 128u);
        EXPECT_EQ(id_text(&now[images_.p]), "00-5A-54-00-00-10");
        EXPECT_NE(r.out.find("Current Network ID : 00-5A-54-00-00-10"), std::string::npos) << r.out;
    }
    std::string log = read_file(dir + "/c46.log");
    EXPECT_NE(log.find("ID 00-5A-54-00-00-10  " + std::string(c.status == 0 ? "programmed" : c.outcome)),
              std::string::npos)
        << log;
    std::string out;
    ASSERT_EQ(run_pool_tool(conninfo_, {"--pool", "line", "status", "--json"}, &out), 0) << out;
    auto s = nlohmann::json::parse(out);
    // The ID counts as taken in all three cases. A failed write does not return it to the pool, so
    // left stays at 1 and only the programmed and failed counts change places.
    EXPECT_EQ(s["taken"], 1);
    EXPECT_EQ(s["left"], 1);
    EXPECT_EQ(s["programmed"], c.status == 0 ? 1 : 0);
    EXPECT_EQ(s["failed"], c.status == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PgPoolOutcome,
                         ::testing::Values(OutcomeCase{"programmed", {}, 0, "programmed"},
                                           OutcomeCase{"write_protected", {"eeprom-write-protect"}, 7, "verify failed"},
                                           OutcomeCase{"never_ready", {"eeprom-never-ready"}, 7, "write failed"}),
                         [](const ::testing::TestParamInfo<OutcomeCase>& i) { return std::string(i.param.name); });

// ---- What ends a run before anything is written ---------------------------------

enum class Break { none, bad_string, no_server, refused_login, no_pool, no_tables, used_up, commit_dropped };

// One way to spoil the run's input: what selects the preparation in the test's switch, status is
// the expected exit code, and line is a piece of the message the operator must see.
struct BadCase {
    const char* name;
    Break what;
    int status;
    const char* line;  // in the output
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class PgPoolBadInput : public PgPool, public ::testing::WithParamInterface<BadCase> {};

TEST_P(PgPoolBadInput, OneLineTheStatusAndNothingWritten) {
    const BadCase& c = GetParam();
    std::string conninfo = conninfo_;
    std::string pool = "line";
    // Each case changes one thing: the connection string, the database's content or the pool's
    // state. The run itself is the same afterwards. Cases that do not call make_pool leave the
    // database without the pool's tables.
    switch (c.what) {
    // The bracket of the host is not closed, so libpq rejects the string while parsing it and no
    // connection is tried.
    case Break::bad_string: conninfo = "postgresql://[::1"; break;
    // libpq takes a host that starts with a slash as the folder of a Unix socket. The test's
    // folder holds none, so the connection fails at once instead of waiting for a timeout.
    case Break::no_server: conninfo = "host=" + folder_.path() + " port=5432 user=zntest dbname=x"; break;
    case Break::refused_login: {
        make_pool(pool, 0x10, 0x20);
        Conn db(conninfo_);
        // Roles belong to the whole server and not to one database, so a fresh database does not
        // remove the role that an earlier run created.
        db.rows("DROP ROLE IF EXISTS zt_nologin");
        db.rows("CREATE ROLE zt_nologin NOLOGIN");
        ASSERT_TRUE(db.error.empty()) << db.error;
        // libpq uses the last value of a repeated keyword, so this user replaces one that the base
        // string may already name.
        conninfo = conninfo_ + " user=zt_nologin";
        break;
    }
    case Break::no_pool: make_pool("another", 0x10, 0x20); break;
    case Break::no_tables: break;
    case Break::used_up: {
        make_pool(pool, 0x10, 0x10);
        Conn db(conninfo_);
        // The pool holds the single ID 0x10. Moving next_id to 0x11, one past last_id, is the
        // used-up state, reached here without programming a card.
        db.rows("UPDATE zntest_pool SET next_id = last_id + 1");
        ASSERT_TRUE(db.error.empty()) << db.error;
        break;
    }
    case Break::commit_dropped: {
        // The server ends the connection while the ID's transaction commits (a trigger
        // deferred to the commit ends its own session): the outcome is unknown.
        make_pool(pool, 0x10, 0x20);
        Conn db(conninfo_);
        // pg_terminate_backend only signals the session, which acts on the signal at its next
        // interrupt check. The sleep gives it a place to do so; without it, the function could
        // return and the commit go through.
        db.rows("CREATE FUNCTION zt_drop() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); RETURN NULL; END $$");
        // Deferred triggers run at COMMIT, so the insert itself succeeds and the client has
        // already sent its commit when the connection goes. A plain trigger would end the session
        // during the INSERT, which is a different failure.
        db.rows("CREATE CONSTRAINT TRIGGER zt_drop AFTER INSERT ON zntest_allocation DEFERRABLE INITIALLY DEFERRED "
                "FOR EACH ROW EXECUTE FUNCTION zt_drop()");
        ASSERT_TRUE(db.error.empty()) << db.error;
        break;
    }
    case Break::none: break;
    }
    const std::string dir = folder_.path();
    write_file(dir + "/card.eep", images_.blank_text);
    write_file(dir + "/c46.pkt", image_text(images_.image));
    auto env = station_env(dir, "card", conninfo, pool);
    ProcessResult r = run_zntest_in(dir, {"eep"}, "", env, RUN_MS);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    int problem_lines = 0;
    // The comparison adds 0 or 1 per line. Exactly one marked line is wanted: none would leave the
    // operator without a reason, and several would bury it.
    for (const std::string& line : lines_of(r.out)) problem_lines += line.find(" !!") != std::string::npos;
    EXPECT_EQ(problem_lines, 1) << r.out;
    EXPECT_EQ(read_file(dir + "/card.eep"), images_.blank_text) << "the card was written";
    EXPECT_EQ(read_file(dir + "/c46.pkt"), image_text(images_.image)) << "c46.pkt was written";
    EXPECT_EQ(access((dir + "/c46.pkt.new").c_str(), F_OK), -1);
    // From the client's side the commit's fate is unknown, hence status 16. Here the session died
    // before its commit completed, so the server rolled the insert back and no row may be left.
    if (c.what == Break::commit_dropped) {
        Conn db(conninfo_);
        EXPECT_EQ(db.rows("SELECT 1 FROM zntest_allocation").size(), 0u) << "the dropped commit took the ID";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PgPoolBadInput,
    ::testing::Values(BadCase{"wrong_connection_string", Break::bad_string, 13, "ID pool \"line\": "},
                      BadCase{"no_server_there", Break::no_server, 13, "ID pool \"line\": "},
                      BadCase{"login_refused", Break::refused_login, 13, "not permitted to log in"},
                      BadCase{"no_such_pool", Break::no_pool, 14, "there is no pool \"line\""},
                      BadCase{"database_without_the_tables", Break::no_tables, 14, "has no pool tables"},
                      BadCase{"pool_used_up", Break::used_up, 15, "ID pool \"line\" is used up"},
                      BadCase{"commit_dropped", Break::commit_dropped, 16, "while the ID's transaction was committing"}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The allocation cannot be given its outcome: the card stays programmed, the run says so
// and the log keeps the outcome.
TEST_F(PgPool, AnOutcomeThePoolDoesNotTakeIsSaidAndLogged) {
    make_pool("line", 0x10, 0x20);
    Conn db(conninfo_);
    db.rows("CREATE FUNCTION zt_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "RAISE EXCEPTION 'outcomes refused'; END $$");
    // The trigger fires on UPDATE only. The insert that takes the ID passes and the card gets
    // programmed; the later statement that sets the outcome is the one refused.
    db.rows("CREATE TRIGGER zt_refuse BEFORE UPDATE ON zntest_allocation FOR EACH ROW EXECUTE FUNCTION zt_refuse()");
    ASSERT_TRUE(db.error.empty()) << db.error;
    const std::string dir = folder_.path();
    write_file(dir + "/card.eep", images_.blank_text);
    ProcessResult r = run_zntest_in(dir, {"eep"}, "", station_env(dir, "card", conninfo_, "line"), RUN_MS);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The pool did not take the outcome"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("outcomes refused"), std::string::npos) << r.out;
    Bytes now = card(dir, "card");
    ASSERT_EQ(now.size(), 128u);
    EXPECT_EQ(id_text(&now[images_.p]), "00-5A-54-00-00-10");
    EXPECT_NE(read_file(dir + "/c46.log").find("ID 00-5A-54-00-00-10  programmed, outcome not in the pool"),
              std::string::npos)
        << read_file(dir + "/c46.log");
    // The ID stays allocated with a null outcome, so the pool alone cannot tell that this card was
    // programmed; the log line checked above can.
    EXPECT_EQ(db.rows("SELECT 1 FROM zntest_allocation WHERE outcome IS NULL").size(), 1u);
}

// ---- Many stations --------------------------------------------------------------

constexpr int STATIONS = 8;

TEST_F(PgPool, EightStationsRacingForTheLastThreeIdsProgramThreeCards) {
    make_pool("line", 0x10, 0x20);
    Conn db(conninfo_);
    // With last_id at 0x20 this sets next_id to 0x1E. The IDs 1E, 1F and 20 remain, three for
    // eight stations.
    db.rows("UPDATE zntest_pool SET next_id = last_id - 2");
    ASSERT_TRUE(db.error.empty()) << db.error;
    // Sized before the threads start, so each thread writes its own element without a lock and the
    // vector does not reallocate under them.
    std::vector<ProcessResult> results(STATIONS);
    std::vector<std::string> dirs;
    std::vector<TempDir> folders;
    for (int s = 0; s < STATIONS; ++s) {
        folders.emplace_back("zntest-pg-station");
        dirs.push_back(folders.back().path());
        write_file(dirs.back() + "/card.eep", images_.blank_text);
    }
    std::vector<std::thread> threads;
    // The station number s is captured by value, since the loop changes it while threads start.
    // All else is captured by reference, which holds because the threads are joined before these
    // variables go out of scope.
    for (int s = 0; s < STATIONS; ++s)
        threads.emplace_back([&, s] {
            results[static_cast<std::size_t>(s)] =
                run_zntest_in(dirs[static_cast<std::size_t>(s)], {"eep"}, "",
                              station_env(dirs[static_cast<std::size_t>(s)], "card", conninfo_, "line"), RUN_MS);
        });
    for (std::thread& t : threads) t.join();
    std::map<int, int> statuses;
    std::set<std::string> ids;
    int programmed_cards = 0;
    for (int s = 0; s < STATIONS; ++s) {
        const ProcessResult& r = results[static_cast<std::size_t>(s)];
        ASSERT_TRUE(r.exited) << r.out;
        ++statuses[r.status];
        Bytes now = card(dirs[static_cast<std::size_t>(s)], "card");
        ASSERT_EQ(now.size(), 128u);
        std::string id = id_text(&now[images_.p]);
        if (id != "FF-FF-FF-FF-FF-FF") {
            ++programmed_cards;
            // The insert fails when the ID is already in the set, meaning two stations were handed
            // the same one.
            EXPECT_TRUE(ids.insert(id).second) << id << " on two cards";
            EXPECT_EQ(r.status, 0) << r.out;
        } else {
            // A station that came too late has to end with 15 and leave its card blank; any other
            // status with a blank card is a failure.
            EXPECT_EQ(r.status, 15) << r.out;
        }
    }
    EXPECT_EQ(programmed_cards, 3);
    EXPECT_EQ(statuses[0], 3);
    EXPECT_EQ(statuses[15], STATIONS - 3);
    EXPECT_EQ(ids, (std::set<std::string>{"00-5A-54-00-00-1E", "00-5A-54-00-00-1F", "00-5A-54-00-00-20"}));
}

// What one run of the soak left behind. Its station's thread fills it in, and the checks read it
// after all threads are joined, so it needs no lock.
struct StationRun {
    bool killed = false;  // SIGKILLed by the test
    bool after = false;   // started once the server was back
    // False when a kill really ended the run. The killed flag above only says that a kill was
    // planned; the run may have finished before it.
    bool exited = false;
    int status = -1;
    std::string out;
};

// 8 stations, each with its own folder and a fresh card for every run, take their IDs
// from one pool; runs are SIGKILLed at random moments, and the server is killed (-9)
// and started again in the middle. No ID may reach two cards (the cards' EEPROM files
// say), every card with a pool ID has its allocation, and no more IDs are lost than
// runs were disturbed.
TEST_F(PgPool, EightStationsKilledAtRandomWithTheServerKilledMidway) {
    const int cards = env_int("ZNTEST_PG_SOAK_CARDS", 20);
    const unsigned seed = static_cast<unsigned>(env_int("ZNTEST_PG_SOAK_SEED", 2718));
    ASSERT_FALSE(server_dir().empty()) << "the server's kill needs ZNTEST_PG_TEST_DIR";
    const unsigned first = 0x100;
    // The range holds 65536 IDs, 0x100 to 0x100FF. The default soak needs at most 161, one for the
    // scale run and one for each of 160 cards, so status 15 has no place among the results.
    make_pool("line", first, first + 0xFFFF);
    const std::string dir0 = folder_.path();
    // One undisturbed run sets the scale of the kill moments.
    write_file(dir0 + "/scale.eep", images_.blank_text);
    auto t = std::chrono::steady_clock::now();
    ProcessResult scale = run_zntest_in(dir0, {"eep"}, "", station_env(dir0, "scale", conninfo_, "line"), RUN_MS);
    // The wall time of the whole run, including process start and the database connection, so that
    // the random moments below can fall into any of its phases.
    const long run_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
    ASSERT_TRUE(scale.exited && scale.status == 0) << scale.out;

    std::vector<TempDir> folders;
    for (int s = 0; s < STATIONS; ++s) folders.emplace_back("zntest-pg-soak", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    std::vector<std::vector<StationRun>> runs(STATIONS, std::vector<StationRun>(static_cast<std::size_t>(cards)));
    std::atomic<int> done{0};
    // These flags order the outage for the other threads: kill_begun is set before the server is
    // killed, server_back only after the start script succeeded, and server_failed frees the
    // waiting stations if it did not.
    std::atomic<bool> kill_begun{false}, server_killed{false}, server_back{false}, server_failed{false};
    // A plain string is enough. The atomic counter reaches total / 2 in one thread only, that
    // thread alone writes the string, and it is read after the join.
    std::string server_problem;
    const int total = STATIONS * cards;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < STATIONS; ++s)
        threads.emplace_back([&, s] {
            const std::string dir = folders[static_cast<std::size_t>(s)].path();
            for (int i = 0; i < cards; ++i) {
                // A generator per card makes the choice of killed runs independent of how the
                // threads interleave. Station 2, card 5 with the default seed uses 2718 + 200005 =
                // 202723; the seeds stay distinct below 100000 cards per station.
                std::mt19937 rng(seed + static_cast<unsigned>(s * 100000 + i));
                StationRun& r = runs[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)];
                // About one run in three gets a kill.
                r.killed = rng() % 3 == 0;
                std::uniform_real_distribution<double> at(0.0, 1.2);
                // The moment lies between 0 and 1.2 times the scale run. For a run of 300 ms that
                // is up to 360 ms, so some kills come after the usual end and hit the last steps
                // or miss. A run left alone gets -1.
                long kill_us = r.killed ? static_cast<long>(at(rng) * static_cast<double>(run_us)) : -1;
                std::string name = "card" + std::to_string(i);
                write_file(dir + "/" + name + ".eep", images_.blank_text);
                auto env = station_env(dir, name, conninfo_, "line");
                env["ZNTEST_STATION"] = "station-" + std::to_string(s);
                // Read before the run starts. Read afterwards, it could mark a run that began
                // during the outage and failed for that reason, and the check that later runs
                // succeed would be wrong.
                r.after = server_back;
                ProcessResult pr = run_zntest_in(dir, {"eep"}, "", env, RUN_MS, kill_us);
                r.exited = pr.exited;
                r.status = pr.status;
                r.out = pr.out;
                // A station that finds the server gone waits for it, as a line would.
                if (pr.exited && pr.status == 13 && kill_begun)
                    wait_until([&] { return server_back.load() || server_failed.load(); }, 120000, 20);
                // Halfway through the soak the server goes down hard, and comes back.
                if (++done == total / 2) {
                    std::string out;
                    // Set before the kill command. Another station can fail with status 13 as soon
                    // as the server is gone, and it has to see this flag then, or it would use up
                    // its remaining cards during the outage.
                    kill_begun = true;
                    int k = exit_code(run_program(
                        {ZNTEST_SOURCE_DIR "/scripts/pg-test-server", "kill", server_dir()}, {}, {}, &out, 60000, true));
                    server_killed = k == 0;
                    // Keeps the server down for half a second more, so that other stations have
                    // time to run into the outage.
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    int st = exit_code(run_program(
                        {ZNTEST_SOURCE_DIR "/scripts/pg-test-server", "start", server_dir()}, {}, {}, &out, 90000, true));
                    if (k != 0 || st != 0) server_problem = out;
                    server_failed = st != 0;
                    server_back = st == 0;
                }
            }
        });
    for (std::thread& th : threads) th.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(server_killed && server_back) << server_problem;

    // The cards.
    std::map<std::string, std::string> on_cards;  // ID -> station/card
    int programmed = 0, partial = 0, untouched = 0, killed = 0, disturbed = 0;
    std::map<int, int> statuses;
    for (int s = 0; s < STATIONS; ++s) {
        for (int i = 0; i < cards; ++i) {
            const StationRun& r = runs[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)];
            std::string where = "station " + std::to_string(s) + " card " + std::to_string(i);
            Bytes now = card(folders[static_cast<std::size_t>(s)].path(), "card" + std::to_string(i));
            ASSERT_EQ(now.size(), 128u) << where;
            // Counts the ID bytes that are still FF: six means untouched, none means programmed,
            // anything between means partly written. This reading relies on IDs without an FF
            // byte; the default soak's at most 161 IDs run from 0x100 to 0x1A0 and have none.
            int ones = 0;
            for (int k = 0; k < 6; ++k) ones += now[images_.p + k] == 0xFF;
            if (!r.exited) {
                ++killed;
            } else {
                ++statuses[r.status];
                // Ends the server's fault may bring: the pool out of reach, the commit
                // unknown; nothing else.
                if (r.status == 13 || r.status == 16) ++disturbed;
                EXPECT_TRUE(r.status == 0 || r.status == 13 || r.status == 16) << where << ":\n" << r.out;
                if (r.status != 0) {
                    // The ID must be committed before the first write to the card. A run that
                    // ended by itself without success must therefore leave all six bytes blank.
                    EXPECT_EQ(ones, 6) << where << " written after status " << r.status;
                }
            }
            if (ones == 6) {
                ++untouched;
                continue;
            }
            if (ones != 0) {
                ++partial;
                // Only a kill may leave a half-written ID; a run that ended by itself has to have
                // finished or not begun.
                EXPECT_FALSE(r.exited) << where << " partly written";
                continue;
            }
            ++programmed;
            std::string id = id_text(&now[images_.p]);
            // If the ID is already known, emplace leaves the map as it is and the iterator points
            // at the first card, so the message can name both.
            auto [it, fresh] = on_cards.emplace(id, where);
            EXPECT_TRUE(fresh) << id << " on " << it->second << " and on " << where;
            if (r.exited && r.status == 0) {
                EXPECT_NE(r.out.find("Current Network ID : " + id), std::string::npos) << where << ":\n" << r.out;
            }
        }
    }
    // The allocations.
    Conn db(conninfo_);
    auto rows = db.rows("SELECT network_id, station, coalesce(outcome, '') FROM zntest_allocation WHERE pool = 'line'");
    ASSERT_TRUE(db.error.empty()) << db.error;
    std::map<std::string, std::string> allocated;  // ID -> station
    for (const auto& row : rows) {
        unsigned long long v = std::stoull(row[0]);
        uint8_t id[6];
        // Turns the number back into bytes from the last to the first. 0x005A54000100 gives id[5]
        // = 00, id[4] = 01, id[3] = 00 and then 54, 5A, 00, which id_text writes as
        // 00-5A-54-00-01-00.
        for (int k = 5; k >= 0; --k, v >>= 8) id[k] = static_cast<uint8_t>(v);
        allocated[id_text(id)] = row[1];
    }
    int without_allocation = 0;
    for (const auto& [id, where] : on_cards) {
        auto a = allocated.find(id);
        if (a == allocated.end()) {
            ++without_allocation;
            ADD_FAILURE() << id << " on " << where << " has no allocation";
            continue;
        }
        // Brings both names to one form: the allocation's "station-3" becomes "station 3", and
        // "station 3 card 7" is cut before " card".
        EXPECT_EQ("station " + a->second.substr(std::string("station-").size()), where.substr(0, where.find(" card")))
            << id;
    }
    // Every allocation but the scale run's (whose ID is on its own card) is on a card of
    // the soak's or lost.
    const int lost = static_cast<int>(allocated.size()) - 1 - programmed;
    // A killed or cut-off run can cost the one ID it had taken. Kills are counted by runs that did
    // not exit by themselves, not by planned kills, which keeps the bound tight.
    EXPECT_LE(lost, killed + disturbed) << "IDs lost: more than the runs killed or cut off";
    EXPECT_GT(statuses[0], 0);
    // The pool goes on once the server is back: every run started after it that was not
    // killed programmed its card.
    int last_ok = 0, after = 0;
    for (int s = 0; s < STATIONS; ++s) {
        for (const StationRun& r : runs[static_cast<std::size_t>(s)]) {
            if (!r.after || !r.exited) continue;
            ++after;
            last_ok += r.status == 0;
            EXPECT_EQ(r.status, 0) << "station " << s << " after the server was back:\n" << r.out;
        }
    }
    // Without this, the loop above would pass with no run to look at, for example when the server
    // came back after the last card.
    EXPECT_GT(after, 0) << "no run after the server was back";
    std::printf("pg pool soak: %d stations x %d cards, seed %u, %.1f s, %.1f cards/s\n", STATIONS, cards, seed, seconds,
                total / seconds);
    std::printf("  killed %d, cut off by the server's kill %d, programmed %d, partly %d, untouched %d\n", killed,
                disturbed, programmed, partial, untouched);
    std::printf("  allocations %zu, IDs lost %d, cards without allocation %d, runs after the restart %d (programmed %d)\n",
                allocated.size(), lost, without_allocation, after, last_ok);
    for (const auto& [st, n] : statuses) std::printf("  status %3d: %d\n", st, n);
    std::fflush(stdout);
    if (HasFailure())
        for (TempDir& f : folders) f.keep();
}

}  // namespace

namespace {

// ZNTEST_REPORT naming the database: the run's record is one row, its station, run and
// card as columns; where the table is missing the record is lost, counted and said once.
TEST_F(PgPool, RecordsGoToTheDatabaseOrAreLostSaidOnce) {
    make_pool("line", 0x10, 0x20);
    const std::string dir = folder_.path();
    write_file(dir + "/card.eep", images_.blank_text);
    auto env = station_env(dir, "card", conninfo_, "line");
    env["ZNTEST_STATION"] = "bench-2";
    env["ZNTEST_REPORT"] = conninfo_;
    ProcessResult r = run_zntest_in(dir, {"eep"}, "", env, RUN_MS);
    ASSERT_TRUE(r.exited && r.status == 0) << r.out;
    Conn db(conninfo_);
    // The two tables are joined without a condition, so the result has as many rows as records
    // times allocations. One row therefore proves one of each. The booleans arrive as the text
    // "t".
    auto rows = db.rows(
        "SELECT r.station, r.run = a.run, r.card, r.function, r.outcome, r.body->'details'->>'new_id', "
        "r.body->>'time' = to_char(r.time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') "
        "FROM zntest_record r, zntest_allocation a");
    ASSERT_EQ(rows.size(), 1u) << db.error;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"bench-2", "t", "FF-FF-FF-FF-FF-FF", "production_run", "programmed",
                                                 "00-5A-54-00-00-10", "t"}));

    // The database and pool still work; only the record has nowhere to go. The second run must
    // program its card and end with 0 all the same.
    db.rows("DROP TABLE zntest_record");
    ASSERT_TRUE(db.error.empty()) << db.error;
    write_file(dir + "/card.eep", images_.blank_text);
    r = run_zntest_in(dir, {"eep"}, "", env, RUN_MS);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("zntest: ZNTEST_REPORT: the database: 1 record was not written: "), std::string::npos)
        << r.out;
    // A connection string can carry a password, so messages must not repeat it.
    EXPECT_EQ(r.out.find(conninfo_), std::string::npos) << "the connection string is repeated";

    // A database that cannot be had ends the run before the card is touched.
    env["ZNTEST_REPORT"] = "host=" + dir + " port=5432 dbname=none";
    write_file(dir + "/card.eep", images_.blank_text);
    r = run_zntest_in(dir, {"eep"}, "", env, RUN_MS);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("zntest: ZNTEST_REPORT: the database: "), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir + "/card.eep"), images_.blank_text);
}

}  // namespace

namespace {

// SIGTERM while the card is being programmed with a committed ID: the allocation gets
// the outcome "interrupted", the log its line.
TEST_F(PgPool, ARunEndedBySignalNotesItsAllocationInterrupted) {
    make_pool("line", 0x10, 0x20);
    const std::string dir = folder_.path();
    write_file(dir + "/card.eep", images_.blank_text);
    // The real clock and a chip that never gets ready: 25 ms a word, the programming
    // lasts seconds after the commit.
    std::string m = dir + "/slow.toml";
    write_file(m, MachineText{.clock = "real", .cards = {CardText{.eeprom = "card.eep", .faults = {"eeprom-never-ready"}}}}
                      .text());
    const std::string out_path = dir + "/out";
    // Started by hand because the test must signal the run while it is going on; run_zntest_in
    // hands back a finished one. The variables are set after the fork and so do not reach the
    // test's own environment.
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child must leave with _exit: a normal exit would flush the test program's copied
        // buffers and run its exit handlers a second time.
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setenv("ZNTEST_MACHINE", m.c_str(), 1);
        setenv("ZNTEST_ID_POOL", conninfo_.c_str(), 1);
        setenv("ZNTEST_ID_POOL_NAME", "line", 1);
        unsetenv("ZNTEST_CONTROL");
        execl(ZNTEST_BINARY, ZNTEST_BINARY, "eep", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    Conn db(conninfo_);
    // Another session sees the row only after the transaction has committed. Waiting for it makes
    // sure the signal meets a run that already owns its ID; an earlier one would leave no
    // allocation to check.
    bool taken = wait_until([&] { return !db.rows("SELECT 1 FROM zntest_allocation").empty(); }, 60000, 20);
    // Sent and waited for even if no row appeared, so that the child is gone before the ASSERT
    // below can leave the test.
    kill(pid, SIGTERM);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(taken) << read_file(out_path);
    EXPECT_EQ(exit_code(ws), 128 + SIGTERM) << read_file(out_path);
    // A null outcome is shown as "open", which a failure message can tell from an empty text.
    auto rows = db.rows("SELECT coalesce(outcome, 'open') FROM zntest_allocation");
    ASSERT_EQ(rows.size(), 1u) << db.error;
    EXPECT_EQ(rows[0][0], "interrupted");
    EXPECT_NE(read_file(dir + "/c46.log").find("ID 00-5A-54-00-00-10  interrupted"), std::string::npos)
        << read_file(dir + "/c46.log");
}

}  // namespace

namespace {

// ---- A station cut off from the server -------------------------------------------

int sh(const std::string& cmd, std::string* out = nullptr) {
    // Runs the command through a shell, so that && and ; work. Output goes to ignored if the
    // caller does not want it.
    std::string ignored;
    return exit_code(run_program({"sh", "-c", cmd}, {}, {}, out != nullptr ? out : &ignored, 60000, true));
}

// The server in a network namespace of its own, the stations in another, joined by a
// veth pair; removed with all it holds.
struct TwoNamespaces {
    std::string srv, sta, veth_srv, veth_sta, server_ip, dir;
    bool made = false, serving = false;
    std::string problem;
    explicit TwoNamespaces(const std::string& server_dir) : dir(server_dir) {
        // The process ID keeps parallel runs apart. At most five digits are used, so the longest
        // interface name has nine characters, within Linux's limit of 15. Process 12345 gives
        // zts12345 and, by 12345 % 250, a 95 in the network below.
        const std::string n = std::to_string(getpid() % 100000);
        srv = "zts" + n;
        sta = "ztc" + n;
        veth_srv = "ztvs" + n;
        veth_sta = "ztvc" + n;
        const std::string net = "10.254." + std::to_string(getpid() % 250);
        server_ip = net + ".1";
        if (sh("ip netns add " + srv, &problem) != 0) return;
        // Set as soon as the first namespace exists, so the destructor also removes a setup that
        // fails further on.
        made = true;
        std::string cmds = "ip netns add " + sta + " && ip link add " + veth_srv + " type veth peer name " + veth_sta +
                           " && ip link set " + veth_srv + " netns " + srv + " && ip link set " + veth_sta +
                           " netns " + sta + " && ip -n " + srv + " addr add " + server_ip + "/24 dev " + veth_srv +
                           " && ip -n " + sta + " addr add " + net + ".2/24 dev " + veth_sta + " && ip -n " + srv +
                           " link set lo up && ip -n " + sta + " link set lo up && ip -n " + srv + " link set " +
                           veth_srv + " up && ip -n " + sta + " link set " + veth_sta + " up";
        if (sh(cmds, &problem) != 0) return;
        std::string out;
        serving = exit_code(run_program({ZNTEST_SOURCE_DIR "/scripts/pg-test-server", "start", dir},
                                        {{"ZNTEST_PG_NETNS", srv}, {"ZNTEST_PG_LISTEN", server_ip}}, {}, &out, 120000,
                                        true)) == 0;
        if (!serving) problem = out;
    }
    ~TwoNamespaces() {
        std::string out;
        // The server is stopped before its namespace is deleted, because processes inside would
        // keep the namespace alive. Deleting a namespace also destroys the veth end in it. The
        // semicolon below lets the second deletion run even if the first fails.
        run_program({ZNTEST_SOURCE_DIR "/scripts/pg-test-server", "stop", dir}, {}, {}, &out, 120000, true);
        if (made) sh("ip netns del " + sta + "; ip netns del " + srv);
    }
    // Only the stations' end is switched. The server gets no word of it and its connections stay
    // open, as with a pulled cable.
    bool link(bool up) { return sh("ip -n " + sta + " link set " + veth_sta + (up ? " up" : " down")) == 0; }
};

struct NsRun {
    // False if the run had to be killed at the time limit or died by a signal; status then stays
    // -1.
    bool exited = false;
    int status = -1;
    double seconds = 0;
    std::string out;
    bool after = false;  // started once the link was back
};

// zntest eep in the stations' namespace, in `dir`, with `env`; killed after 120 s.
NsRun run_in_namespace(const std::string& ns, const std::string& dir, const std::map<std::string, std::string>& env) {
    NsRun r;
    const std::string out_path = dir + "/out";
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        unsetenv("ZNTEST_CONTROL");
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // The ip tool enters the namespace and then becomes zntest, so the signal and the exit
        // status below concern zntest itself.
        execlp("ip", "ip", "netns", "exec", ns.c_str(), ZNTEST_BINARY, "eep", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return r;
    int ws = 0;
    // Polls without blocking so that the time limit can act. Once waitpid has returned the child
    // it is reaped, so the kill and the second wait belong only to the branch where it has not
    // ended.
    bool ended = wait_until([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, 120000, 10);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.exited = ended && WIFEXITED(ws);
    r.status = r.exited ? WEXITSTATUS(ws) : -1;
    r.out = read_file(out_path);
    return r;
}

// While 8 stations program cards, the stations' link to the server goes down for longer
// than a connection waits on a silent peer, then comes back: every run ends by itself
// (with its status, having written nothing to the card unless its ID was committed), no
// ID reaches two cards, and the pool goes on once the link is back.
TEST(PgPoolNetns, StationsCutOffFromTheServerMidRunEndAndThePoolGoesOn) {
    TempDir server_dir("zntest-pg-netns");
    TempDir folder("zntest-pg-netns-cards");
    ASSERT_TRUE(server_dir.made() && folder.made());
    // Declared after server_dir and therefore destroyed before it: the server is stopped while its
    // data folder still exists.
    TwoNamespaces ns(server_dir.path());
    if (!ns.made) GTEST_SKIP() << "network namespaces cannot be made here: " << ns.problem;
    ASSERT_TRUE(ns.serving) << ns.problem;
    std::string conninfo = read_file(server_dir.file("conninfo"));
    while (!conninfo.empty() && conninfo.back() == '\n') conninfo.pop_back();
    Images images = card_images(folder.path());
    ASSERT_EQ(images.image.size(), 128u);
    write_file(folder.file("c46.img"), image_text(images.image));
    std::string out;
    // The server listens on the address inside its own namespace, so the pool tool has to run in
    // the stations' namespace to reach it.
    ASSERT_EQ(exit_code(run_program({"ip", "netns", "exec", ns.sta, ZNTEST_POOL_TOOL, "--pool", "line", "init", "--first",
                                     id_of(0x10), "--last", id_of(0xFFFF), "--template", folder.file("c46.img")},
                                    {{"ZNTEST_ID_POOL", conninfo}}, {}, &out, 60000, true)),
              0)
        << out;

    // Every ID's transaction made slow, at its insert and at its commit, so that the cut
    // finds the stations inside theirs (waiting in turn for the pool's row, or committing).
    {
        // The test process is in neither namespace, but a Unix socket found by its path is not
        // bound to one. The substr cuts the newline at the end of the file named server.
        Conn db("host=" + read_file(server_dir.file("server")).substr(0, read_file(server_dir.file("server")).size() - 1) +
                "/socket port=5432 user=zntest dbname=postgres");
        // The insert and the commit each sleep 0.2 s, so an ID costs about 0.4 s, and eight
        // stations waiting in turn need about 3.2 s. RETURN NEW matters for the BEFORE trigger,
        // where a null would cancel the insert.
        db.rows("CREATE FUNCTION zt_slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.2); "
                "RETURN NEW; END $$");
        db.rows("CREATE TRIGGER zt_slow BEFORE INSERT ON zntest_allocation FOR EACH ROW EXECUTE FUNCTION zt_slow()");
        db.rows("CREATE CONSTRAINT TRIGGER zt_slow_commit AFTER INSERT ON zntest_allocation DEFERRABLE INITIALLY "
                "DEFERRED FOR EACH ROW EXECUTE FUNCTION zt_slow()");
        ASSERT_TRUE(db.ok() && db.error.empty()) << db.error << PQerrorMessage(db.c);
    }
    const int cards = env_int("ZNTEST_PG_NETNS_CARDS", 6);
    std::vector<TempDir> folders;
    for (int s = 0; s < STATIONS; ++s) folders.emplace_back("zntest-pg-netns-station");
    std::vector<std::vector<NsRun>> runs(STATIONS, std::vector<NsRun>(static_cast<std::size_t>(cards)));
    std::atomic<int> done{0};
    std::atomic<bool> cut{false}, back{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < STATIONS; ++s)
        threads.emplace_back([&, s] {
            const std::string dir = folders[static_cast<std::size_t>(s)].path();
            for (int i = 0; i < cards; ++i) {
                std::string name = "card" + std::to_string(i);
                write_file(dir + "/" + name + ".eep", images.blank_text);
                auto env = station_env(dir, name, conninfo, "line");
                env["ZNTEST_STATION"] = "station-" + std::to_string(s);
                NsRun& r = runs[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)];
                // Kept in a local until the run is over, since the assignment of the whole NsRun
                // on the next line would overwrite r.after.
                const bool after = back;
                r = run_in_namespace(ns.sta, dir, env);
                r.after = after;
                ++done;
                // A station that finds the server out of reach waits for the link.
                if (r.exited && r.status != 0 && cut) wait_until([&] { return back.load(); }, 120000, 20);
            }
        });
    // The link goes down while runs are under way, for longer than a silent peer is
    // waited for (10 s), then comes back.
    wait_until([&] { return done.load() >= STATIONS; }, 120000, 5);
    ASSERT_TRUE(ns.link(false));
    cut = true;
    std::this_thread::sleep_for(std::chrono::seconds(14));
    ASSERT_TRUE(ns.link(true));
    // Set only once the link is up again, so a run marked as after had the server in reach from
    // its start.
    back = true;
    for (std::thread& t : threads) t.join();

    std::map<std::string, std::string> on_cards;
    int affected = 0, after_ok = 0, after_runs = 0;
    std::map<int, int> statuses;
    std::set<std::string> committed;
    {
        std::string rows_out;
        ASSERT_EQ(exit_code(run_program({"ip", "netns", "exec", ns.sta, ZNTEST_POOL_TOOL, "--pool", "line", "allocations"},
                                        {{"ZNTEST_ID_POOL", conninfo}}, {}, &rows_out, 60000, false)),
                  0)
            << rows_out;
        // The tool prints one JSON object per line. Its network_id has the same text form as
        // id_text, so the card's ID can be looked up directly.
        for (const std::string& line : lines_of(rows_out))
            if (!line.empty()) committed.insert(nlohmann::json::parse(line)["network_id"].get<std::string>());
    }
    for (int s = 0; s < STATIONS; ++s) {
        for (int i = 0; i < cards; ++i) {
            const NsRun& r = runs[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)];
            std::string where = "station " + std::to_string(s) + " card " + std::to_string(i);
            ASSERT_TRUE(r.exited) << where << " did not end by itself:\n" << r.out;
            // Well under the 120 s at which run_in_namespace kills, so a run has to give up on the
            // silent server by its own timeouts.
            EXPECT_LT(r.seconds, 60.0) << where;
            ++statuses[r.status];
            EXPECT_TRUE(r.status == 0 || r.status == 13 || r.status == 16) << where << ":\n" << r.out;
            if (r.after) {
                ++after_runs;
                after_ok += r.status == 0;
                EXPECT_EQ(r.status, 0) << where << " after the link was back:\n" << r.out;
            }
            // A run can meet the cut and still end with 0: the ID was committed and the card
            // programmed, but the outcome could not be reported. The message in its output reveals
            // that case.
            affected += r.status != 0 || r.out.find("The pool did not take the outcome") != std::string::npos;
            Bytes now = image_bytes(read_file(folders[static_cast<std::size_t>(s)].path() + "/card" +
                                              std::to_string(i) + ".eep"));
            ASSERT_EQ(now.size(), 128u) << where;
            std::string id = id_text(&now[images.p]);
            if (r.status != 0) {
                EXPECT_EQ(id, "FF-FF-FF-FF-FF-FF") << where << " written after status " << r.status;
                continue;
            }
            EXPECT_EQ(committed.count(id), 1u) << where << " holds " << id << ", which no allocation has";
            auto [it, fresh] = on_cards.emplace(id, where);
            EXPECT_TRUE(fresh) << id << " on " << it->second << " and on " << where;
        }
    }
    EXPECT_GT(after_runs, 0) << "no run after the link was back";
    // If no run was disturbed, the checks above would pass without having tested the cut.
    EXPECT_GT(affected, 0) << "no run met the cut";
    std::printf("pg pool cut: %d stations x %d cards; runs that met the cut %d; after it %d of %d programmed\n",
                STATIONS, cards, affected, after_ok, after_runs);
    for (const auto& [st, n] : statuses) std::printf("  status %3d: %d\n", st, n);
    std::fflush(stdout);
}

}  // namespace
