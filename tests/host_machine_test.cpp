// The host machine's own logic, on a card of a simulated PC standing in for one the
// kernel handed over, beside devices of the PC that must never be written: discovery,
// the moment the card is taken, port routing, refused writes, a card a driver holds,
// the interrupt path with its unmask, the DMA pool and the teardown.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machines/host/host_machine.h"
#include "machines/host/sim_function.h"
#include "machines/host/trace.h"
#include "machines/sim/sim_pc.h"
#include "maker_vendor.h"

namespace {

// Configuration mechanism #1 of the PC: a dword written to CONFIG_ADDRESS selects device and
// register, and CONFIG_DATA then reads or writes it.
constexpr uint16_t CONFIG_ADDRESS = 0x0CF8, CONFIG_DATA = 0x0CFC;
// Byte offsets into the card's BAR; the registers stand 8 bytes apart, so CSR11 is at 11 * 8 =
// 0x58.
constexpr uint32_t CSR0 = 0x00, CSR3 = 0x18, CSR5 = 0x28, CSR6 = 0x30, CSR7 = 0x38, CSR11 = 0x58;
// What a read gives where nothing answers. Written to CSR5 it acknowledges every status bit at
// once.
constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;

// Bus 0 and function 0 only, with the enable bit set: device 0x1F, offset 4 gives 0x80000000 |
// 0xF800 | 4 = 0x8000F804.
uint32_t config_address(int device, int offset) {
    return 0x80000000u | static_cast<uint32_t>(device) << 11 | static_cast<uint32_t>(offset);
}

// A device of the PC itself: its configuration space as the kernel's file shows it.
host::Slot plain_slot(int device, const std::string& name, const std::string& driver, uint32_t id,
                      uint32_t class_code, int* opens) {
    host::Slot s;
    s.device = static_cast<uint8_t>(device);
    s.name = name;
    s.driver = driver;
    // Shared with the closure below, so the bytes outlive this function for as long as the slot or
    // a copy of it exists.
    auto bytes = std::make_shared<std::vector<uint8_t>>(256, 0);
    // Little-endian, as configuration space is: 0x28228086 puts 0x8086, the vendor, at offset 0
    // and 0x2822, the device, at offset 2.
    for (int i = 0; i < 4; ++i) (*bytes)[i] = static_cast<uint8_t>(id >> (8 * i));
    // The class code takes offsets 9 to 11. The revision at offset 8 stays 0, so the dword at 8
    // shifted right by 8 gives the class code back.
    for (int i = 0; i < 3; ++i) (*bytes)[9 + i] = static_cast<uint8_t>(class_code >> (8 * i));
    s.read_config = [bytes](uint16_t offset, int width) {
        uint32_t v = 0;
        // Built from the highest byte down, which puts the byte at offset lowest. The index is not
        // checked: offset + width must stay within 256.
        for (int i = width - 1; i >= 0; --i) v = v << 8 | (*bytes)[offset + i];
        return v;
    };
    // Opening such a device always fails, but it is counted first: a count still at 0 proves that
    // the machine refused the device without even trying to open it.
    s.open = [opens](std::string& error) -> std::unique_ptr<host::PciFunction> {
        ++*opens;
        error = "opened";
        return nullptr;
    };
    return s;
}

class HostMachineTest : public testing::Test {
protected:
    void SetUp() override {
        sim::CardConfig card;
        card.device = 3;
        card.irq = 11;
        build(card);
    }
    // The PC with this card at 00:03.0 beside its own devices.
    void build(const sim::CardConfig& card) {
        // A test that needs another card calls build again after SetUp, before it claims anything,
        // so the first trace file, machine and PC are replaced here.
        if (trace_file != nullptr) fclose(trace_file);
        machine.reset();
        sim::MachineConfig config;
        config.cards.push_back(card);
        pc = std::make_shared<sim::SimPc>(config);
        // Simulated time moves only when a test calls advance_clock, so a timer interrupt comes at
        // a known step of the test.
        pc->use_manual_clock();
        trace_file = tmpfile();
        ASSERT_NE(trace_file, nullptr);
        // The machine and the traced card function write to this one descriptor, so their lines
        // stand in the order in which things happened across both.
        int fd = fileno(trace_file);
        machine = std::make_unique<host::HostMachine>();
        machine->set_trace(fd);
        host::Slot s;
        s.device = 3;
        s.name = "0000:00:03.0";
        auto p = pc;
        // Peeks at the simulated card without opening it, so discovery leaves card_opens at 0 and
        // the trace empty.
        s.read_config = [p](uint16_t offset, int width) {
            return host::SimFunction::peek_config(*p, 0, 3, 0, offset, width);
        };
        s.open = [p, fd, this](std::string&) {
            ++card_opens;
            return host::traced(std::make_unique<host::SimFunction>(p, 0, 0, 3, 0, "0000:00:03.0", false), fd);
        };
        machine->add_slot(s);
        // Two devices refused for different reasons: the disk controller has a class other than
        // network, and the second is a network controller (class 0x020000) that a driver holds.
        machine->add_slot(plain_slot(0x1F, "0000:00:1f.0", "ahci", 0x28228086, 0x010601, &disk_opens));
        machine->add_slot(plain_slot(5, "0000:00:05.0", "e1000e", 0x100E8086, 0x020000, &held_opens));
        // The end of a run is recorded instead of ending the test process, so a test can go on and
        // check what still works afterwards.
        machine->end_run = [this](int status, const std::string& message) { ends.push_back({status, message}); };
        machine->on_interrupt_request = [this] { ++requests; };
        // The sink is not a member of the machine and captures this fixture, so TearDown has to
        // take it away before the fixture is gone.
        set_machine_message_sink([this](const std::string& m) { messages.push_back(m); });
    }
    void TearDown() override {
        set_machine_message_sink(nullptr);
        // Destroyed before the trace file is closed, because the machine still holds the file's
        // descriptor.
        machine.reset();
        if (trace_file != nullptr) fclose(trace_file);
    }

