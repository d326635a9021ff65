// Two (or three) real zntest processes joined by the udp cable, as two PCs on a
// crossover cable: the ping-pong master and the responder of both front ends, the
// loopback runs of one station, a shared multicast wire, the capture of a run, and
// the cable and card faults that move each counter of the statistics window.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_text.h"
#include "temp_dir.h"
#include "tmux_session.h"
#include "udp_peer.h"

namespace {

constexpr int START_MS = 20000;
constexpr int RUN_MS = 30000;

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

struct StationSetup {
    std::string station;  // "00-5A-54-00-00-01"
    std::string cable = "udp";
    std::string local, remote;
    std::string capture;
};

class Station {
public:
    Station(const std::string& dir, const std::string& name, const StationSetup& setup, bool expert) {
        CardText card{.station = setup.station, .cable = setup.cable, .capture = setup.capture};
        if (setup.cable == "udp") {
            card.local = setup.local;
            card.remote = setup.remote;
        }
        std::string path = dir + "/" + name + ".toml";
        write_file(path, MachineText{.cards = {card}}.text());
        session = std::make_unique<TmuxSession>(expert ? "/v" : "", std::map<std::string, std::string>{{"ZNTEST_MACHINE", path}});
        // What the program does is the subject, not the terminal: keys go straight in.
        session->keys_through_control();
        ready = session->started() &&
                session->wait_for_screen([expert](const ScreenDump& d) { return expert ? d.attr[11][50] == 0x4B : d.attr[6][21] == 0x4B; },
                                         START_MS, &last);
    }

    bool wait(const std::function<bool(const ScreenDump&)>& pred, int timeout_ms = RUN_MS) {
        return session->wait_for_screen(pred, timeout_ms, &last);
    }
    bool wait_text(int row, int col, const std::string& text, int timeout_ms = RUN_MS) {
        return wait([&](const ScreenDump& d) { return d.text(row, col, static_cast<int>(text.size())) == text; },
                    timeout_ms);
    }
    // The decimal number at (row, col) on the last screen read; -1 when there is none.
    static long number(const ScreenDump& d, int row, int col) {
        std::string t = d.text(row, col, 10);
        std::size_t n = 0;
        while (n < t.size() && std::isdigit(static_cast<unsigned char>(t[n]))) ++n;
        return n == 0 ? -1 : std::stol(t.substr(0, n));
    }
    long number(int row, int col) {
        session->screen(last);
        return number(last, row, col);
    }
    bool wait_number(int row, int col, long at_least, int timeout_ms = RUN_MS) {
        return wait([&](const ScreenDump& d) { return number(d, row, col) >= at_least; }, timeout_ms);
    }
    void keys(const std::string& k) { session->send_keys(k); }
    std::string control(const std::string& c) { return session->control(c); }
    std::string shown() { return session->capture(); }

    std::unique_ptr<TmuxSession> session;
    ScreenDump last{};
    bool ready = false;
};

class NetdiagStations : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
    }
    void TearDown() override { stations_.clear(); }
    Station& start(const std::string& name, const StationSetup& setup, bool expert = true) {
        stations_.push_back(std::make_unique<Station>(dir_, name, setup, expert));
        Station& s = *stations_.back();
        EXPECT_TRUE(s.ready) << name << "\n" << (s.session ? s.session->capture() : "");
        return s;
    }
    // Expert front end: F1 opens the network diagnose menu, `moves` picks the run.
    static bool open_run(Station& s, const std::string& moves, const std::string& title) {
        s.keys("F1");
        if (!s.wait_text(9, 36, "Network    Diagnose")) return false;
        if (!moves.empty()) s.keys(moves);
        s.keys("Enter");
        return s.wait_text(2, 12, title);
    }
    // Starts the master's search and waits for the run to be under way (the KB/s
    // figures may be there already).
    static bool start_master(Station& m) {
        m.keys("Space");
        return m.wait([](const ScreenDump& d) {
            return d.text(22, 45, 3) == "Tx:" && d.text(22, 53, 9) == "KB/s  Rx:" && d.text(22, 67, 4) == "KB/s";
        });
    }

    TempDir temp_{"zntest-stations"};
    std::string dir_;
    std::vector<std::unique_ptr<Station>> stations_;
};

const char* const MASTER = "00-5A-54-00-00-01";
const char* const RESPONDER = "00-5A-54-00-00-02";
const char* const THIRD = "00-5A-54-00-00-03";

struct Captured {
    std::vector<uint8_t> bytes;
};

std::vector<Captured> read_capture(const std::string& path) {
    std::vector<Captured> out;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (p == nullptr) return out;
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1) out.push_back({std::vector<uint8_t>(data, data + h->caplen)});
    pcap_close(p);
    return out;
}

// The number after `word` in a card's status ("... dropped 3 refused 0"); -1 without one.
long status_count(const std::string& status, const std::string& word) {
    std::size_t at = status.find(" " + word + " ");
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + word.size() + 2, nullptr, 10);
}

// The test frame's layout after its addresses: the length field holds the frame's
// length less its 14 header bytes, and from offset 15 on the payload counts (offset 14
// carries a run's sequence byte).
testing::AssertionResult laid_out_as_test_frame(const Captured& c) {
    const std::vector<uint8_t>& b = c.bytes;
    if (b.size() < 15) return testing::AssertionFailure() << "a frame of " << b.size() << " bytes";
    std::size_t field = static_cast<std::size_t>(b[12] << 8 | b[13]);
    if (field != b.size() - 14)
        return testing::AssertionFailure() << "length field " << field << " in a frame of " << b.size() << " bytes";
    for (std::size_t i = 15; i < b.size(); ++i)
        if (b[i] != static_cast<uint8_t>(i % 256))
            return testing::AssertionFailure() << "payload byte " << i << " is " << int(b[i]);
    return testing::AssertionSuccess();
}

