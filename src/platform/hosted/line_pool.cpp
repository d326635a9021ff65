// The network-ID pool on the line's database server. Every statement takes its outside
// values (the pool's name, the station, the card) as bound parameters.
#include "platform/line_pool.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/hosted/line_db.h"

namespace {

// The version of the tables this program works with (sql/pool-schema.sql).
constexpr int POOL_SCHEMA_VERSION = 1;
// The SQLSTATE of a query on a missing table; id_pool_open tells by it a database that was never
// set up from one whose query failed.
constexpr const char* UNDEFINED_TABLE = "42P01";

// Held by id_pool_open, id_pool_take and id_pool_outcome from start to end, since they share
// g_conn and a libpq connection serves one thread at a time. The helpers below use g_conn without
// locking and must be called with the lock held.
std::mutex g_mutex;
PGconn* g_conn = nullptr;
// The ID taken, until its outcome is noted; read without the lock by an end of the run,
// which must not wait for a connection being made.
std::atomic<long long> g_allocation{-1};
std::string g_conninfo;

// Owns one PGresult and clears it at the end of its scope, so early returns need no cleanup.
// Copies are barred because two owners would clear the same result twice. A null result is
// allowed: libpq reports it as a fatal error and clears it as a no-op.
struct Result {
    PGresult* r;
    explicit Result(PGresult* result) : r(result) {}
    ~Result() { PQclear(r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ExecStatusType status() const { return PQresultStatus(r); }
    // Errors raised by the client library, such as a dropped connection, carry no SQLSTATE; the
    // field is then null and matches no code.
    bool state_is(const char* code) const {
        const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        return s != nullptr && std::strcmp(s, code) == 0;
    }
};

// Passes bare pointers, so the strings behind `params` must live until the call returns; callers
// keep them in named locals. No parameter types are given, so the server infers them, helped by
// the casts in the SQL.
Result exec(const char* sql, std::initializer_list<const char*> params, bool binary_result = false) {
    std::vector<const char*> values(params);
    return Result(PQexecParams(g_conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                               binary_result ? 1 : 0));
}

// PQstatus tells what the library last saw and asks the server nothing, so a dead server shows
// here only after a statement has failed.
bool connection_lost() { return g_conn == nullptr || PQstatus(g_conn) != CONNECTION_OK; }

PoolAnswer answer(PoolEnd end, std::string problem) { return PoolAnswer{end, std::move(problem)}; }

// A failed statement: the connection's loss or the server's error.
PoolAnswer failure(const Result& r, const char* doing) {
    std::string text = hosted::line_db_error(g_conn, r.r);
    if (connection_lost()) return answer(PoolEnd::unreachable, std::string("lost the connection ") + doing + ": " + text);
    return answer(PoolEnd::failed, std::string(doing) + ": " + text);
}

}  // namespace

bool id_pool_configured() {
    const char* s = std::getenv("ZNTEST_ID_POOL");
    return s != nullptr && *s != 0;
}

// An empty variable counts as unset. The environment is read anew at each call.
std::string id_pool_name() {
    const char* s = std::getenv("ZNTEST_ID_POOL_NAME");
    return s != nullptr && *s != 0 ? s : DEFAULT_POOL_NAME;
}

PoolAnswer id_pool_open(std::vector<uint8_t>& image_template) {
    std::lock_guard<std::mutex> lock(g_mutex);
    image_template.clear();
    const char* conninfo = std::getenv("ZNTEST_ID_POOL");
    g_conninfo = conninfo != nullptr ? conninfo : "";
    std::string problem;
    g_conn = hosted::line_db_connect(g_conninfo, problem);
    if (g_conn == nullptr) return answer(PoolEnd::unreachable, problem);
    {
        // The version comes before the pool's row, so that missing or differing tables are not
        // mistaken for a missing pool.
        Result v = exec("SELECT version FROM zntest_schema", {});
        if (v.status() != PGRES_TUPLES_OK) {
            if (v.state_is(UNDEFINED_TABLE))
                return answer(PoolEnd::unusable, "the database has no pool tables (zntest-pool init makes them)");
            return failure(v, "reading the tables' version");
        }
        // Anything but exactly one row gives -1, which never equals POOL_SCHEMA_VERSION and so is
        // refused.
        int version = PQntuples(v.r) == 1 ? std::atoi(PQgetvalue(v.r, 0, 0)) : -1;
        if (version != POOL_SCHEMA_VERSION)
            return answer(PoolEnd::unusable, "the pool tables are of version " + std::to_string(version) +
                                                 ", this zntest knows version " +
                                                 std::to_string(POOL_SCHEMA_VERSION));
    }
    const std::string name = id_pool_name();
    // Binary format lets the template be copied byte for byte; as text, a bytea would arrive
    // escaped.
    Result p = exec("SELECT template FROM zntest_pool WHERE name = $1", {name.c_str()}, true);
    if (p.status() != PGRES_TUPLES_OK) return failure(p, "reading the pool");
    if (PQntuples(p.r) != 1) return answer(PoolEnd::unusable, "there is no pool \"" + name + "\"");
    // A NULL template is no error: `image_template` stays empty, as cleared above.
    if (!PQgetisnull(p.r, 0, 0)) {
        auto* bytes = reinterpret_cast<const uint8_t*>(PQgetvalue(p.r, 0, 0));
        image_template.assign(bytes, bytes + PQgetlength(p.r, 0, 0));
    }
    return {};
}

// Takes the ID and writes its allocation row in one transaction, so that neither exists without
// the other. `id` and g_allocation are set only once the commit is confirmed; with any other
// answer both keep their old values.
PoolAnswer id_pool_take(const PoolCard& card, const std::string& old_id, uint8_t* id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_conn == nullptr) return answer(PoolEnd::unreachable, "no connection");
    const std::string name = id_pool_name();
    {
        Result b(PQexec(g_conn, "BEGIN"));
        if (b.status() != PGRES_COMMAND_OK) return failure(b, "before the ID was taken");
    }
    // The pool's row is updated first: its lock keeps the stations of the line in turn
    // until this transaction ends.
    auto number = [](unsigned v) { return std::to_string(v); };
    const std::string bus = number(card.bus), device = number(card.device), vendor = number(card.vendor_id),
                      device_id = number(card.device_id), revision = number(card.revision);
    // With next_id and last_id both 100, the update stores 101 and hands out 100. The next call
    // finds 101 above last_id, updates nothing, and the INSERT, fed from the empty `t`, returns no
    // row.
    Result t = exec(
        "WITH t AS (UPDATE zntest_pool SET next_id = next_id + 1 WHERE name = $1 AND next_id <= last_id "
        "RETURNING name, next_id - 1 AS id) "
        "INSERT INTO zntest_allocation (pool, network_id, station, run, bus, device, vendor_id, device_id, revision, "
        "old_id) SELECT name, id, $2, $3::uuid, $4::integer, $5::integer, $6::integer, $7::integer, $8::integer, $9 "
        "FROM t RETURNING allocation, network_id",
        {name.c_str(), hosted::line_station().c_str(), hosted::line_run_id().c_str(), bus.c_str(), device.c_str(),
         vendor.c_str(), device_id.c_str(), revision.c_str(), old_id.c_str()});
    if (t.status() != PGRES_TUPLES_OK) {
        // The answer is built before the ROLLBACK, because the next command overwrites the
        // connection's error message.
        PoolAnswer a = failure(t, "taking an ID");
        Result rb(PQexec(g_conn, "ROLLBACK"));
        return a;
    }
    if (PQntuples(t.r) != 1) {
        Result rb(PQexec(g_conn, "ROLLBACK"));
        Result still = exec("SELECT 1 FROM zntest_pool WHERE name = $1", {name.c_str()});
        if (still.status() == PGRES_TUPLES_OK && PQntuples(still.r) == 0)
            return answer(PoolEnd::unusable, "there is no pool \"" + name + "\"");
        return answer(PoolEnd::used_up, "the pool \"" + name + "\" has no ID left");
    }
    long long allocation = std::atoll(PQgetvalue(t.r, 0, 0));
    unsigned long long value = std::strtoull(PQgetvalue(t.r, 0, 1), nullptr, 10);
    Result c(PQexec(g_conn, "COMMIT"));
    // The server answers COMMIT of a failed transaction with a successful ROLLBACK, so the command
    // tag is compared as well as the status.
    if (c.status() != PGRES_COMMAND_OK || std::strcmp(PQcmdStatus(c.r), "COMMIT") != 0) {
        std::string text = hosted::line_db_error(g_conn, c.r);
        // The server may have committed before its reply was lost, so the ID may or may not be
        // taken.
        if (connection_lost())
            return answer(PoolEnd::unknown, "the connection dropped while the ID's transaction was committing: " + text);
        return answer(PoolEnd::failed, "the ID's transaction did not commit: " + text);
    }
    // Fills the six bytes from the last, most significant first: 0x010203040506 becomes 01 02 03
    // 04 05 06.
    for (int k = 5; k >= 0; --k) {
        id[k] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    g_allocation = allocation;
    return {};
}

// With no allocation open this succeeds without a statement. After a failure g_allocation stays
// set, so the outcome can be noted by a later call.
PoolAnswer id_pool_outcome(const char* outcome) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_allocation < 0) return {};
    // A connection lost since the ID was taken is made once more (the server may have
    // been restarted meanwhile).
    if (g_conn != nullptr && PQstatus(g_conn) != CONNECTION_OK) PQreset(g_conn);
    if (g_conn == nullptr || PQstatus(g_conn) != CONNECTION_OK)
        return answer(PoolEnd::unreachable, "no connection to the pool: " + hosted::line_db_error(g_conn, nullptr));
    const std::string allocation = std::to_string(g_allocation.load());
    // The first outcome noted stands. If an update went through but its reply was lost, a repeat
    // changes no row and still counts as done.
    Result u = exec("UPDATE zntest_allocation SET outcome = $2, finished = now() WHERE allocation = $1::bigint "
                    "AND outcome IS NULL",
                    {allocation.c_str(), outcome});
    if (u.status() != PGRES_COMMAND_OK) return failure(u, "noting the outcome");
    g_allocation = -1;
    return {};
}

// Only a negative value means none, so an allocation numbered 0 counts as open.
bool id_pool_outcome_open() { return g_allocation.load() >= 0; }
