// The records of finished functions for a test station: each function hands its
// result here at its end, with the card as the program knows it.
#pragma once

#include "platform/platform.h"

using ResultDetails = decltype(ResultRecord::details);

// The selected card: its PCI place and identity, network ID, I/O base and interrupt.
ResultCard result_card();
// The record of one finished function, for the report file.
void report_result(const char* function, const char* outcome, ResultDetails details);
// The same for a card known before (none: the run ended before one was chosen).
void report_result(const std::optional<ResultCard>& card, const char* function, const char* outcome,
                   ResultDetails details);
// A function under way: the record it has so far, should the run end before it has
// its own (see record_in_progress).
void report_in_progress(const char* function, ResultDetails details);
// Network ID bytes as the records write them: 00-54-5A-00-00-18.
std::string network_id_text(const uint8_t* id);
// The network ID an EEPROM image gives the card, where the card takes it from.
std::string image_network_id(const uint8_t* image);
