// The unattended EEPROM programming run (option eep): one card per run, the next
// network ID carried from run to run in "c46.pkt".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/adapter/result_records.h"

// Exit statuses of the run. 1, 2 and 3 belong to the start-up.
constexpr int EEP_SELECTION_QUIT = 1;     // the card selection was quit
constexpr int EEP_CARD_UNREACHABLE = 2;   // the machine cannot reach the card (or its file is unusable)
constexpr int EEP_NO_RING_MEMORY = 3;     // no memory for the descriptor rings
constexpr int EEP_PROGRAMMED = 0;         // programmed, verified, the file advanced
constexpr int EEP_TEMPLATE_WRITTEN = 4;   // no file: a template was written, card not programmed
constexpr int EEP_FILE_UNUSABLE = 5;      // the file cannot be used; nothing written
constexpr int EEP_FILE_NOT_REPLACED = 6;  // the file could not be replaced; card not programmed
constexpr int EEP_WRITE_FAILED = 7;       // EEPROM write or read-back failed; the ID is used
constexpr int EEP_ID_WRAPPED = 8;         // programmed, but the ID's last three bytes wrapped
constexpr int EEP_NO_CARD = 9;            // no card found, or the card was refused
// With the IDs from a pool (ZNTEST_ID_POOL); nothing is written to the card in any of these.
constexpr int EEP_POOL_UNREACHABLE = 13;    // no connection to the pool, or it could not hand out an ID
constexpr int EEP_POOL_UNUSABLE = 14;       // no such pool, no pool tables, a template that does not fit
constexpr int EEP_POOL_USED_UP = 15;        // the pool has no ID left: stop the line
constexpr int EEP_POOL_COMMIT_UNKNOWN = 16; // the connection dropped while the ID was committing

constexpr const char* PRODUCTION_LOG_NAME = "c46.log";

// Runs once after the start-up; returns the exit status. The network ID comes from
// "c46.pkt", which the run advances, or from the line's pool when one is configured,
// and the file is then only read.
int eeprom_auto_program();
// Appends the run's line to the production log: time, card (bus:device,
// vendor:device) or "none", the network ID or "-", the outcome. Never through a
// symbolic link, and only to a regular file.
void log_eep_run(const std::string& id, const char* outcome, const ResultCard* card);
// From here on every end of the run (the start-up's, a signal's, the machine's) leaves
// the run's line in the log and its record, once.
void log_eep_run_ends();
// The card the start-up chose, for an end that comes before the run proper.
void eep_card_chosen();
// The start-up found no card: the run's line and record.
void eep_no_card();

// Why an image's network ID cannot be programmed and advanced, or empty when it can:
// the offset at byte 70h must keep the ID inside the image, clear of byte 70h and of
// the checksum words, and it must not be a group address. On a card of another maker
// the station address is bytes 14h-19h, so the ID must be there.
std::string network_id_problem(const uint8_t* image, std::size_t size, bool is_532_class, bool makers_card);
// Adds 1 to the ID's last three bytes (most significant first) and copies the ID into
// the Magic ID bytes. Returns true when the three bytes wrapped to 00-00-00.
bool advance_network_id(uint8_t* image);