    uint32_t config_read(int device, int offset) {
        // The address stays latched after the read, so a later write to CONFIG_DATA goes to the
        // register selected last.
        machine->port_write(CONFIG_ADDRESS, config_address(device, offset), 4);
        return machine->port_read(CONFIG_DATA, 4);
    }
    // As the program does on choosing a card: its header, register by register.
    void choose(int device) {
        // Registers 0x00 to 0x4C. Nothing tells the machine of the choice outright: these reads
        // are all it sees, and the next DMA allocation acts on this device.
        for (int offset = 0; offset < 0x50; offset += 4) config_read(device, offset);
    }
    // Chooses the card and takes its first DMA block, which hands it over.
    void claim() {
        // The assertions here end only this function, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        choose(3);
        first_block = machine->dma_alloc(196);
        ASSERT_NE(first_block, nullptr);
        // The low two bits of an I/O BAR are flags, not address.
        io = static_cast<uint16_t>(config_read(3, 0x10) & ~3u);
        ASSERT_NE(io, 0);
    }
    // Read from the simulated PC, past the machine: it works after a teardown too and leaves the
    // latched configuration address alone.
    uint32_t card_command() { return host::SimFunction::peek_config(*pc, 0, 3, 0, 0x04, 2); }
    std::vector<std::string> trace() {
        fflush(trace_file);
        std::vector<std::string> lines;
        int fd = fileno(trace_file);
        std::string text;
        char buf[4096];
        // pread takes its own position and does not move the one shared through the descriptor, so
        // reading in mid-test does not make later trace lines overwrite earlier ones.
        for (off_t at = 0;;) {
            ssize_t n = pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The form numbers have in the trace: lower case, no prefix, no leading zeros, so 0x2002
    // becomes "2002".
    static std::string hex(uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", v);
        return buf;
    }
    // Matches whole lines, not prefixes. With from set to the trace's length before a step, only
    // lines written since then count; the index returned is still that of the whole trace.
    static long index_of(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i] == line) return static_cast<long>(i);
        return -1;
    }