bool from_to(const Captured& c, uint8_t src_last, uint8_t dst_last) {
    const uint8_t base[5] = {0x00, 0x5A, 0x54, 0x00, 0x00};
    return c.bytes.size() >= 15 && std::equal(base, base + 5, c.bytes.begin()) && c.bytes[5] == dst_last &&
           std::equal(base, base + 5, c.bytes.begin() + 6) && c.bytes[11] == src_last;
}

}  // namespace

TEST_F(NetdiagStations, ExpertMasterAndResponderPlayPingPongAndTheCaptureAgrees) {
    uint16_t pm = free_udp_port(), pr = free_udp_port();
    std::string capture = dir_ + "/master.pcap";
    Station& r = start("responder", {RESPONDER, "udp", loopback(pr), loopback(pm), ""});
    Station& m = start("master", {MASTER, "udp", loopback(pm), loopback(pr), capture});
    ASSERT_TRUE(r.ready && m.ready);

    ASSERT_TRUE(open_run(r, "Down", "Zt540xx Ping-Pong Slave Mode")) << r.shown();
    EXPECT_EQ(r.last.text(24, 2, 12), "  <ESC>-Exit");
    EXPECT_EQ(r.last.text(21, 20, 18), "00 5A 54 00 00 02 ");
    ASSERT_TRUE(open_run(m, "", "Zt540xx Ping-Pong Master Mode Diagnose")) << m.shown();
    EXPECT_EQ(m.last.text(2, 61, 7), "pkt_len");
    EXPECT_EQ(m.last.text(24, 2, 43), " <ESC> - Exit  <SPC> - Start/Stop Transmit ");
    EXPECT_EQ(m.last.text(6, 5, 24), "1. Transmit Packet   : 0");
    EXPECT_EQ(m.last.attr[6][28], 0x0E);
    EXPECT_EQ(m.last.attr[6][63], 0x0F);

    ASSERT_TRUE(start_master(m)) << m.shown();
    EXPECT_EQ(m.last.text(22, 20, 18), "00 5A 54 00 00 02 ") << "the responder's address";
    EXPECT_EQ(m.last.text(21, 47, 23), "Port : AutoSense     10");  // long form, then the link
    ASSERT_TRUE(m.wait_number(6, 28, 200)) << m.shown();
    ASSERT_TRUE(r.wait_number(6, 63, 150)) << r.shown();
    ASSERT_TRUE(m.wait([](const ScreenDump& d) { return d.text(22, 48, 5) != "     "; })) << "a KB/s figure";

    // Paused between frames: every frame sent has had its echo.
    m.keys("Space");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long tx = m.number(6, 28), rx = m.number(6, 63);
    EXPECT_EQ(tx, rx);
    EXPECT_EQ(m.number(17, 28), 0) << "Non_Echo_Packets";
    EXPECT_EQ(m.number(18, 28), 0) << "String_Cmp_Error";
    EXPECT_EQ(m.number(19, 28), 0) << "Tx_Time_Out";
    EXPECT_EQ(m.number(17, 63), 0) << "receive error summary";
    EXPECT_EQ(m.number(15, 28), 0) << "transmit error summary";
    EXPECT_EQ(r.number(6, 63), r.number(6, 28)) << "the responder echoed every unicast frame it counted";
    EXPECT_EQ(r.number(19, 63), 0) << "Echo_Time_Out";

    // The capture: every frame sent and received, lengths and sequence bytes as counted.
    std::vector<Captured> frames = read_capture(capture);
    // One frame in flight: after the burst, the echo of the frame just sent is the
    // responder's next frame of its length and sequence byte (a late echo of the burst
    // may come in between on a busy machine).
    std::vector<const Captured*> sent, echoed;
    for (const Captured& c : frames) {
        if (from_to(c, 0x01, 0x02)) {
            sent.push_back(&c);
        } else if (from_to(c, 0x02, 0x01) && sent.size() > 6 && echoed.size() < sent.size() - 6) {
            const Captured& last = *sent.back();
            if (c.bytes.size() == last.bytes.size() && c.bytes[14] == last.bytes[14]) echoed.push_back(&c);
        }
    }
    ASSERT_EQ(static_cast<long>(sent.size()), tx) << "the burst and every counted frame";
    ASSERT_EQ(static_cast<long>(echoed.size()) + 6, rx) << "the burst and every echo";
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(sent[i]->bytes.size(), 1514u) << "burst frame " << i;
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(laid_out_as_test_frame(*sent[i])) << "frame " << i;
    std::size_t probes = 0;
    for (const Captured& c : frames) {
        if (c.bytes.size() < 12 || c.bytes[0] != 0xFF || !std::equal(c.bytes.begin() + 6, c.bytes.begin() + 12, sent[0]->bytes.begin() + 6))
            continue;
        ++probes;
        EXPECT_EQ(c.bytes.size(), 128u) << "a probe";
        EXPECT_TRUE(laid_out_as_test_frame(c)) << "a probe";
        EXPECT_EQ(c.bytes[14], 14) << "a probe counts from offset 12 on";
    }
    EXPECT_GE(probes, 1u);
    for (std::size_t i = 6; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const Captured& echo = *echoed[i - 6];
        EXPECT_EQ(sent[i]->bytes.size(), 60 + i % 1455) << "lengths grow by one from 66";
        if (i > 6) {
            EXPECT_EQ(sent[i]->bytes[14], static_cast<uint8_t>(sent[i - 1]->bytes[14] + 1)) << "sequence byte";
        }
        EXPECT_EQ(echo.bytes.size(), sent[i]->bytes.size());
        EXPECT_TRUE(std::equal(sent[i]->bytes.begin() + 12, sent[i]->bytes.end(), echo.bytes.begin() + 12))
            << "the echo carries length field, sequence byte and pattern back";
    }
    // tshark reads the same file: the same frames with the same lengths.
    std::string out;
    ASSERT_EQ(run_program({"tshark", "-r", capture, "-T", "fields", "-e", "frame.len"}, {}, &out, 60000), 0);
    std::istringstream lines(out);
    std::vector<std::size_t> lengths;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) lengths.push_back(std::stoul(line));
    ASSERT_EQ(lengths.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(lengths[i], frames[i].bytes.size()) << i;

    // Space resumes, Esc ends the run and the menu is back.
    m.keys("Space");
    ASSERT_TRUE(m.wait_number(6, 28, tx + 20));
    m.keys("Escape");
    EXPECT_TRUE(m.wait_text(9, 36, "Network    Diagnose")) << m.shown();
    r.keys("Escape");
    EXPECT_TRUE(r.wait_text(9, 36, "Network    Diagnose")) << r.shown();
}

