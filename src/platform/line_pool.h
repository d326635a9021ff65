// The production line's network-ID pool on a database server: ZNTEST_ID_POOL holds the
// server's connection string (URI or key=value; the client library's environment and
// password file apply), ZNTEST_ID_POOL_NAME the pool's name (default "default"). The
// program's thread is the only user, except an end of the run on another thread, which
// the caller keeps apart from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

constexpr const char* DEFAULT_POOL_NAME = "default";

// How a step with the pool ended. `unreachable`: no connection (the string, the server,
// the login); `unusable`: no such pool, no pool tables, tables of another version;
// `used_up`: no ID left; `unknown`: the connection dropped while the ID's transaction
// was committing, so it may or may not have been taken; `failed`: any other error.
enum class PoolEnd { ok, unreachable, unusable, used_up, unknown, failed };
struct PoolAnswer {
    PoolEnd end = PoolEnd::ok;
    std::string problem;  // one line, when the end is not ok
};

// Whether the run takes its IDs from a pool (ZNTEST_ID_POOL set and not empty).
bool id_pool_configured();
// The pool's name, as the run uses it.
std::string id_pool_name();
// Connects and finds the pool. Its image template, when it has one, is put in
// `image_template` (left empty otherwise).
PoolAnswer id_pool_open(std::vector<uint8_t>& image_template);
// One transaction: takes the pool's next ID and records who took it for which card
// (the card, its ID before, this station and run); `id` holds the ID once the commit
// is confirmed, and only then.
struct PoolCard {
    uint8_t bus, device;
    uint16_t vendor_id, device_id;
    uint8_t revision;
};
PoolAnswer id_pool_take(const PoolCard& card, const std::string& old_id, uint8_t* id);
// The outcome of the ID taken ("programmed", "write failed", "verify failed",
// "interrupted"); an ID's outcome is noted once.
PoolAnswer id_pool_outcome(const char* outcome);
// Whether an ID has been taken whose outcome is not yet noted.
bool id_pool_outcome_open();