    struct End {
        int status;
        std::string message;
    };
    std::shared_ptr<sim::SimPc> pc;
    std::unique_ptr<host::HostMachine> machine;
    FILE* trace_file = nullptr;
    int card_opens = 0, disk_opens = 0, held_opens = 0, requests = 0;
    std::vector<End> ends;
    std::vector<std::string> messages;
    void* first_block = nullptr;
    uint16_t io = 0;
};

TEST_F(HostMachineTest, DiscoveryReadsTheKernelsViewAndTouchesNothing) {
    EXPECT_EQ(config_read(3, 0x00), static_cast<uint32_t>(0x5402u << 16 | MAKER_VENDOR_ID));
    // The top byte of the dword at 0x08 is the base class; 2 is a network controller.
    EXPECT_EQ(config_read(3, 0x08) >> 24, 0x02u);
    EXPECT_EQ(config_read(0x1F, 0x00), 0x28228086u);
    EXPECT_EQ(config_read(0x1F, 0x08) >> 8, 0x010601u);
    EXPECT_EQ(config_read(5, 0x00), 0x100E8086u);
    EXPECT_EQ(config_read(9, 0x00), ALL_ONES) << "an absent device";
    machine->port_write(CONFIG_ADDRESS, 0x00001800u, 4);  // the enable bit clear
    EXPECT_EQ(machine->port_read(CONFIG_DATA, 4), ALL_ONES);
    // Byte and word reads of the data port take their lanes.
    machine->port_write(CONFIG_ADDRESS, config_address(0x1F, 0), 4);
    // The dword is 0x28228086: its upper word is 0x2822 and its byte 1 is 0x80.
    EXPECT_EQ(machine->port_read(CONFIG_DATA + 2, 2), 0x2822u);
    EXPECT_EQ(machine->port_read(CONFIG_DATA + 1, 1), 0x80u);
    EXPECT_FALSE(machine->claimed());
    EXPECT_EQ(card_opens + disk_opens + held_opens, 0);
    EXPECT_TRUE(trace().empty());
    EXPECT_TRUE(ends.empty());
}

TEST_F(HostMachineTest, TheChosenCardIsTakenAtItsFirstDmaBlockWithBusMasteringSet) {
    EXPECT_EQ(card_command() & 4u, 4u) << "the simulated BIOS left bus mastering on";
    ASSERT_NO_FATAL_FAILURE(claim());
    EXPECT_TRUE(machine->claimed());
    EXPECT_EQ(machine->claimed_name(), "0000:00:03.0");
    EXPECT_EQ(card_opens, 1);
    // Bits 0, 1 and 2 of the command register: I/O decoding, memory decoding and bus mastering.
    EXPECT_EQ(card_command() & 7u, 7u) << "decoding and bus mastering on";
    std::vector<std::string> lines = trace();
    ASSERT_GE(lines.size(), 2u);
    // rfind with position 0 is a test for a prefix. The pool is mapped before the command register
    // is written, so memory for the card's DMA exists by the time the machine turns bus mastering
    // on.
    EXPECT_EQ(lines[0].rfind("map-pool ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("config-write 4 ", 0), 0u) << lines[1];
    // Discovery goes on being answered; the card's own space now through the function.
    EXPECT_EQ(config_read(0x1F, 0x00), 0x28228086u);
    EXPECT_EQ(config_read(3, 0x04) & 7u, 7u);
}

TEST_F(HostMachineTest, OnlyTheCardsIoBarIsReachable) {
    ASSERT_NO_FATAL_FAILURE(claim());
    // The two patterns are complements in bits 2 to 31, so each of those bits is seen both set and
    // clear; bits 0 and 1 are clear in both.
    for (uint32_t pattern : {0x55AA55A8u, 0xAA55AA54u}) {
        machine->port_write(static_cast<uint16_t>(io + CSR3), pattern, 4);
        EXPECT_EQ(machine->port_read(static_cast<uint16_t>(io + CSR3), 4), pattern);
    }
    std::size_t before = trace().size();
    // The edges first: just past the BAR, a dword that starts inside at 0xFE but ends at 0x102,
    // and just below it. The others are well-known ports of the PC itself.
    struct Case {
        uint16_t port;
        int width;
    } outside[] = {{static_cast<uint16_t>(io + 0x100), 4}, {static_cast<uint16_t>(io + 0xFE), 4},
                   {static_cast<uint16_t>(io - 4), 4},     {0x3F8, 1},
                   {0x80, 1},                                {0x1F0, 2}};
    for (const Case& c : outside) {
        EXPECT_EQ(machine->port_read(c.port, c.width), c.width == 4 ? ALL_ONES : c.width == 2 ? 0xFFFFu : 0xFFu)
            << std::hex << c.port;
        machine->port_write(c.port, 0, c.width);
    }
    EXPECT_EQ(trace().size(), before) << "no write outside the BAR reached the card";
    // A narrow access inside the BAR reaches its byte lanes.
    machine->port_write(static_cast<uint16_t>(io + CSR3), 0x12345678u, 4);
    // Offset 2 holds the upper half of the little-endian dword.
    EXPECT_EQ(machine->port_read(static_cast<uint16_t>(io + CSR3 + 2), 2), 0x1234u);
}

TEST_F(HostMachineTest, TheMemoryBarIsReachedForTheWakeUpWindow) {
    sim::CardConfig c532;
    c532.device = 3;
    c532.vendor = 0x10C9;
    c532.device_id = 0x0532;
    ASSERT_NO_FATAL_FAILURE(build(c532));
    ASSERT_NO_FATAL_FAILURE(claim());
    // The low four bits of a memory BAR are flags.
    uint32_t base = config_read(3, 0x14) & ~0xFu;
    ASSERT_NE(base, 0u);
    // 8 * 25 = 0xC8, the offset that the trace line below shows for BAR 1.
    machine->mem_write(base + 8 * 25, 0x12345678u, 4);
    EXPECT_EQ(machine->mem_read(base + 8 * 25, 4), 0x12345678u);
    EXPECT_EQ(trace().back(), "bar-write 1 c8 12345678 4");
    std::size_t before = trace().size();
    // Just below the BAR, past its end, and two well-known addresses of the PC: the local APIC and
    // the text screen.
    for (uint32_t outside : {base - 4, base + 0x1000, 0xFEE00000u, 0x000B8000u}) {
        EXPECT_EQ(machine->mem_read(outside, 4), ALL_ONES) << std::hex << outside;
        machine->mem_write(outside, 0, 4);
    }
    EXPECT_EQ(trace().size(), before);
}

TEST_F(HostMachineTest, WritesToOtherDevicesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(claim());
    std::size_t before = trace().size();
    // Mechanism #1 and the BIOS service, to the disk controller and to the held card.
    machine->port_write(CONFIG_ADDRESS, config_address(0x1F, 0x04), 4);
    // Written twice on purpose: the repeat must be refused too, yet add no second message.
    machine->port_write(CONFIG_DATA, 0, 2);
    machine->port_write(CONFIG_DATA, 0, 2);
    // The second argument packs the device above three function bits: 0x1F << 3 is 0xF8, function
    // 0. The results are PCI BIOS codes: 0x88 write failed, 0x86 no such device, 0x87 bad
    // register.
    EXPECT_EQ(machine->pci_bios_write_word(0, 0x1F << 3, 0x04, 0), 0x88);
    EXPECT_EQ(machine->pci_bios_write_word(0, 5 << 3, 0x04, 0), 0x88);
    EXPECT_EQ(machine->pci_bios_write_word(0, 9 << 3, 0x04, 0), 0x86) << "no device there";
    EXPECT_EQ(machine->pci_bios_write_word(0, 3 << 3, 0x05, 0), 0x87) << "an odd register";
    // The card's own BARs are the kernel's to place.
    uint32_t bar0 = config_read(3, 0x10);
    EXPECT_EQ(machine->pci_bios_write_word(0, 3 << 3, 0x10, 0xFFFF), 0x88);
    EXPECT_EQ(config_read(3, 0x10), bar0);
    EXPECT_EQ(trace().size(), before);
    EXPECT_EQ(disk_opens + held_opens, 0);
    EXPECT_EQ(config_read(0x1F, 0x04), 0u);
    // One message for each device and reason, however often it is tried.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[0].find("0000:00:1f.0"), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find("0000:00:05.0"), std::string::npos) << messages[1];
    EXPECT_NE(messages[2].find("address ranges"), std::string::npos) << messages[2];
    // The card's power management register is written.
    EXPECT_EQ(machine->pci_bios_write_word(0, 3 << 3, 0x48, 0x0000), 0x00);
    EXPECT_EQ(trace().back(), "config-write 48 0 2");
    EXPECT_TRUE(ends.empty());
}

TEST_F(HostMachineTest, ACardHeldByADriverEndsTheRunUntouched) {
    choose(5);
    // The first allocation would take the chosen card; since a driver holds it, the run ends
    // instead and the caller gets null.
    EXPECT_EQ(machine->dma_alloc(196), nullptr);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 2);
    const std::string& m = ends[0].message;
    // The message has to name the device, its identity and its driver, and give the commands that
    // free it for this program.
    for (const char* part : {"0000:00:05.0", "8086:100E", "e1000e", "nothing was done", "modprobe vfio-pci",
                             "/sys/bus/pci/devices/0000:00:05.0/driver/unbind", "driver_override",
                             "/sys/bus/pci/drivers_probe"})
        EXPECT_NE(m.find(part), std::string::npos) << part << " in\n" << m;
    EXPECT_EQ(held_opens, 0);
    EXPECT_FALSE(machine->claimed());
    // Nothing else is tried after the refusal.
    machine->port_write(0xE800, 1, 4);
    EXPECT_EQ(machine->port_read(0xE800, 4), ALL_ONES);
    EXPECT_EQ(machine->pci_bios_write_word(0, 5 << 3, 0x04, 0), 0x88);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(card_opens + disk_opens + held_opens, 0);
    EXPECT_TRUE(trace().empty());
}

TEST_F(HostMachineTest, OnlyANetworkControllerIsEverTaken) {
    // A configuration write is a first need too: to the disk controller it is refused.
    machine->port_write(CONFIG_ADDRESS, config_address(0x1F, 0x04), 4);
    machine->port_write(CONFIG_DATA, 0, 2);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].message.find("not a network controller"), std::string::npos) << ends[0].message;
    EXPECT_EQ(disk_opens, 0);
    EXPECT_EQ(config_read(0x1F, 0x00), 0x28228086u) << "discovery still answers";
}