TEST_F(NetdiagStations, BasicModeMasterAndResponder) {
    uint16_t pm = free_udp_port(), pr = free_udp_port();
    Station& r = start("responder", {RESPONDER, "udp", loopback(pr), loopback(pm), ""}, false);
    Station& m = start("master", {MASTER, "udp", loopback(pm), loopback(pr), ""}, false);
    ASSERT_TRUE(r.ready && m.ready);
    for (Station* s : {&r, &m}) {
        s->keys("F2");
        ASSERT_TRUE(s->wait_text(12, 14, "Network    Diagnose")) << s->shown();
        EXPECT_EQ(s->last.text(24, 60, 14), "   <F1> Help  ");
    }
    r.keys("Down Down Enter");
    ASSERT_TRUE(r.wait_text(12, 49, "Transfer Windows")) << r.shown();
    EXPECT_EQ(r.last.text(14, 45, 18), "Transmit packets :");
    EXPECT_EQ(r.last.text(24, 0, 14), "  <Esc> - Exit");
    m.keys("Down Enter");
    ASSERT_TRUE(m.wait_number(14, 63, 30)) << m.shown();
    ASSERT_TRUE(m.wait_number(15, 63, 30)) << m.shown();
    ASSERT_TRUE(r.wait_number(15, 63, 30)) << r.shown();
    ASSERT_TRUE(r.wait_number(14, 63, 30)) << r.shown();
    EXPECT_EQ(m.shown().find("no echo"), std::string::npos);
    EXPECT_EQ(m.shown().find("Compare error"), std::string::npos);
    EXPECT_EQ(r.shown().find("time_out"), std::string::npos);
    m.keys("Escape");
    EXPECT_TRUE(m.wait_text(12, 14, "Network    Diagnose")) << m.shown();
}

TEST_F(NetdiagStations, InternalAndExternalLoopbackOnOneStation) {
    struct Loop {
        const char* cable;
        const char* moves;
        const char* title;
    } loops[] = {
        {"none", "Up", "Zt540xx Internal loopback Diagnose"},
        {"loopback", "Down Down", "Zt540xx External loopback Diagnose"},
    };
    int n = 0;
    for (const Loop& l : loops) {
        SCOPED_TRACE(l.title);
        Station& s = start("loop" + std::to_string(n++), {MASTER, l.cable, "", "", ""});
        ASSERT_TRUE(s.ready);
        ASSERT_TRUE(open_run(s, l.moves, l.title)) << s.shown();
        ASSERT_TRUE(start_master(s)) << s.shown();
        EXPECT_EQ(s.last.text(22, 20, 18), "00 5A 54 00 00 01 ") << "the station finds itself";
        ASSERT_TRUE(s.wait_number(6, 28, 300)) << s.shown();
        s.keys("Space");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(s.number(6, 28), s.number(6, 63));
        EXPECT_EQ(s.number(17, 28), 0) << "Non_Echo_Packets";
        EXPECT_EQ(s.number(18, 28), 0) << "String_Cmp_Error";
        EXPECT_EQ(s.number(0, 0), -1) << "nothing discarded";
        s.keys("Space Escape");
        EXPECT_TRUE(s.wait_text(9, 36, "Network    Diagnose"));
        stations_.clear();
    }
    // The basic front end's internal loopback test.
    Station& b = start("basic", {MASTER, "none", "", "", ""}, false);
    ASSERT_TRUE(b.ready);
    b.keys("F2");
    ASSERT_TRUE(b.wait_text(12, 14, "Network    Diagnose"));
    b.keys("Enter");
    ASSERT_TRUE(b.wait_number(14, 63, 20)) << b.shown();
    ASSERT_TRUE(b.wait_number(15, 63, 20)) << b.shown();
}

