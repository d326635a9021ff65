/*
 * Drives a simulated network card through port I/O and shared DMA memory, as a driver would. The
 * constructor finds the card's I/O base in PCI configuration space and links the descriptor rings
 * to their buffers; bring_up must then reset and start the card before frames can move. A sender
 * fills a descriptor, hands it over with OWN and lets time pass through run_us. The free functions
 * build the test data.
 */
#include "sim_card_bench.h"

#include <chrono>
#include <thread>

namespace simcard {

namespace {
constexpr uint16_t CONFIG_ADDRESS = 0x0CF8;
constexpr uint16_t CONFIG_DATA = 0x0CFC;
}  // namespace

sim::MachineConfig one_card(const sim::CardConfig& card) {
    sim::MachineConfig m;
    m.cards.push_back(card);
    return m;
}

sim::CardConfig card_with(uint8_t revision, uint16_t device_id, uint16_t vendor) {
    sim::CardConfig c;
    c.revision = revision;
    c.device_id = device_id;
    c.vendor = vendor;
    return c;
}

CardBench::CardBench(const sim::CardConfig& card, bool manual_clock)
    : pc(one_card(card)), card_(card), manual_clock_(manual_clock) {
    if (manual_clock_) pc.use_manual_clock();
    else pc.start();
    // The low two bits of an I/O base address register are flags, not address. The csr accessors
    // depend on this value.
    io = static_cast<uint16_t>(config(0x10) & 0xFFFC);
    desc_block_ = pc.dma_alloc(RING * 2 * sizeof(Desc));
    // Twelve frame buffers, then 192 bytes for the setup frame, which therefore starts at offset
    // 19200.
    buf_block_ = pc.dma_alloc(RING * 2 * BUF + 192);
    auto* d = static_cast<Desc*>(desc_block_);
    auto* b = static_cast<uint8_t*>(buf_block_);
    for (int i = 0; i < RING; ++i) {
        tx[i] = d + i;
        rx[i] = d + RING + i;
        txbuf[i] = b + i * BUF;
        rxbuf[i] = b + (RING + i) * BUF;
    }
    setup_buf = b + 2 * RING * BUF;
    for (int i = 0; i < RING; ++i) {
        tx[i]->des2 = phys(txbuf[i]);
        tx[i]->des3 = phys(tx[(i + 1) % RING]);
        rx[i]->des2 = phys(rxbuf[i]);
        rx[i]->des3 = phys(rx[(i + 1) % RING]);
    }
    reset_rings();
}

CardBench::~CardBench() {
    // Stop the machine before freeing the memory its card works on.
    pc.stop();
    pc.dma_free(buf_block_);
    pc.dma_free(desc_block_);
}

void CardBench::run_us(uint64_t us) {
    if (manual_clock_) pc.advance_clock(us * 1000);
    else std::this_thread::sleep_for(std::chrono::microseconds(us));
}

uint32_t CardBench::config(uint8_t offset) {
    // For bus 0, device 3, function 0 and offset 0x10 the address written is 0x80001810.
    uint32_t where = static_cast<uint32_t>(card_.bus << 16 | card_.device << 11 | card_.function << 8);
    pc.port_write(CONFIG_ADDRESS, 0x80000000u | where | offset, 4);
    return pc.port_read(CONFIG_DATA, 4);
}

void CardBench::reset_rings() {
    for (int i = 0; i < RING; ++i) {
        tx[i]->des0 = 0;
        rx[i]->des0 = OWN;
        rx[i]->des1 = 0x01000640;  // chained, 1600-byte buffer
    }
}

void CardBench::bring_up(uint32_t op_mode) {
    reset_rings();
    // Clears the transmit and receive start bits, so both processes stop before the reset.
    csr(6, csr(6) & ~0x2002u);
    run_ms(10);
    csr(0, 1);
    run_ms(2);
    csr(0, BUS_MODE);
    // The list bases go in after the reset and before op_mode starts the processes.
    csr(3, phys(rx[0]));
    csr(4, phys(tx[0]));
    run_ms(10);
    csr(6, op_mode);
    csr(5, 0xFFFFFFFF);
    run_ms(10);
    std::array<uint8_t, 96> table = filter_table(station);
    send_setup(SETUP_PERFECT, table.data());
}

void CardBench::send_setup(uint32_t control, const uint8_t* table) {
    std::memset(setup_buf, 0, 192);
    // Each longword carries two table bytes in its low half: table bytes 2 and 3 land at offsets 4
    // and 5.
    for (int k = 0; k < 48; ++k) {
        setup_buf[4 * k] = table[2 * k];
        setup_buf[4 * k + 1] = table[2 * k + 1];
    }
    tx[0]->des2 = phys(setup_buf);
    tx[0]->des1 = control;
    tx[0]->des0 = OWN;
    csr(1, 0xFF);
    run_ms(40);
    // Give descriptor 0 its frame buffer back, since send fills txbuf[0] without setting des2.
    tx[0]->des2 = phys(txbuf[0]);
}

// The frame must fit in BUF bytes. OWN is set last, once buffer and control word are complete.
void CardBench::send(const std::vector<uint8_t>& frame, uint32_t poll) {
    std::memcpy(txbuf[0], frame.data(), frame.size());
    tx[0]->des1 = TX_TEST_CONTROL | static_cast<uint32_t>(frame.size());
    tx[0]->des0 = OWN;
    csr(1, poll);
}

void CardBench::arm_test_frames(int n) {
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k <= 1024; ++k) txbuf[i][k] = (k % 2) ? 0x0F : 0x5A;
        tx[i]->des1 = 0xE1000401;
        tx[i]->des0 = OWN;
    }
    // Marks the last descriptor as end of ring, so the card returns to the list base after it. n
    // must be 1 to RING.
    tx[n - 1]->des1 += 0x02000000;
}