TEST_F(HostMachineTest, IntxReachesTheControllersAndIsUnmaskedAfterTheEndOfInterrupt) {
    ASSERT_NO_FATAL_FAILURE(claim());
    // As the function test hooks line 11: the cascade and the slave's input 3 unmasked.
    machine->port_write(0x21, machine->port_read(0x21, 1) & ~0x04u, 1);
    machine->port_write(0xA1, machine->port_read(0xA1, 1) & ~0x08u, 1);
    // The order matters: reset first, since it would undo later settings, then old status cleared,
    // so that only the timer started last can raise the line.
    machine->port_write(static_cast<uint16_t>(io + CSR0), 1, 4);
    machine->port_write(static_cast<uint16_t>(io + CSR5), ALL_ONES, 4);
    machine->port_write(static_cast<uint16_t>(io + CSR7), 0x00008800u, 4);  // timer, normal summary
    machine->port_write(static_cast<uint16_t>(io + CSR11), 0x00000002u, 4);
    // -1 means that no request is pending: the timer is set but the clock has not moved.
    EXPECT_EQ(machine->interrupt_acknowledge(), -1);
    pc->advance_clock(1'000'000);
    // Moving the clock only makes the card assert its line; run_due lets the machine notice it and
    // pass it on to the controllers.
    machine->run_due();
    ASSERT_GE(requests, 1);
    // The slave's vectors start at 0x70, so its input 3 gives 0x73.
    EXPECT_EQ(machine->interrupt_acknowledge(), 0x73);
    // The handler: status acknowledged, then the end of interrupt, slave first.
    std::size_t before = trace().size();
    machine->port_write(static_cast<uint16_t>(io + CSR5), ALL_ONES, 4);
    EXPECT_EQ(index_of(trace(), "intx-unmask", before), -1) << "still masked until the end of interrupt";
    // The slave's end of interrupt alone brings the unmask: the trace is taken before the master
    // gets its own at port 0x20.
    machine->port_write(0xA0, 0x20, 1);
    std::vector<std::string> lines = trace();
    long unmask = index_of(lines, "intx-unmask", before);
    // Offset 0x28 of BAR 0 is CSR5. The acknowledgement has to come before the unmask, or the
    // line, still asserted, would interrupt again at once.
    long ack = index_of(lines, "bar-write 0 28 ffffffff 4", before);
    ASSERT_GE(unmask, 0);
    EXPECT_LT(ack, unmask);
    machine->port_write(0x20, 0x20, 1);
    EXPECT_EQ(machine->interrupt_acknowledge(), -1) << "the card no longer asserts its line";

    // Without the acknowledgement the line comes again right after the unmask.
    machine->port_write(static_cast<uint16_t>(io + CSR11), 0x00000002u, 4);
    pc->advance_clock(1'000'000);
    machine->run_due();
    EXPECT_EQ(machine->interrupt_acknowledge(), 0x73);
    // CSR5 was left alone this time, so the card still asserts its line when the unmask comes, and
    // the next run_due delivers the same interrupt again.
    machine->port_write(0xA0, 0x20, 1);
    machine->port_write(0x20, 0x20, 1);
    machine->run_due();
    EXPECT_EQ(machine->interrupt_acknowledge(), 0x73);
    machine->port_write(static_cast<uint16_t>(io + CSR5), ALL_ONES, 4);
    machine->port_write(0xA0, 0x20, 1);
    machine->port_write(0x20, 0x20, 1);
    machine->run_due();
    EXPECT_EQ(machine->interrupt_acknowledge(), -1);
}

