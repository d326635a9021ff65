// The record sink of a line's database (ZNTEST_REPORT naming a PostgreSQL server): each
// record one row of zntest_record, its JSON whole and its station, run, card and time
// as columns of their own. Beside the report file, which it replaces for the run.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace hosted {

class RecordDatabase {
public:
    ~RecordDatabase();
    // Connects; false with `error` set (one line) when the server cannot be had.
    bool open(const std::string& conninfo, std::string& error);
    bool is_open() const { return conn_ != nullptr; }
    // Stores one record; false with `why` set when it is not stored (then it is lost).
    // `card` is the card's network ID, "" when the record has no card.
    bool store(const std::string& time, const std::string& card, const std::string& function,
               const std::string& outcome, const std::string& body, std::string& why);

private:
    PGconn* conn_ = nullptr;
};

}  // namespace hosted