TEST_F(NetdiagStations, FrameLengthKeysSetTheLengthOfTheFramesSent) {
    std::string capture = dir_ + "/keys.pcap";
    Station& s = start("keys", {MASTER, "none", "", "", capture});
    ASSERT_TRUE(s.ready);
    ASSERT_TRUE(open_run(s, "Up", "Zt540xx Internal loopback Diagnose")) << s.shown();
    auto shown = [](int length) {
        std::string t = std::to_string(length);
        return std::string(5 - t.size(), ' ') + t;
    };
    auto repeat = [](const std::string& key, int n) {
        std::string k;
        for (int i = 0; i < n; ++i) k += (i ? " " : "") + key;
        return k;
    };
    // Keys as the terminal sends them, a few at a time (the keyboard buffer, like the
    // PC's, holds only so many keys that have not been read).
    struct Step {
        std::string keys;
        int length;
    };
    std::vector<Step> steps = {
        {"Up", 61},         {"Right", 62},      {"Left", 61},  {"Down", 60},  {"PPage", 70},
        {"NPage", 60},      {"PageUp", 70},     {"PgDn", 60},  {repeat("NPage", 4), 20},
        {"NPage", 16},      {"Down", 15},       {"Down", 14},  {"Down", 16},  {"Home", 16},
        {"End", 16},        {"NPage", 16},
    };
    for (int v = 16; v + 100 <= 1506; v += 100) steps.push_back({repeat("PPage", 10), v + 100});
    steps.push_back({repeat("PPage", 9), 1506});
    steps.push_back({repeat("Up", 4), 1510});
    steps.push_back({"PPage", 1514});
    steps.push_back({"Up", 1514});
    steps.push_back({"Right", 1514});
    steps.push_back({repeat("NPage", 14), 1374});
    steps.push_back({repeat("NPage", 14), 1234});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.keys);
        s.keys(step.keys);
        ASSERT_TRUE(s.wait_text(2, 69, shown(step.length), 10000)) << s.shown();
    }

    // The run sends frames of the length chosen, and keeps to it.
    ASSERT_TRUE(start_master(s)) << s.shown();
    ASSERT_TRUE(s.wait_number(6, 28, 60)) << s.shown();
    EXPECT_EQ(s.last.text(2, 69, 5), shown(1234));
    s.keys("Down");
    ASSERT_TRUE(s.wait_text(2, 69, shown(1233), 10000)) << s.shown();
    long at_1233 = s.number(6, 28);
    ASSERT_TRUE(s.wait_number(6, 28, at_1233 + 30)) << s.shown();
    s.keys("Space");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(s.number(6, 28), s.number(6, 63)) << "every frame came back";
    EXPECT_EQ(s.number(18, 28), 0) << "String_Cmp_Error";

    // Sent and received frames alike: the probes, the start-up burst of full frames,
    // then only frames of the lengths set with the keys, 1234 bytes and after Down 1233.
    std::vector<Captured> frames = read_capture(capture);
    std::size_t i = 0;
    while (i < frames.size() && frames[i].bytes.size() != 1514) {
        EXPECT_EQ(frames[i].bytes.size(), 128u) << "probe " << i;
        ++i;
    }
    std::size_t full = 0, at_set = 0, one_less = 0;
    for (; i < frames.size(); ++i) {
        std::size_t n = frames[i].bytes.size();
        if (n == 1514 && at_set == 0) ++full;
        else if (n == 1234 && one_less == 0) ++at_set;
        else if (n == 1233) ++one_less;
        else ADD_FAILURE() << "frame " << i << " of " << n << " bytes";
    }
    EXPECT_EQ(full, 12u) << "the burst of six, each sent and received";
    EXPECT_GE(at_set, 100u);
    EXPECT_GE(one_less, 60u);
    s.keys("Space Escape");
    EXPECT_TRUE(s.wait_text(9, 36, "Network    Diagnose")) << s.shown();
}

namespace {

// The automatic length of the frame sent while tx_packets is k, and the bytes of the
// frames k = first .. last.
uint64_t auto_length(long k) { return 60 + static_cast<uint64_t>(k & 0xFFFF) % 1455; }
uint64_t auto_bytes(long first, long last) {
    uint64_t sum = 0;
    for (long k = first; k <= last; ++k) sum += auto_length(k);
    return sum;
}

// A KB/s figure: five columns, blank before the first refresh.
long rate_figure(const ScreenDump& d, int col) {
    std::string t = d.text(22, col, 5);
    std::size_t first = t.find_first_not_of(' ');
    if (first == std::string::npos) return -1;
    return std::stol(t.substr(first));
}

}  // namespace