TEST_F(HostMachineTest, AMaskedRequestEndsWhenTheCardLetsGo) {
    ASSERT_NO_FATAL_FAILURE(claim());
    // The line stays masked at the controllers: the request waits there.
    machine->port_write(static_cast<uint16_t>(io + CSR7), 0x00008800u, 4);
    machine->port_write(static_cast<uint16_t>(io + CSR11), 0x00000002u, 4);
    pc->advance_clock(1'000'000);
    machine->run_due();
    // The request register of the slave: bit 3 is set although the mask keeps the request from the
    // processor.
    EXPECT_EQ(machine->pic().read_port(0xA0) & 0x08u, 0x08u);
    // The card is acknowledged by polling; masking the line again lets the kernel look
    // again, and the request is gone.
    machine->port_write(static_cast<uint16_t>(io + CSR5), ALL_ONES, 4);
    machine->port_write(0xA1, 0xFF, 1);
    machine->run_due();
    EXPECT_EQ(machine->pic().read_port(0xA0) & 0x08u, 0u);
    machine->port_write(0x21, machine->port_read(0x21, 1) & ~0x04u, 1);
    // 0xF7 clears only bit 3 of the mask. With the path open again, a stale request would show up
    // here as 0x73.
    machine->port_write(0xA1, 0xF7, 1);
    EXPECT_EQ(machine->interrupt_acknowledge(), -1);
}

