// The connection to the production line's database server, as the pool and the record
// sink make it: the user's connection string, with bounds on every wait that the string
// does not set itself.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace hosted {

// A connection, or null with `problem` set to one line (the server's own words).
PGconn* line_db_connect(const std::string& conninfo, std::string& problem);
// The server's message of a failed result or connection, on one line.
std::string line_db_error(PGconn* conn, const PGresult* result);
// This station (ZNTEST_STATION, else the host name) and this run of the program (a
// UUID of the kernel's, made once).
const std::string& line_station();
const std::string& line_run_id();
// Whether a ZNTEST_REPORT value names a database rather than a file: a postgresql:// or
// postgres:// URI, or a key=value string that starts with a connection keyword.
bool is_connection_string(const std::string& value);

}  // namespace hosted