// The Tx and Rx figures against the frames counted on the same screen: each refresh
// shows the bytes of the frames sent and echoed since the one before, in thousands.
// The screen is read as fast as it can be; a refresh falls between two readings, so the
// frames counted at the readings around two refreshes bound what the second may show.
TEST_F(NetdiagStations, TheThroughputShownIsTheBytesOfTheFramesCountedMeanwhile) {
    Station& s = start("rate", {MASTER, "none", "", "", ""});
    ASSERT_TRUE(s.ready);
    ASSERT_TRUE(open_run(s, "Up", "Zt540xx Internal loopback Diagnose")) << s.shown();
    ASSERT_TRUE(start_master(s)) << s.shown();

    struct Reading {
        long tx, rx, tx_rate, rx_rate;
    };
    // The readings just before and just after each refresh seen.
    struct Refresh {
        Reading before, after;
    };
    std::vector<Refresh> refreshes;
    Reading last{-1, -1, -1, -1};
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (refreshes.size() < 6 && std::chrono::steady_clock::now() < give_up) {
        ScreenDump d{};
        if (!s.session->screen(d)) continue;
        Reading r{Station::number(d, 6, 28), Station::number(d, 6, 63), rate_figure(d, 48), rate_figure(d, 62)};
        if (last.tx >= 0 && (r.tx_rate != last.tx_rate || r.rx_rate != last.rx_rate)) refreshes.push_back({last, r});
        last = r;
    }
    // About one a second; figures that never change (held at the top of their field)
    // show no refresh at all.
    ASSERT_GE(refreshes.size(), 4u) << "Tx " << last.tx_rate << " Rx " << last.rx_rate << "\n" << s.shown();
    // Each interval between two refreshes seen: (a figure that did not change at a
    // refresh hides it, so an interval may be two, which halves what it may show).
    for (std::size_t n = 1; n < refreshes.size(); ++n) {
        SCOPED_TRACE(n);
        const Refresh& a = refreshes[n - 1];
        const Refresh& b = refreshes[n];
        // The refresh when tx_packets was q shows frames q_before + 1 .. q sent (the
        // length of frame q is counted before it goes) and q_before .. q - 1 echoed.
        uint64_t tx_most = auto_bytes(a.before.tx + 1, b.after.tx) + 1514;
        uint64_t tx_least = auto_bytes(a.after.tx + 1, b.before.tx);
        uint64_t rx_most = auto_bytes(a.before.rx, b.after.rx) + 1514;
        uint64_t rx_least = auto_bytes(a.after.rx + 1, b.before.rx - 1);
        EXPECT_LE(static_cast<uint64_t>(b.after.tx_rate), tx_most / 1000)
            << "frames " << a.before.tx << ".." << b.after.tx;
        EXPECT_LE(static_cast<uint64_t>(b.after.rx_rate), rx_most / 1000)
            << "frames " << a.before.rx << ".." << b.after.rx;
        EXPECT_GE(static_cast<uint64_t>(b.after.tx_rate) * 1000 * 3, tx_least)
            << "frames " << a.after.tx << ".." << b.before.tx;
        EXPECT_GE(static_cast<uint64_t>(b.after.rx_rate) * 1000 * 3, rx_least)
            << "frames " << a.after.rx << ".." << b.before.rx;
    }
    s.keys("Escape");
    EXPECT_TRUE(s.wait_text(9, 36, "Network    Diagnose")) << s.shown();
}

// The shortest frames the length keys allow: a 14-byte frame is the header alone, with
// no room for the sequence byte, and still comes back as the echo it is; at 15 bytes
// the sequence byte is its last. Internal loopback, and ping-pong through a responder.
TEST_F(NetdiagStations, TheShortestFramesComeBackAsEchoes) {
    struct Case {
        int length;
        const char* keys;  // from the start length 60
        bool ping_pong;
    } cases[] = {
        {14, "NPage NPage NPage NPage NPage Down Down", false},
        {15, "NPage NPage NPage NPage NPage Down", false},
        {14, "NPage NPage NPage NPage NPage Down Down", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.ping_pong ? " bytes, ping-pong" : " bytes, internal loopback"));
        uint16_t pm = free_udp_port(), pr = free_udp_port();
        Station* responder = nullptr;
        if (c.ping_pong) {
            responder = &start("responder", {RESPONDER, "udp", loopback(pr), loopback(pm), ""});
            ASSERT_TRUE(responder->ready);
            ASSERT_TRUE(open_run(*responder, "Down", "Zt540xx Ping-Pong Slave Mode")) << responder->shown();
        }
        Station& m = c.ping_pong ? start("master", {MASTER, "udp", loopback(pm), loopback(pr), ""})
                                 : start("loop", {MASTER, "none", "", "", ""});
        ASSERT_TRUE(m.ready);
        ASSERT_TRUE(open_run(m, c.ping_pong ? "" : "Up",
                             c.ping_pong ? "Zt540xx Ping-Pong Master Mode Diagnose" : "Zt540xx Internal loopback Diagnose"))
            << m.shown();
        m.keys(c.keys);
        ASSERT_TRUE(m.wait_text(2, 69, "   " + std::to_string(c.length), 10000)) << m.shown();
        ASSERT_TRUE(start_master(m)) << m.shown();
        // A frame whose echo is not known waits out 400 ms: 50 frames then take 20 s.
        ASSERT_TRUE(m.wait_number(6, 28, 6 + 50)) << m.shown();
        m.keys("Space");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(m.number(17, 28), 0) << "Non_Echo_Packets\n" << m.shown();
        EXPECT_EQ(m.number(18, 28), 0) << "String_Cmp_Error";
        EXPECT_EQ(m.number(6, 28), m.number(6, 63)) << "every frame came back";
        EXPECT_EQ(m.number(0, 0), -1) << "nothing discarded";
        EXPECT_EQ(m.last.text(2, 69, 5), "   " + std::to_string(c.length));
        stations_.clear();
    }
}

