// The basic-mode network diagnostic: internal loopback, ping-pong master and
// responder, with two counters in the "Transfer Windows" box.
#pragma once

#include <cstdint>

constexpr uint16_t BASIC_RESPONDER_ATTEMPTS = 250;
constexpr uint32_t BASIC_ECHO_TIMEOUT_MS = 1000;
// The counters of the transfer box fill the box up to its right border.
constexpr int BASIC_COUNT_WIDTH = 8;

void run_basic_master(uint32_t mode);
void run_basic_responder();
void draw_transfer_window();