TEST_F(HostMachineTest, DmaBlocksComeFromThePoolAtTheCardsAddresses) {
    ASSERT_NO_FATAL_FAILURE(claim());
    host::DmaPool pool = machine->pool();
    ASSERT_EQ(pool.bytes, host::HostMachine::POOL_BYTES);
    // The pool lies above the first megabyte and ends at or below 4 GB, within reach of 32-bit
    // addresses. The sum is taken in 64 bits because a pool ending exactly at 4 GB would wrap to
    // 0.
    EXPECT_GE(pool.bus, 0x100000u);
    EXPECT_LE(static_cast<uint64_t>(pool.bus) + pool.bytes, 0x100000000ull);
    auto* a = static_cast<uint8_t*>(first_block);
    auto* b = static_cast<uint8_t*>(machine->dma_alloc(19204));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(machine->phys_addr(a), pool.bus + static_cast<uint32_t>(a - pool.base));
    // An address inside a block translates like its start, since the pool is contiguous on the
    // bus; 9600 is about the middle of this block.
    EXPECT_EQ(machine->phys_addr(b + 9600), machine->phys_addr(b) + 9600);
    int outside = 0;
    // 0 stands for memory that is not the pool's. The end address counts as outside, so the range
    // is half-open.
    EXPECT_EQ(machine->phys_addr(&outside), 0u);
    EXPECT_EQ(machine->phys_addr(pool.base + pool.bytes), 0u) << "one past the pool";
    EXPECT_EQ(machine->dma_alloc(host::HostMachine::POOL_BYTES), nullptr) << "more than is left";
    // The pool is memory the card reaches, at the same addresses.
    EXPECT_EQ(pc->phys_addr(b), machine->phys_addr(b));
    machine->dma_free(b);
    machine->dma_free(a);
    machine->dma_free(&outside);  // not a block of the pool: ignored
    EXPECT_EQ(machine->dma_bytes_in_use(), 0u);
    // The whole pool in one block is possible only if both freed blocks have merged with the rest
    // and no bookkeeping takes space in the pool.
    void* all = machine->dma_alloc(host::HostMachine::POOL_BYTES);
    EXPECT_EQ(all, pool.base) << "freed blocks join again";
}