TEST_F(NetdiagStations, AThirdStationOnAMulticastWire) {
    std::string wire = "239.255.90.84:" + std::to_string(free_udp_port());
    Station& r = start("responder", {RESPONDER, "udp", "127.0.0.1", wire, ""});
    Station& t = start("third", {THIRD, "udp", "127.0.0.1", wire, ""});
    Station& m = start("master", {MASTER, "udp", "127.0.0.1", wire, ""});
    ASSERT_TRUE(r.ready && t.ready && m.ready);
    ASSERT_TRUE(open_run(r, "Down", "Zt540xx Ping-Pong Slave Mode"));
    ASSERT_TRUE(open_run(t, "Down", "Zt540xx Ping-Pong Slave Mode"));
    ASSERT_TRUE(open_run(m, "", "Zt540xx Ping-Pong Master Mode Diagnose"));
    ASSERT_TRUE(start_master(m)) << m.shown();
    std::string peer = m.last.text(22, 20, 18);
    ASSERT_TRUE(peer == "00 5A 54 00 00 02 " || peer == "00 5A 54 00 00 03 ") << peer;
    Station& chosen = peer == "00 5A 54 00 00 02 " ? r : t;
    Station& other = &chosen == &r ? t : r;
    ASSERT_TRUE(m.wait_number(6, 28, 200)) << m.shown();
    m.keys("Space");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(m.number(6, 28), m.number(6, 63));
    EXPECT_EQ(m.number(17, 28), 0) << "Non_Echo_Packets";
    EXPECT_EQ(m.number(18, 28), 0) << "String_Cmp_Error";
    EXPECT_GE(chosen.number(6, 63), 150);
    // The other responder heard the probes (broadcasts, not counted) and nothing else:
    // no frame bounces between the two.
    EXPECT_EQ(other.number(6, 63), 0);
    EXPECT_EQ(other.number(6, 28), 0);
}

