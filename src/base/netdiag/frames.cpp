// Every frame the diagnostics send goes through transmit descriptor 0 and transmit
// buffer 0: test frames with a counting payload, and setup frames that load the
// controller's address filter.
#include "base/netdiag/frames.h"

#include <algorithm>
#include <cstring>

#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/ui/screen.h"
#include "platform/platform.h"

uint8_t filter_table[96];
uint8_t hash_filter_table[96];
const uint8_t responder_filter_address[6] = {0x00, 0x01, 0x02, 0x03, 0xAB, 0xC1};
uint8_t frame_sequence = 0x50;

namespace {

const uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void poll_transmit() { csr_write(CSR1, TX_POLL_VALUE); }

struct TablesInit {
    TablesInit() { test_frame_tables_reset(); }
} tables_init;

}  // namespace

void test_frame_tables_reset() {
    static const uint8_t first[6] = {0x00, 0x01, 0x02, 0x03, 0xAB, 0xC0};
    std::memcpy(filter_table, first, 6);
    std::memcpy(filter_table + 6, BROADCAST, 6);
    for (int e = 2; e < 16; ++e) {
        std::memcpy(filter_table + 6 * e, first, 5);
        filter_table[6 * e + 5] = static_cast<uint8_t>(0xC0 + e);
    }
    std::memset(hash_filter_table, 0, sizeof hash_filter_table);
}

void build_test_frame(uint16_t length, uint8_t fill) {
    uint8_t* f = tx_buf[0];
    std::memcpy(f, frame_template, 6);
    std::memcpy(f + 6, adapter.station_address, 6);
    for (int i = 12; i < length; ++i) f[i] = fill == FILL_COUNTING ? static_cast<uint8_t>(i % 256) : fill;
    uint16_t field = static_cast<uint16_t>(length - 14);
    f[13] = static_cast<uint8_t>(field);
    f[12] = static_cast<uint8_t>(field >> 8);
    tx_desc[0]->des1 = TX_TEST_CONTROL | length;
    give_to_controller(tx_desc[0]);
}

void build_setup_frame(const uint8_t* table, uint8_t* frame) {
    for (int k = 0; k < SETUP_FRAME_SIZE / 4; ++k) {
        frame[4 * k] = table[2 * k];
        frame[4 * k + 1] = table[2 * k + 1];
    }
}

void send_setup_frame(uint32_t control, uint8_t* table) {
    std::memcpy(table, adapter.station_address, 6);
    // The setup frame lives in its own DMA block, so the test frame in transmit
    // buffer 0 survives a filter change.
    auto* frame = static_cast<uint8_t*>(dma_alloc(SETUP_FRAME_SIZE));
    if (frame == nullptr) return;
    std::memset(frame, 0, SETUP_FRAME_SIZE);
    build_setup_frame(table, frame);
    tx_desc[0]->des2 = phys_addr(frame);
    tx_desc[0]->des1 = control;
    give_to_controller(tx_desc[0]);
    poll_transmit();
    delay_ms(20);
    csr_read(CSR6);
    delay_ms(20);
    tx_desc[0]->des2 = phys_addr(tx_buf[0]);
    dma_free(frame);
}