TEST_F(HostMachineTest, TheTeardownStopsTheControllerBeforeThePoolGoes) {
    ASSERT_NO_FATAL_FAILURE(claim());
    machine->port_write(static_cast<uint16_t>(io + CSR6), 0x00002002u, 4);  // both processes started
    machine->port_write(static_cast<uint16_t>(io + CSR7), 0x0001FFFFu, 4);
    // Read back because the register may hold more than was written; the teardown must clear the
    // two start bits and keep the others.
    uint32_t mode = machine->port_read(static_cast<uint16_t>(io + CSR6), 4);
    std::size_t before = trace().size();
    machine->stop();
    std::vector<std::string> lines = trace();
    std::vector<std::string> tail(lines.begin() + static_cast<long>(before), lines.end());
    // Both processes stopped, interrupts off, software reset, then bus mastering off. The command
    // value is read after the stop, so it is what the write left behind.
    std::vector<std::string> expected = {
        "teardown",
        "bar-write 0 30 " + hex(mode & ~0x2002u) + " 4",
        "bar-write 0 38 0 4",
        "bar-write 0 0 1 4",
        "config-write 4 " + hex(card_command() & 0xFFFFu) + " 2",
        "reset-not-offered",
    };
    // One line more than expected, for the unmapping of the pool. It has to be last: a card still
    // able to master the bus could otherwise reach memory that is no longer mapped for it.
    ASSERT_GE(tail.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tail[i], expected[i]) << i;
    EXPECT_EQ(tail.back().rfind("unmap-pool ", 0), 0u) << "the pool goes last";
    EXPECT_EQ(card_command() & 4u, 0u) << "bus mastering off";
    // Nothing reaches the card after its teardown.
    EXPECT_EQ(machine->port_read(static_cast<uint16_t>(io + CSR6), 4), ALL_ONES);
    EXPECT_EQ(machine->dma_alloc(16), nullptr);
    // The fixture destroys the machine after this, so stopping more than once has to be harmless.
    machine->stop();
    EXPECT_EQ(trace().size(), lines.size()) << "a second stop does nothing";
}

