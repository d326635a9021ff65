// The connection to the line's database server: the user's string, expanded by the
// client library (its environment and password file included), behind defaults that
// bound every wait, which the string may set otherwise.
#include "platform/hosted/line_db.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hosted {

namespace {

std::string one_line(const char* text) {
    std::string out;
    for (const char* c = text; c != nullptr && *c != 0; ++c) {
        if (*c == '\n' || *c == '\r') {
            if (!out.empty() && out.back() != ' ') out += "; ";
        } else {
            out += *c;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
    return out.empty() ? "no answer from the server" : out;
}

std::string make_run_id() {
    char text[64] = "";
    int fd = open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n >= 36) {
            text[36] = 0;
            return text;
        }
    }
    // Without /proc: a random UUID (version 4) of the same kind.
    unsigned char b[16] = {};
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        for (unsigned char& x : b) x = static_cast<unsigned char>(std::rand());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace

PGconn* line_db_connect(const std::string& conninfo, std::string& problem) {
    // Earlier entries are defaults: the string (expanded from dbname) overrides them.
    // No wait is unbounded: the connection, a silent peer (keepalives, unacknowledged
    // data), a statement (a lock held by a station that hangs), and the server's own
    // wait on a station that vanished within a transaction (its hold on the pool's row
    // ends with its session, sooner than a statement waiting for it gives up).
    const char* keys[] = {"connect_timeout", "keepalives",       "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "application_name", "options",
                          "dbname",          nullptr};
    const char* values[] = {"10", "1", "5", "2", "3", "10000", "zntest", "-c statement_timeout=15000 -c idle_in_transaction_session_timeout=10000",
                            conninfo.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) {
        problem = "out of memory";
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        problem = one_line(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    // The server's notices are not the station's output.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    return conn;
}

std::string line_db_error(PGconn* conn, const PGresult* result) {
    const char* text = result != nullptr ? PQresultErrorMessage(result) : nullptr;
    if (text == nullptr || *text == 0) text = conn != nullptr ? PQerrorMessage(conn) : nullptr;
    return one_line(text);
}

const std::string& line_station() {
    static const std::string station = [] {
        const char* s = std::getenv("ZNTEST_STATION");
        if (s != nullptr && *s != 0) return std::string(s);
        char host[HOST_NAME_MAX + 1] = "";
        if (gethostname(host, sizeof host) != 0) return std::string("unknown");
        host[HOST_NAME_MAX] = 0;
        return std::string(host);
    }();
    return station;
}

const std::string& line_run_id() {
    static const std::string run = make_run_id();
    return run;
}

bool is_connection_string(const std::string& value) {
    if (value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0) return true;
    // key=value: the first word is one of the client library's keywords.
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    std::size_t start = i;
    while (i < value.size() && (std::islower(static_cast<unsigned char>(value[i])) || value[i] == '_')) ++i;
    std::string key = value.substr(start, i - start);
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    if (key.empty() || i >= value.size() || value[i] != '=') return false;
    PQconninfoOption* options = PQconndefaults();
    bool known = false;
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o)
        if (key == o->keyword) known = true;
    PQconninfoFree(options);
    return known;
}

}  // namespace hosted
