// The family's network controller: configuration header, CSR0..CSR31 at the I/O base,
// 8 bytes apart, descriptor DMA, the address filter, the serial EEPROM behind CSR9,
// the link through the card's socket.
//
// The member functions live in one file per job:
//   zt540.cpp         construction, I/O decoding, reset, control commands
//   zt540_csr.cpp     the register file: csr_read / csr_write
//   zt540_status.cpp  CSR5 and CSR7: status bits, summaries, the interrupt line
//   zt540_tx.cpp      the transmit process
//   zt540_rx.cpp      the receive process
//   zt540_timer.cpp   the general-purpose timer (CSR11)
//   zt540_link.cpp    media selection and the link (CSR6, CSR12, CSR14, CSR20)
//   zt540_srom.cpp    CSR9 and the EEPROM contents kept in a file
//   zt540_wire.cpp    frames onto the udp cable and back, the capture, cable and
//                     transceiver faults
//   zt540_power.cpp   PCI power states, wake events, the wake-up frame filter
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "machines/sim/card/cable.h"
#include "machines/sim/card/capture.h"
#include "machines/sim/card/card_config.h"
#include "machines/sim/card/faults.h"
#include "machines/sim/card/pci_header.h"
#include "machines/sim/card/serial_eeprom.h"
#include "machines/sim/card/sim_bus.h"
#include "machines/sim/card/zt540_state.h"

namespace sim {

class Zt540 : public PciFunction {
public:
    Zt540(const CardConfig& config, SimBus& bus, uint16_t io_base, uint32_t mem_base);

    uint32_t config_read(uint8_t offset) override { return header_.read(offset); }
    void config_write(uint8_t offset, uint32_t value, uint32_t byte_mask) override {
        header_.write(offset, value, byte_mask);
    }
    bool decodes_io(uint16_t port, uint16_t& offset) override;
    uint32_t io_read(uint16_t offset, int width) override;
    void io_write(uint16_t offset, uint32_t value, int width) override;
    // "cable none|loopback|idle", "cable udp LOCAL REMOTE", "partner auto|100fd|100hd|10fd|10hd", "status",
    // "power", "fault NAME on|off", "faults".
    std::string control(const std::vector<std::string>& words) override;
    SetupProblem setup_problem() const override { return setup_problem_; }
    void poll_input() override { cable_.poll(); }
    bool has_input_to_poll() const override { return cable_.pollable(); }
    bool decodes_mem(uint32_t address, uint32_t& offset) override;
    uint32_t mem_read(uint32_t offset, int width) override;
    void mem_write(uint32_t offset, uint32_t value, int width) override;

private:
    void reset();
    void faults_changed();  // a fault switched off ends what it was holding up
    bool dma_read(uint32_t phys, void* dst, std::size_t n);
    bool dma_write(uint32_t phys, const void* src, std::size_t n);
    void bus_error();

    // Register file.
    uint32_t csr_read(int n);
    void csr_write(int n, uint32_t value);
    void write_bus_mode(uint32_t old, uint32_t value);
    void write_op_mode(uint32_t old, uint32_t value);
    uint32_t op_mode_value() const;

    // Status and interrupt. These run inside the program's interrupt handler: no
    // allocation on their path.
    void raise_status(uint32_t bits);
    void ack_status(uint32_t bits);
    uint32_t status_value() const;
    void update_irq();

    // Transmit process.
    void tx_start();
    void tx_stop();
    void tx_poll_demand();
    void tx_run(bool demanded);
    void tx_suspend(bool report);
    void tx_begin_frame();
    void tx_transmit(uint32_t last_control, uint64_t looked_ns);
    void tx_take_setup_frame(uint32_t address, uint32_t control, uint32_t buffer);
    void tx_complete();
    void tx_schedule_auto_poll();
    void tx_halt();
    void tx_unstall();
    uint32_t tx_next(uint32_t address, uint32_t control, uint32_t des3) const;
    uint32_t tx_state_code() const;
    uint64_t wire_time_ns(std::size_t bytes) const;

    // Receive process.
    void rx_start();
    void rx_stop();
    void rx_poll_demand();
    bool rx_descriptor_owned(uint32_t address);
    // The receiver checks every frame's check sequence, as a real one does: it cannot
    // know whether the sender made it over these very bytes.
    void rx_frame(const uint8_t* frame, std::size_t length, uint32_t data_type);
    uint32_t rx_next(uint32_t address, uint32_t control, uint32_t des3) const;
    uint32_t rx_state_code() const;
    bool rx_address_accepted(const uint8_t* destination) const;
    std::size_t rx_unpadded_bytes(std::size_t length, uint32_t data_type) const;

    // General-purpose timer.
    void timer_write(uint32_t value);
    uint32_t timer_read() const;
    void timer_expired();
    void timer_cancel();
    uint64_t timer_unit_ns() const;

    // Link and media.
    LinkOffer media_selection() const;
    void link_follow_selection();
    void link_restart();
    void link_came_up();
    uint32_t link_fail_bits() const;
    uint32_t link_code() const;
    int wire_mbps() const;

    // Serial ROM.
    void srom_write(uint32_t value);
    uint32_t srom_read();
    void srom_load();
    void srom_save();
    std::string card_name() const;  // "zntest: card BB:DD.F", for messages

    // Power management and wake-up.
    bool low_power() const;
    bool wake_filter_in_io() const;
    uint32_t wake_register(int n) const;
    std::array<uint8_t, 6> magic_id() const;
    bool is_magic_packet(const uint8_t* frame, std::size_t n) const;
    bool matches_wakeup_pattern(const uint8_t* frame, std::size_t n) const;
    void wake_check(const uint8_t* frame, std::size_t length);
    std::string power_description() const;

    // The cable, the capture and the transceiver's faults.
    void wire_setup();
    void capture_frame(const uint8_t* frame, std::size_t length);  // without the check sequence
    void wire_send(const std::vector<uint8_t>& frame);
    void wire_receive(const std::vector<uint8_t>& datagram);
    void wire_take(const std::vector<uint8_t>& datagram);
    void wire_release_late();
    uint32_t tx_fault_status() const;  // TDES0 bits the faults add
    void tx_fault_data(std::vector<uint8_t>& frame) const;  // before the check sequence is made
    // What the faults leave of a finished frame on the wire, in place; false when
    // nothing of it leaves the card.
    bool tx_fault_wire(std::vector<uint8_t>& frame) const;
    uint32_t rx_fault_status() const;  // RDES0 bits the faults add

    CardConfig config_;
    Generation gen_;
    SimBus& bus_;
    PciHeader header_;
    Zt540State s_;
    SerialEeprom eeprom_;
    Cable cable_;
    Faults faults_;
    bool eeprom_save_failed_ = false;
    bool eeprom_file_held_ = false;  // unusable at start: never replaced by this run
    bool eeprom_held_told_ = false;
    struct WireState {
        unsigned arrivals = 0;                 // frames from the cable, for the loss fault
        std::deque<std::vector<uint8_t>> late; // frames the cable holds back
        std::deque<uint64_t> late_events;      // the events that let them arrive
        std::vector<uint8_t> frame;            // the frame being taken in
    } wire_;
    SetupProblem setup_problem_;  // a udp cable or a capture that could not be had at start
    std::unique_ptr<Capture> capture_;
    std::array<uint32_t, 7> wake_window_{};  // the 532 class's wake-up filter at BAR1
};

}  // namespace sim