TEST_F(HostMachineTest, ACardLeftInALowPowerStateIsBroughtBackFirst) {
    ASSERT_NO_FATAL_FAILURE(claim());
    // The low two bits of the register at 0x48 are the power state.
    ASSERT_EQ(machine->pci_bios_write_word(0, 3 << 3, 0x48, 0x0003), 0x00);  // D3
    uint32_t pmcsr = config_read(3, 0x48) & 0xFFFFu;
    ASSERT_EQ(pmcsr & 3u, 3u);
    std::size_t before = trace().size();
    machine->stop();
    std::vector<std::string> lines = trace();
    ASSERT_GT(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "teardown");
    // The mask clears the power state, which means D0, and bit 15, which is cleared by writing a 1
    // and so is left as it is. This comes before the BAR writes because a card in D3 does not
    // answer them.
    EXPECT_EQ(lines[before + 1], "config-write 48 " + hex(pmcsr & ~0x8003u) + " 2");
    EXPECT_EQ(lines[before + 2].rfind("bar-write 0 30 ", 0), 0u);
}

TEST_F(HostMachineTest, TheCrashPathStopsTheControllerAndLeavesTheRestToTheKernel) {
    ASSERT_NO_FATAL_FAILURE(claim());
    machine->port_write(static_cast<uint16_t>(io + CSR6), 0x00002002u, 4);
    std::size_t before = trace().size();
    machine->emergency_stop();
    std::vector<std::string> lines = trace();
    ASSERT_GT(lines.size(), before + 4);
    // The same controller writes as in the teardown, in the same order, but without giving the
    // pool back.
    EXPECT_EQ(lines[before], "emergency-stop");
    EXPECT_EQ(lines[before + 1].rfind("bar-write 0 30 ", 0), 0u);
    EXPECT_EQ(lines[before + 2], "bar-write 0 38 0 4");
    EXPECT_EQ(lines[before + 3], "bar-write 0 0 1 4");
    EXPECT_EQ(lines[before + 4].rfind("config-write 4 ", 0), 0u);
    // 40000 is the size of the pool in hexadecimal.
    EXPECT_EQ(index_of(lines, "unmap-pool " + hex(machine->pool().bus) + " 40000"), -1);
    machine->emergency_stop();
    EXPECT_EQ(trace().size(), lines.size()) << "once only";
    // A teardown after it stops nothing twice, and still gives the pool back.
    machine->stop();
    std::vector<std::string> after = trace();
    ASSERT_GE(after.size(), lines.size() + 2);
    EXPECT_EQ(after[lines.size()], "teardown");
    EXPECT_EQ(after.back().rfind("unmap-pool ", 0), 0u);
    // The crash path has already stopped the controller, so from here on the teardown must not
    // write to its registers.
    for (std::size_t i = lines.size(); i < after.size(); ++i) EXPECT_NE(after[i].rfind("bar-write", 0), 0u) << after[i];
}

// The crash path comes from a signal handler, on a thread that may hold what the holder
// of the simulated PC's lock is waiting for: it tries that lock for a bounded time and
// writes nothing when it cannot be had.
TEST_F(HostMachineTest, TheCrashPathGivesUpOnABusThatIsNeverLetGo) {
    ASSERT_NO_FATAL_FAILURE(claim());
    // The first promise tells this thread that the lock is taken, the second tells the holder to
    // let it go, so the emergency stop runs entirely while the bus is held.
    std::promise<void> held, go;
    std::thread holder([&] {
        ASSERT_TRUE(pc->try_hold_bus(0));
        held.set_value();
        go.get_future().wait();
        pc->release_bus();
    });
    held.get_future().wait();
    // Reading the trace touches only the file, not the simulated PC, so it cannot block on the
    // held bus.
    std::size_t before = trace().size();
    machine->emergency_stop();
    go.set_value();
    holder.join();
    std::vector<std::string> lines = trace();
    // Exactly two lines: the attempt and its refusal, with no register write between or after
    // them.
    ASSERT_EQ(lines.size(), before + 2) << lines.back();
    EXPECT_EQ(lines[before], "emergency-stop");
    EXPECT_EQ(lines[before + 1], "crash-access-refused");
    // Once the bus is free again the teardown still stops the controller.
    machine->stop();
    // The whole trace may be searched, because the crash path wrote no registers: a CSR7 line can
    // come only from this stop.
    EXPECT_NE(index_of(trace(), "bar-write 0 38 0 4"), -1);
}

}  // namespace
