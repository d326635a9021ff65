#include "base/ui/screen_stack.h"

#include <cstdlib>
#include <cstring>

#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "platform/platform.h"

uint32_t screen_stack_depth = 0;

namespace {

constexpr std::size_t SCREEN_BYTES = 4000;
uint8_t* screen_slots[SCREEN_STACK_DEPTH] = {};
// Saves refused for a full stack (or for want of memory) that still await their
// restore: each such restore is absorbed so that no other level's copy is lost.
uint32_t refused_saves = 0;

}  // namespace

void save_screen() {
    if (screen_stack_depth == SCREEN_STACK_DEPTH) {
        for (int i = 0; i < 24; ++i) console_printf("Buffer full!!!");
        wait_key();
        ++refused_saves;
        return;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(SCREEN_BYTES));
    if (block == nullptr) {
        ++refused_saves;
        return;
    }
    std::memcpy(block, video_base, SCREEN_BYTES);
    screen_slots[screen_stack_depth++] = block;
}

void restore_screen() {
    if (refused_saves > 0) {
        --refused_saves;
        return;
    }
    if (screen_stack_depth == 0) return;
    uint8_t* block = screen_slots[--screen_stack_depth];
    screen_slots[screen_stack_depth] = nullptr;
    std::memcpy(video_base, block, SCREEN_BYTES);
    std::free(block);
}
