#include "machines/sim/card/zt540.h"

namespace sim {

using namespace zt;

namespace {
constexpr uint16_t COMPATIBLE_VENDOR = 0x1011;
constexpr uint16_t COMPATIBLE_DEVICE = 0x0019;
constexpr uint16_t CLASS_532_DEVICE = 0x0532;
}  // namespace

Generation Generation::of(const CardConfig& c) {
    Generation g;
    g.is_532_class = c.device_id == CLASS_532_DEVICE ||
                     (c.vendor == COMPATIBLE_VENDOR && c.device_id == COMPATIBLE_DEVICE);
    if (g.is_532_class && (c.revision & 0xF0) != 0x30) {
        g.eeprom_words = 128;
        g.eeprom_address_bits = 8;
    }
    if (c.eeprom_words != 0) {  // another chip fitted than the card's identity suggests
        g.eeprom_words = c.eeprom_words;
        g.eeprom_address_bits = c.eeprom_words == 128 ? 8 : 6;
    }
    if (c.revision == 0x25 || c.revision == 0x35) g.hash_bits = 7;
    g.has_csr20_bit22 = c.revision != 0x25;
    return g;
}

Zt540::Zt540(const CardConfig& config, SimBus& sim_bus, uint16_t io_base, uint32_t mem_base)
    : config_(config),
      gen_(Generation::of(config)),
      bus_(sim_bus),
      header_(config, io_base, mem_base),
      s_(gen_.hash_bits),
      eeprom_(gen_.eeprom_words, gen_.eeprom_address_bits, config.eeprom_write_ns, faults_),
      cable_(config.cable, config.partner, config.udp_local, config.udp_remote),
      faults_(config.faults) {
    s_.tx.frame.reserve(TxProcess::MAX_FRAME);
    s_.csr[CSR14] = CSR14_POWER_ON;
    reset();
    srom_load();
    // The card has been powered for a while: whatever the socket holds has linked.
    s_.link.selection = media_selection();
    wire_setup();
    if (cable_.plugged()) s_.link.mode = negotiate(s_.link.selection, cable_.partner());
}

bool Zt540::decodes_io(uint16_t port, uint16_t& offset) {
    if (!header_.io_enabled()) return false;
    uint16_t base = header_.io_base();
    if (port < base || port >= base + IO_WINDOW) return false;
    offset = static_cast<uint16_t>(port - base);
    return true;
}

// Each register answers in the low four bytes of its eight; narrower accesses reach
// its byte lanes.
uint32_t Zt540::io_read(uint16_t offset, int width) {
    if (faults_.on(Fault::dead_card)) return 0xFFFFFFFFu;
    int lane = offset % CSR_SPACING;
    if (lane + width > 4) return 0xFFFFFFFFu;
    return csr_read(offset / CSR_SPACING) >> (lane * 8);
}

void Zt540::io_write(uint16_t offset, uint32_t value, int width) {
    if (faults_.on(Fault::dead_card)) return;
    int lane = offset % CSR_SPACING;
    if (lane + width > 4) return;
    int n = offset / CSR_SPACING;
    if (width == 4) {
        csr_write(n, value);
        return;
    }
    uint32_t lanes = (width == 1 ? 0xFFu : 0xFFFFu) << (lane * 8);
    uint32_t shifted = value << (lane * 8) & lanes;
    // Status bits clear by writing 1 and poll demands carry no value: only the bytes
    // written count. Every other register keeps its other bytes.
    if (n == CSR5 || n == CSR1 || n == CSR2) csr_write(n, shifted);
    else csr_write(n, (s_.csr[static_cast<std::size_t>(n)] & ~lanes) | shifted);
}

// The software reset: both processes stopped, status, interrupt enable, timer and
// the DMA registers back to zero, perfect filtering. The transceiver registers (CSR12,
// CSR13, CSR14, CSR20 and the link they set), the serial ROM lines and the wake-up
// registers are not part of it.
void Zt540::reset() {
    for (uint64_t* id : {&s_.tx.completion_event, &s_.tx.auto_poll_event}) {
        if (*id) bus_.cancel(*id);
        *id = 0;
    }
    timer_cancel();
    std::vector<uint8_t> frame = std::move(s_.tx.frame);
    frame.clear();
    s_.tx = TxProcess{};
    s_.tx.frame = std::move(frame);
    s_.rx = RxProcess{};
    if (!faults_.on(Fault::reset_keeps_status)) {
        s_.status.bits = 0;
        s_.status.error_bits = 0;
    }
    for (int n : {CSR0, CSR1, CSR2, CSR3, CSR4, CSR5, CSR6, CSR7, CSR8, CSR10, CSR11, CSR15})
        s_.csr[static_cast<std::size_t>(n)] = 0;
    s_.filter.reset_mode();
    update_irq();
}

bool Zt540::dma_read(uint32_t phys, void* dst, std::size_t n) {
    if (header_.bus_master() && bus_.dma_read(phys, dst, n)) return true;
    bus_error();
    return false;
}

bool Zt540::dma_write(uint32_t phys, const void* src, std::size_t n) {
    if (header_.bus_master() && bus_.dma_write(phys, src, n)) return true;
    bus_error();
    return false;
}

// A bus-master access that nothing answered: both processes halt until the next
// software reset.
void Zt540::bus_error() {
    if (s_.tx.completion_event) bus_.cancel(s_.tx.completion_event);
    if (s_.tx.auto_poll_event) bus_.cancel(s_.tx.auto_poll_event);
    s_.tx.completion_event = s_.tx.auto_poll_event = 0;
    s_.tx.busy = false;
    s_.tx.open = false;
    s_.tx.run = Run::stopped;
    s_.rx.run = Run::stopped;
    s_.status.error_bits = ERROR_BITS_MASTER_ABORT;
    raise_status(ST_BUS_ERROR);
}

void Zt540::faults_changed() {
    tx_unstall();
    wire_release_late();
}

std::string Zt540::control(const std::vector<std::string>& words) {
    if (words.empty()) return "error: empty command";
    if (words[0] == "status" && words.size() == 1)
        return "ok " + cable_.describe() + " link " + (s_.link.mode ? mode_name(*s_.link.mode) : "none") +
               cable_.wire_counts();
    if (words[0] == "cable" || words[0] == "partner") {
        bool changed = false;
        std::string answer = cable_.command(words, changed);
        if (changed) link_restart();
        return answer;
    }
    if (words[0] == "fault" || words[0] == "faults") {
        std::string answer = faults_.command(words);
        faults_changed();
        return answer;
    }
    if (words[0] == "power" && words.size() == 1) return power_description();
    return "error: unknown command " + words[0];
}

}  // namespace sim
