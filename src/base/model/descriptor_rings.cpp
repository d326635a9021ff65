// Two chained rings of six descriptors, each naming one 1600-byte buffer, in memory
// the controller reaches by DMA.
#include "base/model/descriptor_rings.h"

#include "base/model/run_state.h"
#include "platform/platform.h"

Descriptor* tx_desc[RING_SIZE];
Descriptor* rx_desc[RING_SIZE];
uint8_t* tx_buf[RING_SIZE];
uint8_t* rx_buf[RING_SIZE];

namespace {

// The 4 spare bytes leave room for aligned4 to move the start up by as much as 3.
constexpr std::size_t DESC_BLOCK_BYTES = 2 * RING_SIZE * sizeof(Descriptor) + 4;  // 196
constexpr std::size_t CHAIN_BUFFER_BLOCK_BYTES = 2 * RING_SIZE * BUF_SIZE + 4;    // 19204
constexpr std::size_t RING_BUFFER_BLOCK_BYTES = 4 * RING_SIZE * BUF_SIZE + 4;     // two buffers each
constexpr uint32_t RDES1_CHAINED_BUFFER = RDES1_CHAINED | BUF_SIZE;
// Both buffer sizes share one word: the second buffer's 1600 is shifted above the first's.
constexpr uint32_t RDES1_TWO_BUFFERS = BUF_SIZE << RDES1_BUFFER2_SHIFT | BUF_SIZE;

void* desc_block = nullptr;
void* buffer_block = nullptr;
uint8_t* ring2_buf[2 * RING_SIZE];  // ring mode: the second buffer of each descriptor

// An address ending in 1 goes up to the next multiple of 4: 1001h plus 4 is 1005h, and masking
// gives 1004h. An aligned address stays as it is.
uint8_t* aligned4(void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    if (a % 4 != 0) a = (a + 4) & ~static_cast<uintptr_t>(3);
    return reinterpret_cast<uint8_t*>(a);
}

}  // namespace

// Lays out the memory and fills in des2 and des3 only; rings_reset must follow to set ownership
// and buffer sizes. When the buffer block cannot be had, the descriptor pointers are already set,
// so callers must ask rings_ready and not test those pointers.
void rings_alloc(uint16_t mode) {
    desc_block = dma_alloc(DESC_BLOCK_BYTES);
    if (desc_block == nullptr) return;
    uint8_t* start = aligned4(desc_block);
    for (int i = 0; i < RING_SIZE; ++i) tx_desc[i] = reinterpret_cast<Descriptor*>(start + 16 * i);
    // The receive ring starts right after the six 16-byte transmit descriptors, at byte 96.
    for (int j = 0; j < RING_SIZE; ++j) rx_desc[j] = reinterpret_cast<Descriptor*>(start + 96 + 16 * j);

    if (mode != DES_MODE_CHAIN && mode != DES_MODE_RING) {
        for (int i = 0; i < 2 * RING_SIZE; ++i) console_printf("\n\n DES Mode set error!!!! \n");
        return;
    }
    buffer_block = dma_alloc(mode == DES_MODE_CHAIN ? CHAIN_BUFFER_BLOCK_BYTES : RING_BUFFER_BLOCK_BYTES);
    if (buffer_block == nullptr) return;
    uint8_t* position = aligned4(buffer_block);
    for (int i = 0; i < RING_SIZE; ++i) {
        tx_buf[i] = position;
        tx_desc[i]->des2 = phys_addr(position);
        position += BUF_SIZE;
        if (mode == DES_MODE_CHAIN) {
            // The modulo closes the chain: descriptor 5 links back to descriptor 0.
            tx_desc[i]->des3 = phys_addr(tx_desc[(i + 1) % RING_SIZE]);
        } else {
            // In ring mode des3 holds a second buffer instead of a link, so each descriptor takes
            // 3200 bytes of the block.
            ring2_buf[i] = position;
            tx_desc[i]->des3 = phys_addr(position);
            position += BUF_SIZE;
        }
    }
    for (int j = 0; j < RING_SIZE; ++j) {
        rx_buf[j] = position;
        rx_desc[j]->des2 = phys_addr(position);
        position += BUF_SIZE;
        if (mode == DES_MODE_CHAIN) {
            rx_desc[j]->des3 = phys_addr(rx_desc[(j + 1) % RING_SIZE]);
        } else {
            ring2_buf[RING_SIZE + j] = position;
            rx_desc[j]->des3 = phys_addr(position);
            position += BUF_SIZE;
        }
    }
}

bool rings_ready() { return desc_block != nullptr && buffer_block != nullptr; }

// Clearing des0 keeps the transmit descriptors with the program, while OWN hands the receive ones
// to the controller. Addresses and links from rings_alloc are kept.
void rings_reset(uint16_t mode) {
    if (!rings_ready()) return;
    for (auto* d : tx_desc) d->des0 = 0;
    for (int j = 0; j < RING_SIZE; ++j) {
        rx_desc[j]->des0 = OWN;
        if (mode == DES_MODE_CHAIN) {
            rx_desc[j]->des1 = RDES1_CHAINED_BUFFER;
        } else if (mode == DES_MODE_RING) {
            // Without links the controller steps through adjacent descriptors, so the last one
            // must carry the end mark that sends it back to the first.
            rx_desc[j]->des1 = RDES1_TWO_BUFFERS | (j == RING_SIZE - 1 ? RDES1_END_OF_RING : 0);
        }
    }
}

void rings_free() {
    dma_free(desc_block);
    dma_free(buffer_block);
    // With the block pointers cleared, rings_ready turns false and a later rings_reset returns
    // before touching freed memory.
    desc_block = nullptr;
    buffer_block = nullptr;
}
