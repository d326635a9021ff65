// The udp cable: frames as datagrams point to point and on a multicast wire, the wire
// time spent once by the sender, the link and the far end's offer, unplugging and
// plugging at run time, arbitrary datagrams, the cable faults and the machine file keys.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "card_names.h"
#include "machines/sim/card/cable.h"
#include "machine_text.h"
#include "sim_card_bench.h"
#include "temp_dir.h"
#include "udp_peer.h"

using namespace simcard;

namespace {

const Address BROADCAST{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Both ends are passed on as written, so a caller can give an address with a port or, for a
// multicast wire, a bare local address. Everything else keeps the configuration's defaults.
sim::CardConfig udp_card(const std::string& local, const std::string& remote) {
    sim::CardConfig c;
    c.cable = sim::CableKind::udp;
    c.udp_local = local;
    c.udp_remote = remote;
    return c;
}

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Lets the posted arrivals and due events run until receive descriptor i holds a
// frame, for up to five seconds of host time.
bool wait_frame(CardBench& b, int i) {
    // Two clocks have to move here. The sleep gives the host's sockets time to deliver a datagram,
    // and run_us lets the card act on it. A full wait costs at least five seconds of host time but
    // advances the card by at most 5000 x 10 us = 50 ms.
    for (int n = 0; n < 5000; ++n) {
        b.run_us(10);
        if (!(b.rx[i]->des0 & OWN)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Gives arrivals a generous moment, for checks that nothing came.
void settle(CardBench& b) {
    // 100 rounds give the sockets at least 100 ms of host time while the card advances just 1 ms.
    // A check that nothing came means little without such a wait, because a datagram could still
    // be on its way.
    for (int n = 0; n < 100; ++n) {
        b.run_us(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The two lengths differ when the capture cut a frame at the snap length: a 1600-byte frame under
// a limit of 1514 has kept 1514 and length 1600.
struct Record {
    uint32_t kept = 0, length = 0;  // bytes in the file, bytes of the frame
    std::vector<uint8_t> bytes;
};

// A pcap file read by hand: its snap length and its records. Records are flushed one by
// one, so the file can be read while the card runs.
std::vector<Record> read_capture(const std::string& path, uint32_t* snap_length) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads a little-endian word. It does no bounds check of its own: the callers' tests against
    // 24 and at + 16 keep at + 3 inside the file.
    auto word = [&](std::size_t at) {
        return static_cast<uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
    };
    std::vector<Record> out;
    // Without a complete 24-byte file header there is nothing to read, and *snap_length stays as
    // the caller set it. The callers therefore start it at 0.
    if (file.size() < 24) return out;
    *snap_length = word(16);
    for (std::size_t at = 24; at + 16 <= file.size();) {
        // A record header is 16 bytes: the time stamp fills the first eight, then come the kept
        // length at 8 and the original length at 12.
        Record r{word(at + 8), word(at + 12), {}};
        at += 16;
        // A record whose bytes are not all in the file ends the reading and is not returned, so
        // the assign below never runs past the end.
        if (at + r.kept > file.size()) break;
        r.bytes.assign(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + r.kept));
        at += r.kept;
        out.push_back(r);
    }
    return out;
}

// Gives a frame as the receiver stores it, with the check sequence appended low byte first:
// 0x11223344 becomes 44 33 22 11. The frame is taken by value, so the caller's copy stays as it
// was sent.
std::vector<uint8_t> with_fcs(std::vector<uint8_t> f) {
    uint32_t fcs = reference_fcs(f.data(), f.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    return f;
}

}  // namespace

// The frame is followed from the sender's descriptor to the far card's buffer. The two benches
// have separate clocks: a is advanced until its frame is out, then wait_frame advances b.
TEST(SimCardUdp, AFrameCrossesToTheFarCardAsOneDatagramWithoutItsCheckSequence) {
    uint16_t pa = free_udp_port(), pb = free_udp_port();
    CardBench a(udp_card(loopback(pa), loopback(pb)));
    CardBench b(udp_card(loopback(pb), loopback(pa)));
    EXPECT_EQ(a.pc.control("status"),
              "ok cable udp " + loopback(pa) + " " + loopback(pb) + " partner auto link 100fd dropped 0 refused 0");
    a.bring_up();
    b.bring_up();
    std::vector<uint8_t> frame = test_frame(b.station, a.station, 1514);
    a.send(frame);
    // The wire time counts more than the data: 1514 bytes, 4 of check sequence, 8 of preamble and
    // 12 of gap make 1538 bytes, or 12304 bits, which is 123.04 us at 100 Mb/s. The descriptor
    // must still be owned at 123 us and be done at 124 us.
    a.run_us(123);
    EXPECT_EQ(a.tx[0]->des0 & OWN, OWN) << "1514 bytes take 123.04 us at 100 Mb/s";
    a.run_us(1);
    EXPECT_EQ(a.tx[0]->des0, 0u) << "sent, no error";
    ASSERT_TRUE(wait_frame(b, 0));
    // The upper half holds the ownership bit as well as the length, so equality with 1514 + 4 also
    // shows that the card has handed the descriptor back with no other bit set there.
    EXPECT_EQ(b.rx[0]->des0 >> 16, 1518u);
    EXPECT_EQ(b.rx[0]->des0 & 0xB000, 0u) << "no error, data type wire";
    EXPECT_EQ(b.received(0), with_fcs(frame));
    EXPECT_EQ(a.rx[0]->des0, OWN) << "a card does not hear its own frame point to point";
}

TEST(SimCardUdp, AVirtualMachineBackEndSeesPlainFramesAndIsHeard) {
    UdpPeer vm;
    uint16_t pa = free_udp_port();
    CardBench a(udp_card(loopback(pa), vm.address()));
    a.bring_up();
    std::vector<uint8_t> frame = test_frame(BROADCAST, a.station, 60);
    a.send(frame);
    a.run_ms(1);
    std::vector<uint8_t> got;
    ASSERT_TRUE(vm.receive(got, 5000));
    // The peer compares raw datagram bytes, so equality shows that neither a check sequence nor
    // any header of the cable's own is added.
    EXPECT_EQ(got, frame);
    // Short frames leave padded to 60 bytes, as on a wire.
    a.send(test_frame(BROADCAST, a.station, 20));
    a.run_ms(1);
    ASSERT_TRUE(vm.receive(got, 5000));
    EXPECT_EQ(got.size(), 60u);

    // The way back is the mirror image: the peer sends a frame without a check sequence, and the
    // card stores it with a valid one appended, as the last comparison shows.
    std::vector<uint8_t> reply = test_frame(a.station, {2, 0, 0, 0, 0, 1}, 100);
    vm.send_to(pa, reply);
    ASSERT_TRUE(wait_frame(a, 0));
    EXPECT_EQ(a.received(0), with_fcs(reply));
}

TEST(SimCardUdp, AMulticastGroupIsASharedWireForThreeStations) {
    // The stations share this one port and are told apart by neither port nor local address, since
    // all three are given a bare 127.0.0.1.
    uint16_t group = free_udp_port();
    std::string wire = "239.255.90.84:" + std::to_string(group);
    CardBench a(udp_card("127.0.0.1", wire));
    CardBench b(udp_card("127.0.0.1", wire));
    CardBench c(udp_card("127.0.0.1", wire));
    for (CardBench* s : {&a, &b, &c}) s->bring_up();
    std::vector<uint8_t> frame = test_frame(BROADCAST, a.station, 128);
    a.send(frame);
    a.run_ms(1);
    ASSERT_TRUE(wait_frame(b, 0));
    ASSERT_TRUE(wait_frame(c, 0));
    EXPECT_EQ(b.received(0), with_fcs(frame));
    EXPECT_EQ(c.received(0), with_fcs(frame));
    // The other two stations already hold the frame, so a copy looped back to its sender has had
    // its chance to arrive by the end of this wait.
    settle(a);
    EXPECT_EQ(a.rx[0]->des0, OWN) << "the sender does not hear itself";
    // The others answer on the same wire and everyone else hears it.
    b.send(test_frame(BROADCAST, b.station, 64));
    // Descriptor indices now differ per station. a has received nothing yet, so this frame lands
    // in its descriptor 0, while c already holds a's frame there and takes this one in 1.
    b.run_ms(1);
    ASSERT_TRUE(wait_frame(a, 0));
    ASSERT_TRUE(wait_frame(c, 1));
    // Any member of the group is heard, a station or not.
    UdpPeer member;
    std::vector<uint8_t> other = test_frame(BROADCAST, {2, 0, 0, 0, 0, 9}, 90);
    member.send_to_group("239.255.90.84", group, other);
    // Both stations have heard exactly one frame before this one: a heard b's, and b heard a's. It
    // therefore lands in descriptor 1 on each.
    ASSERT_TRUE(wait_frame(a, 1));
    ASSERT_TRUE(wait_frame(b, 1));
    EXPECT_EQ(a.received(1), with_fcs(other));
    EXPECT_EQ(b.received(1), with_fcs(other));
    std::string status = a.pc.control("status");
    // The comparison starts at the far end, leaving open how the local end is printed when it was
    // given without a port.
    EXPECT_TRUE(status.ends_with(" " + wire + " partner auto link 100fd dropped 0 refused 0")) << status;
}

TEST(SimCardUdp, UnpluggedAtRunTimeAndPluggedAgain) {
    UdpPeer far;
    uint16_t pa = free_udp_port();
    CardBench a(udp_card(loopback(pa), far.address()));
    a.bring_up();
    EXPECT_EQ(a.pc.control("cable none"), "ok cable none");
    // The shift binds tighter than the mask, so this reads bits 27 to 30 of CSR20. The tests
    // expect 0 there without a link, 1 for 10 Mb/s half duplex and 8 for 100 Mb/s full duplex.
    EXPECT_EQ(a.csr(20) >> 27 & 0xF, 0u) << "no link";
    a.send(test_frame(BROADCAST, a.station, 64));
    a.run_ms(1);
    EXPECT_EQ(a.tx[0]->des0, 0x8400u) << "error summary, no carrier";
    std::vector<uint8_t> got;
    EXPECT_FALSE(far.receive(got, 100));
    // Sent while the cable is out. It must neither arrive now nor be kept for the moment the cable
    // is plugged again.
    far.send_to(pa, test_frame(a.station, a.station, 64));
    settle(a);
    EXPECT_EQ(a.rx[0]->des0, OWN) << "nothing arrives through an unplugged socket";

    // The same local port is bound a second time, so unplugging must have given it back.
    EXPECT_EQ(a.pc.control("cable udp " + loopback(pa) + " " + far.address()),
              "ok cable udp " + loopback(pa) + " " + far.address());
    a.run_ms(30);  // the link comes up after tens of milliseconds
    EXPECT_EQ(a.csr(20) >> 27 & 0xF, 8u);
    a.send(test_frame(BROADCAST, a.station, 64));
    a.run_ms(1);
    EXPECT_EQ(a.tx[0]->des0, 0u);
    EXPECT_TRUE(far.receive(got, 5000));
}

TEST(SimCardUdp, TheFarEndOffersWhatThePartnerSays) {
    UdpPeer far;
    sim::CardConfig c = udp_card(loopback(free_udp_port()), far.address());
    c.partner = sim::LinkOffer{false, {10, false}};
    CardBench a(c);
    // Read before bring_up, so the link result comes from the cable and the partner's offer and
    // not from the set-up.
    EXPECT_EQ(a.csr(20) >> 27 & 0xF, 1u) << "10 Mb/s half duplex";
    a.bring_up();
    a.send(test_frame(BROADCAST, a.station, 1514));
    // The full-size frame is again 12304 bits, now 1230.4 us. It is unfinished at 1230 us and
    // finished at 1232 us.
    a.run_us(1230);
    EXPECT_EQ(a.tx[0]->des0 & OWN, OWN) << "ten times the wire time at 10 Mb/s";
    a.run_us(2);
    EXPECT_EQ(a.tx[0]->des0, 0u);
}

// On the virtual clock a udp cable cannot be plugged at run time, whichever card is
// named and however its ends are given; the other cables can.
TEST(SimCardUdp, TheVirtualClockRefusesAUdpCableAtRunTime) {
    sim::MachineConfig m = one_card(sim::CardConfig{});
    m.virtual_clock = true;
    sim::SimPc pc(m);
    // The last command has no ends at all and still gets the answer about the clock, so the clock
    // is checked before the ends are looked at.
    for (const char* command : {"cable udp 127.0.0.1:5000 127.0.0.1:5001", "card 0 cable udp 127.0.0.1:5000 127.0.0.1:5001",
                                "cable udp"})
        EXPECT_EQ(pc.control(command), "error: a udp cable needs the real clock (the far end keeps real time)") << command;
    EXPECT_EQ(pc.control("cable idle"), "ok cable idle");
    // The kind is compared as a whole word. Matching the first letters alone would take udpx for
    // udp and answer about the clock.
    EXPECT_EQ(pc.control("cable udpx"), "error: cable must be none, loopback, idle or udp LOCAL REMOTE, not udpx");
}

TEST(SimCardUdp, BadEndsAreRefusedAndABusyPortUnplugs) {
    // A default bench starts with the loopback plug, which the status check after the refused
    // commands relies on.
    CardBench a;
    const struct {
        const char* command;
        const char* answer;
    } cases[] = {
        {"cable udp 127.0.0.1 127.0.0.1:5000",
         "error: the local end must be an address and port like 127.0.0.1:5555, not \"127.0.0.1\""},
        {"cable udp 127.0.0.1:5000 127.0.0.1", "error: the far end must be an address and port like 127.0.0.1:5556, not \"127.0.0.1\""},
        {"cable udp 127.0.0.1:70000 127.0.0.1:5000",
         "error: the local end must be an address and port like 127.0.0.1:5555, not \"127.0.0.1:70000\""},
        {"cable udp localhost:1 127.0.0.1:5000",
         "error: the local end must be an address and port like 127.0.0.1:5555, not \"localhost:1\""},
        {"cable udp 239.1.1.1:5 239.1.1.1:5", "error: the local end must be the address of this machine, not a group"},
        // A cable to itself, as the machine file refuses it.
        {"cable udp 127.0.0.1:5000 127.0.0.1:5000", "error: the far end is the local end 127.0.0.1:5000: a cable has two ends"},
        {"cable udp 127.0.0.1:5000 127.0.0.1:05000", "error: the far end is the local end 127.0.0.1:5000: a cable has two ends"},
    };
    // The ends are compared after parsing, not as text: in the last case 05000 is the same port as
    // 5000, so it too is a cable to itself.
    for (const auto& k : cases) EXPECT_EQ(a.pc.control(k.command), k.answer) << k.command;
    EXPECT_EQ(a.pc.control("status"), "ok cable loopback partner auto link 100fd") << "a refused command changes nothing";

    UdpPeer taken;
    // The peer already holds this port, so the command is well formed and fails at the bind. By
    // then the old cable is gone, which is why the status below reads none instead of loopback. A
    // malformed command leaves the old cable in place.
    std::string answer = a.pc.control("cable udp " + taken.address() + " 127.0.0.1:9");
    // Finding the text at position 0 makes this a prefix check. What follows is the host's own
    // wording of the failure and differs between systems.
    EXPECT_EQ(answer.rfind("error: cannot bind " + taken.address() + ": ", 0), 0u) << answer;
    EXPECT_EQ(a.pc.control("status"), "ok cable none partner auto link none");
}

TEST(SimCardUdp, ArbitraryDatagramsNeverReachPastTheBuffers) {
    UdpPeer far;
    uint16_t pa = free_udp_port();
    CardBench a(udp_card(loopback(pa), far.address()));
    // Promiscuous and passing bad frames: the card takes everything that is a frame, a
    // header of 14 bytes at least and no more than the 1514 bytes a wire carries.
    const std::size_t lengths[] = {0, 1, 5, 6, 13, 14, 59, 60, 1513, 1514, 1515, 1600, 4000, 9000, 65507};
    // The card's counter runs on through each bring_up, so the expected value is carried across
    // the loop. It ends at 10: the five lengths below 14 and the five above 1514.
    uint64_t dropped = 0;
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        a.bring_up(OP_MODE_TESTS | 0x48);  // from descriptor 0 again
        // The first byte, A5h, has its lowest bit set, which makes the destination a group address
        // outside the station's filter. Without promiscuous mode the filter would discard the
        // frame and the length would go untested.
        std::vector<uint8_t> d(n, 0xA5);
        far.send_to(pa, d);
        // Both limits are inclusive: 14 and 1514 bytes are frames, 13 and 1515 are not. The
        // longest entry, 65507, is the largest payload a UDP datagram over IPv4 can have.
        if (n < 14 || n > 1514) {
            settle(a);
            EXPECT_EQ(a.rx[0]->des0, OWN) << "no frame";
            ++dropped;
            EXPECT_EQ(a.pc.control("status"), "ok cable udp " + loopback(pa) + " " + far.address() +
                                                  " partner auto link 100fd dropped " + std::to_string(dropped) +
                                                  " refused 0");
            continue;
        }
        ASSERT_TRUE(wait_frame(a, 0));
        // A frame may spread over several descriptors, and its length and error bits are read from
        // the one marked last (100h), so the ring is searched for it instead of assuming
        // descriptor 0.
        uint32_t last = 0;  // the descriptor that closed the frame
        for (int i = 0; i < RING; ++i)
            if (!(a.rx[i]->des0 & OWN) && (a.rx[i]->des0 & 0x100)) last = a.rx[i]->des0;
        EXPECT_EQ(last >> 16 & 0x3FFF, n + 4);
        // The four bytes of check sequence count towards the minimum: 59 bytes become 63 and are a
        // runt, 60 become 64 and are not.
        EXPECT_EQ((last & 0x0800) != 0, n + 4 < 64) << "runt";
        // The longest datagram accepted gives 1514 + 4 = 1518, which is just within the limit, so
        // this bit is expected clear for every length that gets here.
        EXPECT_EQ((last & 0x0080) != 0, n + 4 > 1518) << "too long";
        EXPECT_EQ((last & 0x4000) != 0, n + 4 > RING * BUF) << "descriptor error when the ring is too small";
        EXPECT_EQ(a.received(0), with_fcs(d)) << "the frame as it came";
    }
}

// Point to point only the far end's datagrams are frames of the cable; the others are
// counted as refused, whatever they hold, and never reach the capture.
TEST(SimCardUdp, OnlyTheFarEndIsHeardPointToPoint) {
    UdpPeer far, stranger;
    uint16_t pa = free_udp_port();
    sim::CardConfig c = udp_card(loopback(pa), far.address());
    c.capture_path = ::testing::TempDir() + "/point_to_point.pcap";
    CardBench a(c);
    // With promiscuous mode on and bad frames passed, the address filter cannot be the reason that
    // the stranger's frames are missing.
    a.bring_up(OP_MODE_TESTS | 0x48);
    std::vector<uint8_t> frame = test_frame(a.station, {2, 0, 0, 0, 0, 1}, 100);
    for (int i = 0; i < 3; ++i) stranger.send_to(pa, frame);
    // Too long to be a frame, yet it is expected under refused and not under dropped: the sender
    // is checked before the length. The count of 4 is the three frames and this one.
    stranger.send_to(pa, std::vector<uint8_t>(65507, 0x5A));
    settle(a);
    EXPECT_EQ(a.rx[0]->des0, OWN) << "a stranger's frame is not taken";
    EXPECT_EQ(a.pc.control("status"),
              "ok cable udp " + loopback(pa) + " " + far.address() + " partner auto link 100fd dropped 0 refused 4");
    far.send_to(pa, frame);
    ASSERT_TRUE(wait_frame(a, 0));
    EXPECT_EQ(a.received(0), with_fcs(frame));
    uint32_t snap = 0;
    std::vector<Record> records = read_capture(c.capture_path, &snap);
    ASSERT_EQ(records.size(), 1u) << "the far end's frame alone";
    EXPECT_EQ(records[0].bytes, frame);
}

TEST(SimCardUdp, TheCaptureKeepsFramesOnlyAndAtMostAWiresLength) {
    UdpPeer far;
    uint16_t pa = free_udp_port();
    std::string path = ::testing::TempDir() + "/snap_length.pcap";
    sim::CardConfig c = udp_card(loopback(pa), far.address());
    c.capture_path = path;
    // The source address is written out because no card exists yet whose station address could be
    // used. The frame is built outside the inner block so that it can still be compared after the
    // card is gone.
    std::vector<uint8_t> frame = test_frame({2, 0, 0, 0, 0, 1}, {0, 0x5A, 0x54, 0, 0, 0x18}, 1600);
    {
        // The bench lives in the inner block, so the card has been destroyed by the time the
        // capture is read.
        CardBench a(c);
        a.bring_up(OP_MODE_TESTS | 0x48);
        // Datagrams that are no frame: past the capture too, however many.
        for (int i = 0; i < 50; ++i) far.send_to(pa, std::vector<uint8_t>(65507, 0x5A));
        // One byte short of the 14-byte header, the longest datagram that is still too short to be
        // a frame.
        far.send_to(pa, std::vector<uint8_t>(13, 0x5A));
        settle(a);
        EXPECT_EQ(a.rx[0]->des0, OWN);
        // A frame longer than a wire carries, from the card's own descriptor.
        a.send(frame);
        a.run_ms(1);
        EXPECT_EQ(a.tx[0]->des0, 0u);
    }
    uint32_t snap = 0;
    std::vector<Record> records = read_capture(path, &snap);
    EXPECT_EQ(snap, 1514u);
    ASSERT_EQ(records.size(), 1u) << "the card's own frame alone";
    // The record keeps the first 1514 bytes but still states the true length, so a reader can see
    // that 86 bytes were cut.
    EXPECT_EQ(records[0].kept, 1514u);
    EXPECT_EQ(records[0].length, 1600u);
    EXPECT_EQ(records[0].bytes, std::vector<uint8_t>(frame.begin(), frame.begin() + 1514));
}

TEST(SimCardUdp, CableFaultsSpoilLoseAndDoubleFrames) {
    UdpPeer far;
    uint16_t pa = free_udp_port();
    CardBench a(udp_card(loopback(pa), far.address()));
    a.bring_up(OP_MODE_TESTS | 0x08);  // pass bad frames
    std::vector<uint8_t> frame = test_frame(a.station, {2, 0, 0, 0, 0, 1}, 200);

    ASSERT_EQ(a.pc.control("fault cable-corrupts-frames on"), "ok fault cable-corrupts-frames on");
    far.send_to(pa, frame);
    ASSERT_TRUE(wait_frame(a, 0));
    // The mask picks the two bits the fault must set and ignores the length and the first and last
    // marks in the same word.
    EXPECT_EQ(a.rx[0]->des0 & 0x8002, 0x8002u) << "error summary, CRC error";
    EXPECT_NE(a.received(0), with_fcs(frame));
    a.pc.control("fault cable-corrupts-frames off");

    a.pc.control("fault cable-truncates-frames on");
    far.send_to(pa, frame);
    // The frames here fit one descriptor each, so the corrupted frame used 0 and this one uses 1.
    // The doubled frame further down then takes 2 and 3.
    ASSERT_TRUE(wait_frame(a, 1));
    EXPECT_EQ(a.rx[1]->des0 >> 16, 44u) << "40 bytes and a check sequence";
    EXPECT_EQ(a.rx[1]->des0 & 0x8802, 0x8802u) << "runt, CRC error";
    a.pc.control("fault cable-truncates-frames off");

    a.pc.control("fault cable-duplicates-frames on");
    far.send_to(pa, frame);
    // Descriptors fill in order, so once the second copy is in 3 the first is already in 2.
    ASSERT_TRUE(wait_frame(a, 3));
    EXPECT_EQ(a.received(2), with_fcs(frame));
    EXPECT_EQ(a.received(3), with_fcs(frame));
    a.pc.control("fault cable-duplicates-frames off");

    // The ring starts again at descriptor 0, so the four frames sent next are counted from there.
    a.bring_up(OP_MODE_TESTS | 0x08);
    a.pc.control("fault cable-loses-frames on");
    for (int i = 0; i < 4; ++i) far.send_to(pa, frame);
    // Three frames fill descriptors 0 to 2. The wait after that shows that the fourth is really
    // lost and not merely late.
    ASSERT_TRUE(wait_frame(a, 2));
    settle(a);
    EXPECT_EQ(a.rx[3]->des0, OWN) << "one in four is lost";
    a.pc.control("fault cable-loses-frames off");
}

TEST(SimCardUdp, ADelayingCableHoldsFramesBackInOrder) {
    UdpPeer far;
    uint16_t pa = free_udp_port();
    CardBench a(udp_card(loopback(pa), far.address()));
    a.bring_up(OP_MODE_TESTS | 0x08);
    a.pc.control("fault cable-delays-frames on");
    std::vector<uint8_t> first = test_frame(a.station, {2, 0, 0, 0, 0, 1}, 200);
    std::vector<uint8_t> second = test_frame(a.station, {2, 0, 0, 0, 0, 1}, 300);
    far.send_to(pa, first);
    far.send_to(pa, second);
    // The clock stands still while the datagrams arrive, so their delay counts from here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Takes in the arrivals without moving the clock on, which starts their delay. The steps below
    // enclose its end: nothing after 498 ms, both frames after 502 ms.
    a.pc.run_due_events();
    EXPECT_EQ(a.rx[0]->des0, OWN);
    a.run_ms(498);
    EXPECT_EQ(a.rx[0]->des0, OWN) << "still on the way";
    a.run_ms(4);
    EXPECT_EQ(a.received(0), with_fcs(first));
    // The two frames differ in length, 200 and 300 bytes, so a swap in the order would show.
    EXPECT_EQ(a.received(1), with_fcs(second));
}

TEST(SimCardUdp, TransceiverFaultsSetTheirStatusBits) {
    const struct {
        const char* fault;
        bool transmit;
        uint32_t bits;
    } cases[] = {
        {"tx-deferred", true, 0x0001},        {"tx-underflow", true, 0x8002},
        {"tx-heartbeat-fail", true, 0x0080},  {"tx-excess-collisions", true, 0x8100},
        {"tx-late-collision", true, 0x8200},  {"tx-no-carrier", true, 0x8400},
        {"tx-loss-of-carrier", true, 0x8800}, {"tx-jabber", true, 0xC000},
        {"tx-collisions", true, 0x0018},      {"rx-fifo-overflow", false, 0x8001},
        {"rx-dribbling-bit", false, 0x0004},  {"rx-watchdog", false, 0x0010},
        {"rx-collision-seen", false, 0x8040}, {"rx-too-long", false, 0x8080},
        {"rx-runt", false, 0x8800},           {"rx-descriptor-error", false, 0xC000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fault);
        sim::CardConfig card;
        card.faults = {simcard::fault_named(k.fault)};
        CardBench b(card);
        // Internal loopback (400h) lets one frame exercise both directions: a transmit fault has
        // to show in the transmit descriptor and leave the received copy unmarked, and a receive
        // fault the other way round.
        b.bring_up(OP_MODE_TESTS | 0x400);
        b.send(test_frame(b.station, b.station, 256));
        b.run_ms(1);
        if (k.transmit) {
            EXPECT_EQ(b.tx[0]->des0, k.bits);
            // 1300h is 1000h for the loopback data type plus 200h and 100h for first and last. The
            // 260 stored bytes fit one descriptor, so both marks stand in the same word.
            EXPECT_EQ(b.rx[0]->des0 & 0xFFFF, 0x1300u) << "internal loopback, first and last, clean";
        } else {
            EXPECT_EQ(b.tx[0]->des0, 0u);
            // The bits that any good looped-back frame carries are removed first, so what remains
            // must be exactly the fault's own bits.
            EXPECT_EQ(b.rx[0]->des0 & 0xFFFF & ~0x1300u, k.bits);
        }
    }
    sim::CardConfig card;
    card.faults = {sim::Fault::filter_passes_multicast};
    CardBench b(card);
    b.bring_up(OP_MODE_TESTS | 0x400);
    // The lowest bit of the first address byte marks a group address. The station's filter does
    // not hold this one, so it gets in through the fault alone.
    b.send(test_frame({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, b.station, 64));
    b.run_ms(1);
    EXPECT_EQ(b.rx[0]->des0 & 0x0400, 0x0400u) << "a group frame past the perfect filter, flagged multicast";
}

// A frame the transceiver reports as failed did not reach the wire whole: the far end,
// a capture and a loopback plug see what the defect left of it.
TEST(SimCardUdp, TransmitFaultsLeaveOnTheWireWhatTheDefectLeaves) {
    // What becomes of the 200-byte frame: whole is all of it, lost is nothing, and fragment is its
    // first 40 bytes.
    enum What { whole, lost, fragment };
    const struct {
        const char* fault;
        uint32_t status;
        What far_end;
    } cases[] = {
        {"tx-deferred", 0x0001, whole},          {"tx-heartbeat-fail", 0x0080, whole},
        {"tx-collisions", 0x0018, whole},        {"tx-no-carrier", 0x8400, lost},
        {"tx-excess-collisions", 0x8100, lost},  {"tx-late-collision", 0x8200, fragment},
        {"tx-loss-of-carrier", 0x8800, fragment}, {"tx-jabber", 0xC000, fragment},
        {"tx-underflow", 0x8002, fragment},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fault);
        uint16_t pa = free_udp_port(), pb = free_udp_port();
        sim::CardConfig ca = udp_card(loopback(pa), loopback(pb));
        ca.faults = {simcard::fault_named(k.fault)};
        // Each fault writes a capture of its own, so the record counts below are not mixed with
        // those of another case.
        ca.capture_path = ::testing::TempDir() + "/" + k.fault + ".pcap";
        CardBench a(ca);
        CardBench b(udp_card(loopback(pb), loopback(pa)));
        a.bring_up();
        b.bring_up(OP_MODE_TESTS | 0x48);  // the far end takes everything, bad frames too
        std::vector<uint8_t> frame = test_frame(b.station, a.station, 200);
        a.send(frame);
        a.run_ms(1);
        EXPECT_EQ(a.tx[0]->des0, k.status);
        uint32_t snap = 0;
        std::vector<Record> records = read_capture(ca.capture_path, &snap);
        if (k.far_end == lost) {
            settle(b);
            EXPECT_EQ(b.rx[0]->des0, OWN) << "nothing reached the far end";
            EXPECT_TRUE(records.empty()) << "nothing went on the wire";
        } else {
            ASSERT_TRUE(wait_frame(b, 0));
            std::vector<uint8_t> arrived(frame.begin(), frame.begin() + (k.far_end == whole ? 200 : 40));
            // The datagram carries no check sequence, so the far card stores the fragment with one
            // that matches its 40 bytes. It is marked as a runt, 44 bytes being under 64, but not
            // as a CRC error.
            EXPECT_EQ(b.received(0), with_fcs(arrived));
            EXPECT_EQ(b.rx[0]->des0 & 0x8800, k.far_end == whole ? 0u : 0x8800u) << "a runt, an error";
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].bytes, arrived);
        }

        // A loopback plug brings back what left, without its check sequence when cut.
        sim::CardConfig plugged;
        // No cable is set, so this card has the default loopback plug and receives its own frame
        // directly.
        plugged.faults = {simcard::fault_named(k.fault)};
        CardBench p(plugged);
        p.bring_up(OP_MODE_TESTS | 0x48);
        p.send(test_frame(p.station, p.station, 200));
        p.run_ms(1);
        EXPECT_EQ(p.tx[0]->des0, k.status);
        if (k.far_end == lost) {
            EXPECT_EQ(p.rx[0]->des0, OWN);
        } else {
            EXPECT_EQ(p.rx[0]->des0 >> 16, k.far_end == whole ? 204u : 44u);
            // In contrast to the far card above, the CRC bit (2h) is expected here as well: the
            // cut frame comes back without a check sequence made to match it.
            EXPECT_EQ(p.rx[0]->des0 & 0x8802, k.far_end == whole ? 0u : 0x8802u) << "a runt with a bad check sequence";
        }
    }
}

// Switched off, a fault ends what it was holding up: the hung frame goes out, the frames
// held back arrive, and what follows goes as on a sound card.
TEST(SimCardUdp, AFaultSwitchedOffEndsItsEffect) {
    UdpPeer far;
    uint16_t pa = free_udp_port();
    CardBench a(udp_card(loopback(pa), far.address()));
    a.bring_up(OP_MODE_TESTS | 0x08);
    std::vector<uint8_t> got;

    ASSERT_EQ(a.pc.control("fault tx-stalls on"), "ok fault tx-stalls on");
    std::vector<uint8_t> first = test_frame(BROADCAST, a.station, 300);
    a.send(first);
    // At 100 Mb/s a 300-byte frame needs about 26 us (324 bytes with check sequence, preamble and
    // gap), so after 100 ms the descriptor can still be owned only because of the fault.
    a.run_ms(100);
    EXPECT_EQ(a.tx[0]->des0 & OWN, OWN) << "hung";
    EXPECT_FALSE(far.receive(got, 100));
    a.csr(1, 0xFF);  // a poll demand changes nothing while it hangs
    a.run_ms(10);
    EXPECT_EQ(a.tx[0]->des0 & OWN, OWN);
    ASSERT_EQ(a.pc.control("fault tx-stalls off"), "ok fault tx-stalls off");
    a.run_ms(1);
    EXPECT_EQ(a.tx[0]->des0, 0u) << "completed, no error";
    ASSERT_TRUE(far.receive(got, 5000));
    EXPECT_EQ(got, first);
    // A second frame with the fault off shows that the hang leaves nothing behind: it completes
    // and reaches the far end in its turn.
    std::vector<uint8_t> second = test_frame(BROADCAST, a.station, 400);
    a.send(second);
    a.run_ms(1);
    EXPECT_EQ(a.tx[0]->des0, 0u);
    ASSERT_TRUE(far.receive(got, 5000));
    EXPECT_EQ(got, second);

    ASSERT_EQ(a.pc.control("fault cable-delays-frames on"), "ok fault cable-delays-frames on");
    std::vector<uint8_t> late1 = test_frame(a.station, {2, 0, 0, 0, 0, 1}, 200);
    // The frames of this part are 200, 201 and 202 bytes long, so a lost, swapped or repeated one
    // cannot pass for another.
    std::vector<uint8_t> late2 = test_frame(a.station, {2, 0, 0, 0, 0, 1}, 201);
    far.send_to(pa, late1);
    far.send_to(pa, late2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The frames must be taken in while the fault is still on, otherwise nothing would be held
    // back when it is switched off. The 100 ms that follow are well short of the delay.
    a.pc.run_due_events();
    a.run_ms(100);
    EXPECT_EQ(a.rx[0]->des0, OWN) << "held back";
    ASSERT_EQ(a.pc.control("fault cable-delays-frames off"), "ok fault cable-delays-frames off");
    // The clock is not run between the command and this check, so switching the fault off delivers
    // the held frames itself.
    EXPECT_EQ(a.received(0), with_fcs(late1)) << "arrived at once";
    EXPECT_EQ(a.received(1), with_fcs(late2));
    std::vector<uint8_t> next = test_frame(a.station, {2, 0, 0, 0, 0, 1}, 202);
    far.send_to(pa, next);
    ASSERT_TRUE(wait_frame(a, 2));
    EXPECT_EQ(a.received(2), with_fcs(next));
    // Runs past the moment when the delayed arrivals were first due, about half a second after
    // they were taken in, to show that they do not deliver the frames again.
    a.run_ms(600);
    EXPECT_EQ(a.rx[3]->des0, OWN) << "nothing arrives twice";
}

TEST(SimCardUdp, MachineFileKeysOfTheCableAndTheCapture) {
    TempDir dir("zntest-udp-machine");
    std::string path = dir.file("udp_machine.toml");
    // The string serves both outcomes: after a failure it holds the loader's message, after a
    // success the parsed kind, ends and capture path joined by spaces. One comparison then covers
    // all four keys.
    auto load = [&](const std::string& card, std::string& error) {
        // The card's own keys from line 6 on.
        write_file(path, CardText{.more = card}.text());
        sim::MachineConfig m;
        bool ok = sim::load_machine_file(path, m, error);
        if (ok) {
            EXPECT_EQ(m.cards.size(), 1u);
            error = std::string(sim::cable_kind_name(m.cards[0].cable)) + " " + m.cards[0].udp_local + " " + m.cards[0].udp_remote + " " +
                    m.cards[0].capture_path;
        }
        return ok;
    };
    std::string out;
    EXPECT_TRUE(load("cable = \"udp\"\nlocal = \"127.0.0.1:5555\"\nremote = \"127.0.0.1:5556\"\ncapture = \"a.pcap\"\n", out));
    // The file names a bare a.pcap and the result lies in the machine file's directory, so a
    // relative capture path is taken from there and not from the working directory.
    EXPECT_EQ(out, "udp 127.0.0.1:5555 127.0.0.1:5556 " + (std::filesystem::path(dir.path()) / "a.pcap").lexically_normal().string());
    // A local end without a port is accepted here because the far end is a multicast group. Point
    // to point, the same local end is refused at run time.
    EXPECT_TRUE(load("cable = \"udp\"\nlocal = \"127.0.0.1\"\nremote = \"239.1.2.3:7000\"\n", out));
    const struct {
        const char* card;
        const char* error;
    } bad[] = {
        {"cable = \"udp\"\nremote = \"127.0.0.1:5556\"\n", ":1: local: missing (a udp cable needs both ends)"},
        {"cable = \"udp\"\nlocal = \"127.0.0.1:1\"\nremote = \"nowhere\"\n",
         ":8: remote: the far end must be an address and port like 127.0.0.1:5556, not \"nowhere\""},
        {"cable = \"loopback\"\nlocal = \"127.0.0.1:1\"\n", ":7: local: only a udp cable has ends"},
        {"cable = \"udp\"\nlocal = \"127.0.0.1:5556\"\nremote = \"127.0.0.1:5556\"\n",
         ":8: remote: the far end is the local end 127.0.0.1:5556: a cable has two ends"},
        {"capture = \"\"\n", ":6: capture: must name a file"},
        {"cable = \"serial\"\n", ":6: cable: must be \"none\", \"loopback\", \"idle\" or \"udp\""},
    };
    for (const auto& k : bad) {
        std::string error;
        EXPECT_FALSE(load(k.card, error)) << k.card;
        EXPECT_EQ(error, "zntest: machine file " + path + k.error);
    }
}