TEST_F(NetdiagStations, EachCounterMovesByAFault) {
    // A shared wire, so that a stranger's frames reach the responder too.
    uint16_t port = free_udp_port();
    std::string wire = "239.255.90.84:" + std::to_string(port);
    Station& r = start("responder", {RESPONDER, "udp", "127.0.0.1", wire, ""});
    Station& m = start("master", {MASTER, "udp", "127.0.0.1", wire, ""});
    ASSERT_TRUE(r.ready && m.ready);
    ASSERT_TRUE(open_run(r, "Down", "Zt540xx Ping-Pong Slave Mode"));
    ASSERT_TRUE(open_run(m, "", "Zt540xx Ping-Pong Master Mode Diagnose"));
    ASSERT_TRUE(start_master(m)) << m.shown();
    ASSERT_TRUE(m.wait_number(6, 28, 20));

    // A unicast frame to the responder from a station that is not on the screen.
    UdpPeer stranger;
    auto frame_to_responder = [&](const std::vector<uint8_t>& destination, uint16_t type) {
        std::vector<uint8_t> f(100, 0x5A);
        std::copy(destination.begin(), destination.end(), f.begin());
        const uint8_t source[6] = {0x00, 0x5A, 0x54, 0x00, 0x00, 0x09};
        std::copy(source, source + 6, f.begin() + 6);
        f[12] = static_cast<uint8_t>(type >> 8);
        f[13] = static_cast<uint8_t>(type);
        stranger.send_to_group("239.255.90.84", port, f);
    };
    const std::vector<uint8_t> responder_address = {0x00, 0x5A, 0x54, 0x00, 0x00, 0x02};
    const std::vector<uint8_t> group_address = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

    struct Case {
        char fault_on;  // 'm' master, 'r' responder, 0: traffic, no fault
        const char* fault;
        char shown_on;
        int row, col;
        const char* label;  // the label the counter stands behind
    };
    const Case cases[] = {
        {'m', "tx-deferred", 'm', 7, 28, "2. Deferred"},
        {'m', "tx-underflow", 'm', 8, 28, "3. Underflow"},
        {'m', "tx-heartbeat-fail", 'm', 9, 28, "4. Heartbeat_Fail"},
        {'m', "tx-excess-collisions", 'm', 10, 28, "5. Exec_Collisions"},
        {'m', "tx-late-collision", 'm', 11, 28, "6. Late_Collision"},
        {'m', "tx-no-carrier", 'm', 12, 28, "7. No_Carrier"},
        {'m', "tx-loss-of-carrier", 'm', 13, 28, "8. Loss_Of_Carrier"},
        {'m', "tx-jabber", 'm', 14, 28, "9. Tx_Jabber_Timeout"},
        {'m', "tx-late-collision", 'm', 15, 28, "10. Error_Summary"},
        {'m', "tx-collisions", 'm', 16, 28, "11. Collision_Count"},
        {'m', "cable-loses-frames", 'm', 17, 28, "**  Non_Echo_Packets"},
        {'m', "cable-delays-frames", 'm', 17, 28, "**  Non_Echo_Packets"},
        {'r', "tx-corrupts-data", 'm', 18, 28, "**  String_Cmp_Error"},
        {'m', "rx-tail-spoiled", 'm', 18, 28, "**  String_Cmp_Error"},
        {'m', "rx-fifo-overflow", 'm', 7, 63, "2. FIFO Overflow"},
        {'r', "cable-corrupts-frames", 'r', 8, 63, "3. CRC Error"},
        {'m', "rx-dribbling-bit", 'm', 9, 63, "4. Dribbling Bit"},
        {'m', "rx-watchdog", 'm', 10, 63, "5. Rx_Watchdog_Jab."},
        {0, "ethernet", 'r', 11, 63, "6  Ethernet Frame"},
        {'m', "rx-collision-seen", 'm', 12, 63, "7. Collision Seen"},
        {'m', "rx-too-long", 'm', 13, 63, "8. Frame_Too_Long"},
        {'r', "filter-passes-multicast", 'r', 14, 63, "9. Multicast Frame"},
        {'m', "rx-runt", 'm', 15, 63, "10. Runt_Frame"},
        {'r', "cable-truncates-frames", 'r', 15, 63, "10. Runt_Frame"},
        {'m', "rx-descriptor-error", 'm', 16, 63, "11. Descriptor Error"},
        {'m', "rx-runt", 'm', 17, 63, "12. Error Summary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Station& shown = c.shown_on == 'm' ? m : r;
        Station& faulty = c.fault_on == 'm' ? m : r;
        ScreenDump d{};
        ASSERT_TRUE(shown.session->screen(d));
        // One-digit labels start a column further right than "10." and "**".
        bool one_digit = c.label[1] == '.' || c.label[1] == ' ';
        int label_col = (c.col == 28 ? 4 : 40) + (one_digit ? 1 : 0);
        EXPECT_EQ(d.text(c.row, label_col, static_cast<int>(std::strlen(c.label))), c.label);
        long before = Station::number(d, c.row, c.col);
        ASSERT_GE(before, 0);
        if (c.fault_on != 0) {
            ASSERT_EQ(faulty.control(std::string("fault ") + c.fault + " on"),
                      std::string("ok fault ") + c.fault + " on\n");
        }
        bool moved = false;
        for (int attempt = 0; attempt < 40 && !moved; ++attempt) {
            if (std::strcmp(c.fault, "ethernet") == 0) frame_to_responder(responder_address, 0x0800);
            if (std::strcmp(c.fault, "filter-passes-multicast") == 0) frame_to_responder(group_address, 86);
            moved = shown.wait_number(c.row, c.col, before + 1, 500);
        }
        EXPECT_TRUE(moved) << shown.shown();
        if (c.fault_on != 0) faulty.control(std::string("fault ") + c.fault + " off");
    }

    // Transmissions that never complete: the master's wait times out, and the
    // responder's echo wait gives up after its 50,000 polls.
    long echo_timeouts = r.number(19, 63);
    r.control("fault tx-stalls on");
    ASSERT_TRUE(m.wait_number(17, 28, m.number(17, 28) + 1)) << "the echo never comes";
    m.control("fault tx-stalls on");
    long tx_timeouts = m.number(19, 28);
    EXPECT_TRUE(m.wait_number(19, 28, tx_timeouts + 2)) << m.shown();
    EXPECT_TRUE(r.wait_number(19, 63, echo_timeouts + 1, 120000)) << r.shown();
    // Esc still ends both runs.
    m.keys("Escape");
    EXPECT_TRUE(m.wait_text(9, 36, "Network    Diagnose", 5000)) << m.shown();
    r.keys("Escape");
    EXPECT_TRUE(r.wait_text(9, 36, "Network    Diagnose", 5000)) << r.shown();
}

TEST_F(NetdiagStations, ArbitraryDatagramsNeitherCrashNorConfuseMasterAndResponder) {
    // Point to point the stranger is refused; on a shared wire it is a member, and what
    // it sends reaches both stations unless it is no frame.
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "multicast wire" : "point to point");
        stations_.clear();
        uint16_t pm = free_udp_port(), pr = free_udp_port(), group_port = free_udp_port();
        const std::string group = "239.255.90.84";
        std::string wire = group + ":" + std::to_string(group_port);
        StationSetup rs{RESPONDER, "udp", loopback(pr), loopback(pm), ""};
        StationSetup ms{MASTER, "udp", loopback(pm), loopback(pr), ""};
        if (shared) {
            rs.local = ms.local = "127.0.0.1";
            rs.remote = ms.remote = wire;
        }
        Station& r = start("responder", rs);
        Station& m = start("master", ms);
        ASSERT_TRUE(r.ready && m.ready);
        ASSERT_TRUE(open_run(r, "Down", "Zt540xx Ping-Pong Slave Mode"));
        ASSERT_TRUE(open_run(m, "", "Zt540xx Ping-Pong Master Mode Diagnose"));
        ASSERT_TRUE(start_master(m)) << m.shown();

        // Fully random datagrams of any length a datagram can have, and frames built to
        // look like the run's own: to either station or to everyone, from a stranger, a
        // group address or the station itself, with any length and sequence byte.
        UdpPeer fuzzer;
        uint32_t seed = 0x5A54;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        const uint8_t stations[3][6] = {{0x00, 0x5A, 0x54, 0x00, 0x00, 0x01},
                                        {0x00, 0x5A, 0x54, 0x00, 0x00, 0x02},
                                        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
        for (int n = 0; n < 4000; ++n) {
            std::vector<uint8_t> d;
            if (n % 5 == 0) {
                d.resize(next() % 65508);  // the longest UDP payload over IPv4
                for (uint8_t& b : d) b = static_cast<uint8_t>(next());
            } else {
                d.resize(next() % 1700);
                for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
                for (std::size_t i = 0; i < 6 && i < d.size(); ++i) d[i] = stations[next() % 3][i];
                uint32_t from = next() % 4;  // stranger, group, master, responder
                for (std::size_t i = 6; i < 12 && i < d.size(); ++i)
                    d[i] = from == 0 ? static_cast<uint8_t>(next()) : from == 1 ? 0x01 : stations[from - 2][i - 6];
                if (d.size() > 14) d[14] = static_cast<uint8_t>(next());
            }
            if (shared) fuzzer.send_to_group(group, group_port, d);
            else fuzzer.send_to(n % 2 ? pm : pr, d);
            if (n % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Both still run: the master's frames keep coming back.
        long tx = m.number(6, 28);
        ASSERT_TRUE(m.wait_number(6, 28, tx + 50)) << m.shown();
        ASSERT_TRUE(r.wait_number(6, 28, r.number(6, 28) + 20)) << r.shown();
        for (Station* s : {&m, &r}) {
            // What each card kept off the wire, as its status tells it.
            std::string status = s->control("card 0 status");
            if (shared) {
                EXPECT_GT(status_count(status, "dropped"), 0) << status;
                EXPECT_EQ(status_count(status, "refused"), 0) << status;
            } else {
                EXPECT_EQ(status_count(status, "dropped"), 0) << status;
                EXPECT_GT(status_count(status, "refused"), 0) << status;
            }
            s->keys("Escape");
            ASSERT_TRUE(s->wait_text(9, 36, "Network    Diagnose", 10000)) << s->shown();
            s->keys("Escape");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            s->keys("Escape");
            int status_code = -1;
            ASSERT_TRUE(s->session->wait_exit(20000, &status_code)) << s->shown();
            EXPECT_EQ(status_code, 0) << "no sanitizer report, no crash";
        }
    }
}

// A frame the master's transceiver reports as failed reaches the responder as the
// defect leaves it: not at all, or as a fragment the responder counts as a runt (and,
// a broken frame, does not echo). Either way the master misses its echo. Switched off,
// the frames go whole again.
TEST_F(NetdiagStations, TransmitFaultsReachTheResponderAsTheDefectLeavesTheFrame) {
    uint16_t pm = free_udp_port(), pr = free_udp_port();
    Station& r = start("responder", {RESPONDER, "udp", loopback(pr), loopback(pm), ""});
    Station& m = start("master", {MASTER, "udp", loopback(pm), loopback(pr), ""});
    ASSERT_TRUE(r.ready && m.ready);
    ASSERT_TRUE(open_run(r, "Down", "Zt540xx Ping-Pong Slave Mode"));
    ASSERT_TRUE(open_run(m, "", "Zt540xx Ping-Pong Master Mode Diagnose"));
    ASSERT_TRUE(start_master(m)) << m.shown();
    ASSERT_TRUE(m.wait_number(6, 63, 20)) << m.shown();

    const struct {
        const char* fault;
        bool lost;  // else cut to a fragment
        int row;    // the master's counter of the defect
    } cases[] = {
        {"tx-no-carrier", true, 12},      {"tx-excess-collisions", true, 10}, {"tx-late-collision", false, 11},
        {"tx-loss-of-carrier", false, 13}, {"tx-jabber", false, 14},          {"tx-underflow", false, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        long defect = m.number(c.row, 28), non_echo = m.number(17, 28), runts = r.number(15, 63);
        ASSERT_EQ(m.control(std::string("fault ") + c.fault + " on"), std::string("ok fault ") + c.fault + " on\n");
        ASSERT_TRUE(m.wait_number(17, 28, non_echo + 2)) << "the master's Non_Echo_Packets\n" << m.shown();
        if (c.lost) {
            // The responder hears nothing while the master goes on sending.
            long heard = r.number(6, 63);
            long sent = m.number(6, 28);
            ASSERT_TRUE(m.wait_number(6, 28, sent + 3)) << m.shown();
            EXPECT_EQ(r.number(6, 63), heard) << r.shown();
            EXPECT_EQ(r.number(15, 63), runts) << r.shown();
        } else {
            EXPECT_TRUE(r.wait_number(15, 63, runts + 2)) << "the responder's Runt_Frame\n" << r.shown();
        }
        EXPECT_GT(m.number(c.row, 28), defect) << m.shown();
        m.control(std::string("fault ") + c.fault + " off");
        // Whole frames again, and their echoes.
        long echoes = m.number(6, 63);
        ASSERT_TRUE(m.wait_number(6, 63, echoes + 3)) << m.shown();
    }
    long compare_errors = m.number(18, 28), non_echo = m.number(17, 28), runts = r.number(15, 63);
    long echoes = m.number(6, 63);
    ASSERT_TRUE(m.wait_number(6, 63, echoes + 20)) << m.shown();
    EXPECT_EQ(m.number(18, 28), compare_errors) << "no fault, no compare error";
    EXPECT_LE(m.number(17, 28), non_echo + 1) << "no fault, echoes (one may have been on the way)";
    EXPECT_EQ(r.number(15, 63), runts) << "no fault, whole frames";
}

// A basic-mode master whose transmitter hangs finds nobody; once the fault is off, the
// hung probe goes out and the search finds the responder.
TEST_F(NetdiagStations, AHungTransmitterRecoversWhenTheFaultIsSwitchedOff) {
    uint16_t pm = free_udp_port(), pr = free_udp_port();
    Station& r = start("responder", {RESPONDER, "udp", loopback(pr), loopback(pm), ""}, false);
    Station& m = start("master", {MASTER, "udp", loopback(pm), loopback(pr), ""}, false);
    ASSERT_TRUE(r.ready && m.ready);
    for (Station* s : {&r, &m}) {
        s->keys("F2");
        ASSERT_TRUE(s->wait_text(12, 14, "Network    Diagnose")) << s->shown();
    }
    r.keys("Down Down Enter");
    ASSERT_TRUE(r.wait_text(12, 49, "Transfer Windows")) << r.shown();
    ASSERT_EQ(m.control("fault tx-stalls on"), "ok fault tx-stalls on\n");
    m.keys("Down Enter");
    ASSERT_TRUE(m.wait_text(12, 45, "No Client preasent !!!")) << m.shown();
    ASSERT_EQ(m.control("fault tx-stalls off"), "ok fault tx-stalls off\n");
    ASSERT_TRUE(m.wait_number(14, 63, 10)) << m.shown();
    ASSERT_TRUE(m.wait_number(15, 63, 10)) << m.shown();
    EXPECT_EQ(m.shown().find("time_out"), std::string::npos) << m.shown();
    m.keys("Escape");
    EXPECT_TRUE(m.wait_text(12, 14, "Network    Diagnose")) << m.shown();
}
