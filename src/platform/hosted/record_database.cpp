/*
 * Writes records to a database over one PostgreSQL connection, which open makes, store uses and
 * renews, and the destructor closes.
 */
#include "platform/hosted/record_database.h"

#include "platform/hosted/line_db.h"

namespace hosted {

RecordDatabase::~RecordDatabase() {
    if (conn_ != nullptr) PQfinish(conn_);
}

bool RecordDatabase::open(const std::string& conninfo, std::string& error) {
    conn_ = line_db_connect(conninfo, error);
    return conn_ != nullptr;
}

bool RecordDatabase::store(const std::string& time, const std::string& card, const std::string& function,
                           const std::string& outcome, const std::string& body, std::string& why) {
    if (conn_ == nullptr) {
        why = "no connection";
        return false;
    }
    // A connection lost since the last record is made once more.
    if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
    // In the order of $1 to $7. A null pointer is sent as SQL NULL, so a record without a card
    // holds NULL, not an empty string.
    const char* values[] = {time.c_str(),
                            line_station().c_str(),
                            line_run_id().c_str(),
                            card.empty() ? nullptr : card.c_str(),
                            function.c_str(),
                            outcome.c_str(),
                            body.c_str()};
    PGresult* r = PQexecParams(conn_,
                               "INSERT INTO zntest_record (time, station, run, card, function, outcome, body) "
                               "VALUES ($1::timestamptz, $2, $3::uuid, $4, $5, $6, $7::jsonb)",
                               7, nullptr, values, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    // The message is read before PQclear, which frees the result's text.
    if (!ok) why = line_db_error(conn_, r);
    PQclear(r);
    return ok;
}

}  // namespace hosted