uint16_t find_mismatch(const uint8_t* a, const uint8_t* b, uint16_t n) {
    if (n == 0 || std::memcmp(a, b, n) == 0) return NO_MISMATCH;  // the usual case, in one pass
    for (uint16_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return NO_MISMATCH;
}

bool rx_frame_whole(uint32_t des0) {
    uint16_t length = rx_length_field(des0);
    return (des0 & (RDES0_FIRST_SEGMENT | RDES0_LAST_SEGMENT | RDES0_ERROR_SUMMARY)) == (RDES0_FIRST_SEGMENT | RDES0_LAST_SEGMENT) &&
           length >= MIN_WHOLE_LENGTH && length <= BUF_SIZE;
}

bool rx_frame_readable(uint32_t des0) {
    uint16_t length = rx_length_field(des0);
    return (des0 & RDES0_FIRST_SEGMENT) && length >= 15 + FCS_LENGTH && length <= BUF_SIZE;
}

namespace {

// An answer to the probe in transmit buffer 0: the probe's bytes from the length field
// on, addressed to this station (a responder's echo) or sent by it (its own probe
// looped back).
bool answers_probe(int i) {
    uint32_t des0 = rx_desc[i]->des0;
    if (!rx_frame_whole(des0) || rx_length_field(des0) != PROBE_SIZE + FCS_LENGTH) return false;
    const uint8_t* f = rx_buf[i];
    if (std::memcmp(f + 12, tx_buf[0] + 12, PROBE_SIZE - 12) != 0) return false;
    return std::memcmp(f, adapter.station_address, 6) == 0 || std::memcmp(f + 6, adapter.station_address, 6) == 0;
}

}  // namespace

uint16_t find_responder(uint8_t* peer, uint16_t max_attempt) {
    std::memcpy(filter_table + 6, BROADCAST, 6);
    send_setup_frame(SETUP_CONTROL_PERFECT, filter_table);
    // Whatever came in before the first probe is no answer to it.
    release_all_rx();
    uint16_t a = 0;
    int answer = -1;
    while (answer < 0) {
        set_cursor(24, 75);
        console_printf("%03d", a);
        ++a;
        build_test_frame(PROBE_SIZE, FILL_COUNTING);
        std::memset(tx_buf[0], 0xFF, 6);  // probes always go to the broadcast address
        poll_transmit();
        delay_ms(10);
        for (int i = 0; i < RING_SIZE && answer < 0; ++i) {
            if (rx_desc[i]->des0 & OWN) continue;
            if (answers_probe(i)) answer = i;
            else release_rx_desc(i);  // a stranger's frame
        }
        if (answer < 0 && a > max_attempt) return 0;
    }
    std::memcpy(peer, rx_buf[answer] + 6, 6);
    std::memcpy(filter_table + 6, responder_filter_address, 6);
    send_setup_frame(SETUP_CONTROL_PERFECT, filter_table);
    std::memcpy(filter_table + 6, BROADCAST, 6);
    build_test_frame(PROBE_SIZE, FILL_COUNTING);
    return 9;
}

void release_rx_desc(int index) { rx_desc[index]->des0 = rx_desc[index]->des0 | OWN; }

void release_all_rx() {
    for (auto* d : rx_desc) d->des0 = (d->des0 & DES_LOW_HALF) | OWN;
}

namespace {

constexpr uint16_t MIN_WIRE_FRAME = 60;  // shorter frames leave padded

}  // namespace

void send_sequenced_frame(uint16_t length) {
    uint8_t* f = tx_buf[0];
    f[12] = static_cast<uint8_t>((length - 14) >> 8);
    f[13] = static_cast<uint8_t>(length - 14);
    ++frame_sequence;
    f[SEQUENCE_OFFSET] = frame_sequence;
    tx_desc[0]->des1 = (tx_desc[0]->des1 & DES_HIGH_HALF) | length;
    give_to_controller(tx_desc[0]);
    poll_transmit();
}

bool is_echo(int i, const uint8_t* peer, uint16_t sent) {
    if (!rx_frame_readable(rx_desc[i]->des0)) return false;
    const uint8_t* f = rx_buf[i];
    // A frame of the header alone has no room for the sequence byte (its echo carries
    // padding there): only the addresses can tell its echo.
    bool sequenced = sent > SEQUENCE_OFFSET;
    return (!sequenced || f[SEQUENCE_OFFSET] == frame_sequence) && std::memcmp(f, adapter.station_address, 6) == 0 &&
           std::memcmp(f + 6, peer, 6) == 0;
}

bool echo_matches(int i, uint16_t sent) {
    uint16_t got = static_cast<uint16_t>(rx_length_field(rx_desc[i]->des0) - FCS_LENGTH);
    if (got != std::max(sent, MIN_WIRE_FRAME)) return false;  // cut short, or grown on the way
    return find_mismatch(rx_buf[i] + 12, tx_buf[0] + 12, static_cast<uint16_t>(sent - 12)) == NO_MISMATCH;
}

void release_received() {
    for (int n = 0; n < RING_SIZE && !(rx_desc[adapter.rx_index]->des0 & OWN); ++n) {
        release_rx_desc(adapter.rx_index);
        adapter.rx_index = static_cast<uint16_t>((adapter.rx_index + 1) % RING_SIZE);
    }
}

namespace {

// True when transmit descriptor 0 was still the controller's after timeout_ms.
bool await_transmitted(uint32_t timeout_ms) {
    uint32_t t0 = elapsed_ms();
    while (tx_desc[0]->des0 & OWN)
        if (elapsed_ms() - t0 > timeout_ms) return true;
    return false;
}

// Walks the ring from rx_index: a descriptor the controller owns is passed by, a frame
// that is not the echo goes back and is looked at again as owned on the next pass.
bool await_echo(const uint8_t* peer, uint16_t sent, uint32_t timeout_ms, const EchoObserver& observer) {
    uint32_t t0 = elapsed_ms();
    for (;;) {
        int i = adapter.rx_index;
        if (rx_desc[i]->des0 & OWN) {
            adapter.rx_index = static_cast<uint16_t>((i + 1) % RING_SIZE);
        } else if (is_echo(i, peer, sent)) {
            return true;
        } else {
            if (observer.discarded) observer.discarded();
            release_rx_desc(i);
        }
        if (elapsed_ms() - t0 > timeout_ms) return false;
    }
}

}  // namespace

EchoRound send_and_await_echo(uint16_t length, const uint8_t* peer, const EchoWaits& waits,
                              const EchoObserver& observer) {
    EchoRound round{};
    send_sequenced_frame(length);
    delay_ms(waits.settle_ms);
    round.tx_timed_out = await_transmitted(waits.tx_timeout_ms);
    if (observer.transmitted) observer.transmitted(round.tx_timed_out);
    round.echoed = await_echo(peer, length, waits.echo_timeout_ms, observer);
    return round;
}
