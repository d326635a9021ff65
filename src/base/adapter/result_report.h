// The records of finished functions for a test station: each function hands its
// result here at its end, with the card as the program knows it, and the records go
// to the store chosen at start (record_sink.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/adapter/record_sink.h"
#include "base/adapter/result_records.h"

// Keeps records from here on in the store `report` (ZNTEST_REPORT) names; false with
// the one line that says why it cannot be used.
bool start_records(const std::string& report, std::string& error);
// Keeps records in `sink` from here on.
void keep_records(std::unique_ptr<RecordSink> sink);
// Whether records are kept: what only a record needs from the card is read only then.
bool result_records_kept();

// The selected card: its PCI place and identity, network ID, I/O base and interrupt.
ResultCard result_card();
// The record of one finished function.
void report_result(const char* function, const char* outcome, ResultDetails details);
// The same for a card known before (none: the run ended before one was chosen).
void report_result(const std::optional<ResultCard>& card, const char* function, const char* outcome,
                   ResultDetails details);
// A function under way: the record it has so far, should the run end before it has
// its own (see record_in_progress).
void report_in_progress(const char* function, ResultDetails details);

// A whole record, written with the time and the machine's kind. One that cannot be
// stored is lost, never the run: the lost are counted, and said once at the end.
void record_result(const ResultRecord& record);
// The function whose record comes next starts now: its record says when and how long
// it took. Without this a record's function started at the end of the one before, or at
// the start of the run (the production run).
void record_started();
// The record of a function under way, as far as it has got: written with the outcome
// "interrupted" when a signal ends the run, "keys ended" when the keys on standard
// input end it, or "card not reachable" when the machine ends it, before the function
// has its own; record_result replaces it.
void record_in_progress(const ResultRecord& record);

// The network ID an EEPROM image gives the card, where the card takes it from.
std::string image_network_id(const uint8_t* image);