// Only meaningful for a frame held in one buffer; a status of 0x05450000 gives 1349 bytes.
std::vector<uint8_t> CardBench::received(int i) const {
    std::size_t length = (rx[i]->des0 >> 16) & 0x3FFF;
    return std::vector<uint8_t>(rxbuf[i], rxbuf[i] + length);
}

bool CardBench::irq_asserted() const {
    int line = card_.irq;
    return (pc.pic().read_port(line < 8 ? 0x20 : 0xA0) >> (line % 8)) & 1;
}

uint32_t CardBench::capture_at_interrupt(int max_ms) {
    // Twenty steps of 50 us make one millisecond.
    for (int step = 0; step < max_ms * 20; ++step) {
        if (irq_asserted()) {
            run_ms(2);
            uint32_t status = csr(5);
            csr(5, 0xFFFFFFFF);
            return status;
        }
        run_us(50);
    }
    return 0;
}

std::array<uint8_t, 96> filter_table(const Address& station) {
    std::array<uint8_t, 96> t{};
    std::memcpy(t.data(), station.data(), 6);
    std::memset(t.data() + 6, 0xFF, 6);
    // Fills entries 2 to 15 with distinct addresses ending in C2 to CF.
    for (int e = 2; e < 16; ++e) {
        const uint8_t filler[6] = {0x00, 0x01, 0x02, 0x03, 0xAB, static_cast<uint8_t>(0xC0 + e)};
        std::memcpy(t.data() + 6 * e, filler, 6);
    }
    return t;
}

std::vector<uint8_t> test_frame(const Address& destination, const Address& source, std::size_t length) {
    std::vector<uint8_t> f(length);
    for (std::size_t i = 12; i < length; ++i) f[i] = static_cast<uint8_t>(i % 256);
    std::memcpy(f.data(), destination.data(), 6);
    std::memcpy(f.data() + 6, source.data(), 6);
    // The length field counts the bytes after the 14-byte header, so length must be at least 14;
    // 1514 gives 05 DC.
    f[12] = static_cast<uint8_t>((length - 14) >> 8);
    f[13] = static_cast<uint8_t>((length - 14) & 0xFF);
    return f;
}

uint32_t reference_fcs(const uint8_t* data, std::size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        for (int b = 0; b < 8; ++b) {
            // Bits enter lowest first, in Ethernet's wire order, while the register shifts towards
            // its top.
            bool bit = (data[i] >> b) & 1;
            bool top = c >> 31;
            c <<= 1;
            if (bit != top) c ^= 0x04C11DB7u;
        }
    }
    c = ~c;
    // After this reversal the caller appends the result low byte first.
    uint32_t reflected = 0;  // bit k of the register goes out as bit 31 - k
    for (int k = 0; k < 32; ++k) reflected |= ((c >> k) & 1u) << (31 - k);
    return reflected;
}

}  // namespace simcard
