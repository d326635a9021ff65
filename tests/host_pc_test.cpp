// The host machine against the kernel's device tree: a tree of the same shape built
// here (devices, drivers, IOMMU groups) for the refusals, this PC's own /sys for
// discovery without risk, and the real program on a simulated card for the order of
// the teardown at every end of the run.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machine_kind.h"
#include "machines/host/sysfs.h"
#include "machines/host/vfio_function.h"
#include "machine_text.h"
#include "maker_vendor.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace fs = std::filesystem;

namespace {

constexpr int RUN_MS = 30000;

// A device tree of the kernel's shape under a private root.
class FakeSysfs {
public:
    FakeSysfs() {
        fs::create_directories(root + "/bus/pci/devices");
        fs::create_directories(root + "/bus/pci/drivers");
        fs::create_directories(root + "/devices/pci0000:00");
    }
    // A function with the given IDs and class, bound to `driver` ("" none), in IOMMU
    // group `group` ("" none); its configuration file holds `config_bytes` bytes.
    void add(const std::string& name, uint32_t id, uint32_t class_code, const std::string& driver,
             const std::string& group = "", std::size_t config_bytes = 256) {
        std::string dev = root + "/devices/pci0000:00/" + name;
        fs::create_directories(dev);
        std::string config(config_bytes, '\0');
        for (int i = 0; i < 4 && i < static_cast<int>(config_bytes); ++i) config[i] = static_cast<char>(id >> (8 * i));
        for (int i = 0; i < 3 && 9 + i < static_cast<int>(config_bytes); ++i)
            config[9 + i] = static_cast<char>(class_code >> (8 * i));
        std::ofstream(dev + "/config", std::ios::binary) << config;
        fs::create_directory_symlink(dev, root + "/bus/pci/devices/" + name);
        if (!driver.empty()) {
            fs::create_directories(root + "/bus/pci/drivers/" + driver);
            fs::create_directory_symlink(root + "/bus/pci/drivers/" + driver, dev + "/driver");
        }
        if (!group.empty()) {
            std::string g = root + "/kernel/iommu_groups/" + group;
            fs::create_directories(g + "/devices");
            fs::create_directory_symlink(g, dev + "/iommu_group");
            fs::create_directory_symlink(dev, g + "/devices/" + name);
        }
    }
    void noiommu_parameter(const std::string& value) {
        fs::create_directories(root + "/module/vfio/parameters");
        std::ofstream(root + "/module/vfio/parameters/enable_unsafe_noiommu_mode") << value << "\n";
    }
    host::SysfsDevice device(const std::string& name) const {
        for (const host::SysfsDevice& d : host::list_pci_devices(root))
            if (d.name == name) return d;
        return {};
    }

private:
    TempDir dir_{"zntest-sysfs"};

public:
    std::string root = dir_.path();
};

constexpr uint32_t NETWORK = 0x020000, SATA = 0x010601, BRIDGE = 0x060400;
const uint32_t MAKER_CARD = 0x5402u << 16 | MAKER_VENDOR_ID;

// Runs the program with its standard error (and its standard input from /dev/null):
// the wait status, the error lines and the standard output.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::vector<std::string> errors;
};
// `input` is typed at it (nothing: its input ends at once); `prefix` goes before the
// command line (a change of directory, a change of user).
ProgramRun run_zntest(const std::string& args, const std::map<std::string, std::string>& env,
                      const std::string& input = "", const std::string& prefix = "") {
    TempDir dir("zntest-run");
    ProgramRun r;
    if (!dir.made()) return r;
    std::string err = dir.file("stderr");
    std::string cmd = (input.empty() ? "" : "printf '" + input + "' | ") + prefix + "'" ZNTEST_BINARY "' " + args +
                      (input.empty() ? " </dev/null" : "") + " 2>'" + err + "'";
    r.status = run_program({"sh", "-c", cmd}, env, &r.out, RUN_MS);
    r.errors = lines_of(read_file(err));
    return r;
}

}  // namespace

// ---- The kernel's device tree ---------------------------------------------------------------

TEST(HostSysfs, DomainZeroFunctionsInAddressOrderWithTheirDrivers) {
    FakeSysfs t;
    t.add("0000:00:1f.2", 0x28228086, SATA, "ahci");
    t.add("0000:00:03.0", MAKER_CARD, NETWORK, "");
    t.add("0000:02:00.1", 0x15338086, NETWORK, "igb");
    t.add("0001:00:00.0", 0x15338086, NETWORK, "igb");  // a second domain: out of mechanism #1's reach
    fs::create_directories(t.root + "/bus/pci/devices/not-a-device");
    std::vector<host::SysfsDevice> list = host::list_pci_devices(t.root);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "0000:00:03.0");
    EXPECT_EQ(list[0].driver, "");
    EXPECT_EQ(list[1].name, "0000:00:1f.2");
    EXPECT_EQ(list[1].device, 0x1F);
    EXPECT_EQ(list[1].function, 2);
    EXPECT_EQ(list[1].driver, "ahci");
    EXPECT_EQ(list[2].bus, 2);
    EXPECT_EQ(list[2].function, 1);
    EXPECT_EQ(list[2].driver, "igb");
    EXPECT_TRUE(host::list_pci_devices(t.root + "/nothing").empty());
}

TEST(HostSysfs, BytesTheFileDoesNotGiveReadAsAllOnes) {
    FakeSysfs t;
    t.add("0000:00:03.0", MAKER_CARD, NETWORK, "", "", 64);  // what a user other than root reads
    host::ConfigFile f(t.root + "/bus/pci/devices/0000:00:03.0/config");
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(f.read(0x00, 4), MAKER_CARD);
    EXPECT_EQ(f.read(0x02, 2), 0x5402u);
    EXPECT_EQ(f.read(0x0B, 1), 0x02u);
    EXPECT_EQ(f.read(0x3E, 4), 0xFFFF0000u);
    EXPECT_EQ(f.read(0x40, 4), 0xFFFFFFFFu);
    host::ConfigFile none(t.root + "/missing");
    EXPECT_FALSE(none.is_open());
    EXPECT_EQ(none.problem(), "") << "nothing there is no problem";
    EXPECT_EQ(none.read(0, 4), 0xFFFFFFFFu);
}

// A FIFO in place of a configuration file is not opened (which would wait for a
// writer): the device reads as absent, and the whole program goes on without it.
TEST(HostSysfs, AConfigurationFileThatIsNoRegularFileIsPassedOver) {
    FakeSysfs t;
    t.add("0000:00:03.0", MAKER_CARD, NETWORK, "zt5400");
    t.add("0000:00:04.0", MAKER_CARD, NETWORK, "");
    const std::string fifo = t.root + "/devices/pci0000:00/0000:00:04.0/config";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ProgramRun r = run_zntest("/v", {{"ZNTEST_MACHINE", "host"}, {"ZNTEST_HOST_SYSFS", t.root}});
    // Whatever may still wait on the FIFO is let go.
    int end = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (end >= 0) close(end);
    EXPECT_EQ(exit_code(r.status), 2) << "the run did not end by itself";
    std::string all;
    for (const std::string& l : r.errors) all += l + "\n";
    EXPECT_NE(all.find("host machine: the configuration file of 0000:00:04.0 is not a regular file; the device "
                       "reads as absent\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("is held by the kernel driver zt5400"), std::string::npos) << "the card itself is still seen:\n"
                                                                                  << all;
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// Every way the kernel may not hand the card over gives one line naming what is
// missing and what to do; nothing is opened before every check has passed.
TEST(HostVfio, EachMissingPieceIsNamed) {
    struct Case {
        const char* what;
        const char* driver;
        const char* group;
        bool noiommu;
        const char* parameter;  // nullptr: the kernel has no no-IOMMU mode
        const char* expect;
        enum { none, directory, plain_file } container = none;  // what stands at /dev/vfio/vfio
    } cases[] = {
        {"unbound", "", "", false, nullptr, "is bound to no driver, not to vfio-pci; bind it: modprobe vfio-pci"},
        {"other driver", "e1000e", "", false, nullptr, "bound to the driver e1000e, not to vfio-pci"},
        {"no IOMMU", "vfio-pci", "", false, nullptr, "has no IOMMU group: this PC runs without an IOMMU"},
        {"group in use", "vfio-pci", "7", false, nullptr, "the IOMMU group 7 of 0000:00:03.0 also holds 0000:00:1f.3 (driver i801_smbus)"},
        {"no no-IOMMU mode", "vfio-pci", "", true, nullptr, "this kernel's VFIO has no no-IOMMU mode"},
        {"no-IOMMU mode off", "vfio-pci", "", true, "N", "VFIO's no-IOMMU mode is off; turn it on with echo 1 >"},
        {"no VFIO", "vfio-pci", "9", false, nullptr, "no VFIO on this PC ("},
        {"no VFIO group", "vfio-pci", "", true, "Y",
         "0000:00:03.0 has no VFIO group although no-IOMMU mode is on; bind it to vfio-pci again: modprobe vfio-pci"},
        {"container a directory", "vfio-pci", "9", false, nullptr, "/dev/vfio/vfio cannot be opened: Is a directory",
         Case::directory},
        {"container no device", "vfio-pci", "9", false, nullptr,
         "host machine: this kernel's VFIO speaks another version of its interface", Case::plain_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSysfs t;
        t.add("0000:00:03.0", MAKER_CARD, NETWORK, c.driver, c.group);
        t.add("0000:00:1f.3", 0xA3238086, 0x0C0500, "i801_smbus", std::string(c.group) == "7" ? "7" : "");
        t.add("0000:00:1c.0", 0xA3388086, BRIDGE, "pcieport", c.group);  // a bridge leaves the group free
        if (c.parameter != nullptr) t.noiommu_parameter(c.parameter);
        host::VfioOptions options;
        options.sysfs_root = t.root;
        options.dev_root = t.root + "/dev";  // no VFIO device files but what the case puts there
        if (c.container == Case::directory) fs::create_directories(t.root + "/dev/vfio/vfio");
        if (c.container == Case::plain_file) {
            fs::create_directories(t.root + "/dev/vfio");
            std::ofstream(t.root + "/dev/vfio/vfio") << "";
        }
        options.noiommu = c.noiommu;
        std::string error;
        EXPECT_EQ(host::open_vfio(t.device("0000:00:03.0"), options, error), nullptr);
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
        EXPECT_EQ(error.rfind("host machine: ", 0), 0u) << error;
    }
}

// ---- The whole program on a device tree of the kernel's shape -------------------------------

TEST(HostProgram, ACardHeldByADriverIsNamedWithTheCommandsThatHandItOver) {
    FakeSysfs t;
    t.add("0000:00:1f.2", 0x28228086, SATA, "ahci");
    t.add("0000:00:03.0", MAKER_CARD, NETWORK, "zt5400");
    std::string before = read_file(t.root + "/bus/pci/devices/0000:00:03.0/config");
    ProgramRun r = run_zntest("/v", {{"ZNTEST_MACHINE", "host"}, {"ZNTEST_HOST_SYSFS", t.root}});
    EXPECT_EQ(exit_code(r.status), 2);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0], "host machine: the card 0000:00:03.0 (" + maker_vendor_digits() +
                               ":5402) is held by the kernel driver zt5400; nothing was done to it. To hand it "
                               "over (the PC loses what that driver gave it), as root:");
    std::string all;
    for (const std::string& l : r.errors) all += l + "\n";
    for (const char* command : {"  modprobe vfio-pci", "  echo 0000:00:03.0 > /sys/bus/pci/devices/0000:00:03.0/driver/unbind",
                                "  echo vfio-pci > /sys/bus/pci/devices/0000:00:03.0/driver_override",
                                "  echo 0000:00:03.0 > /sys/bus/pci/drivers_probe"})
        EXPECT_NE(all.find(std::string(command) + "\n"), std::string::npos) << command << " in\n" << all;
    EXPECT_EQ(read_file(t.root + "/bus/pci/devices/0000:00:03.0/config"), before);
}

TEST(HostProgram, RefusalsAreOneLineAndANonZeroStatus) {
    FakeSysfs t;
    t.add("0000:00:03.0", MAKER_CARD, NETWORK, "vfio-pci");
    t.add("0000:00:05.0", MAKER_CARD, NETWORK, "");
    std::map<std::string, std::string> env = {{"ZNTEST_MACHINE", "host"}, {"ZNTEST_HOST_SYSFS", t.root}};
    struct Case {
        const char* keys;  // the card chosen from the list
        const char* expect;
    } cases[] = {
        {"1", "host machine: 0000:00:03.0 has no IOMMU group: this PC runs without an IOMMU;"},
        {"2", "host machine: 0000:00:05.0 is bound to no driver, not to vfio-pci; bind it:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ProgramRun r = run_zntest("/v", env, c.keys);
        EXPECT_EQ(exit_code(r.status), 2);
        ASSERT_EQ(r.errors.size(), 1u) << r.out;
        EXPECT_EQ(r.errors[0].rfind(c.expect, 0), 0u) << r.errors[0];
    }
    // Without root the machine does not start at all.
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
        ProgramRun r = run_zntest("/v", env, "", "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ");
        EXPECT_EQ(exit_code(r.status), 2);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].rfind("host machine: needs root", 0), 0u) << r.errors[0];
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// ---- This PC's own devices -----------------------------------------------------------------------

namespace {

struct RealDevice {
    std::string name, driver;
    uint32_t id = 0, class_code = 0;
};

uint32_t hex_file(const std::string& path) { return static_cast<uint32_t>(std::strtoul(read_file(path).c_str(), nullptr, 16)); }

std::map<std::string, std::string> snapshot_configs(const std::vector<host::SysfsDevice>& devices) {
    std::map<std::string, std::string> out;
    for (const host::SysfsDevice& d : devices) out[d.name] = read_file(d.path + "/config");
    return out;
}

}  // namespace

TEST(HostRealPci, TheNetworkDeviceIsListedAndRefusedAndNoConfigurationChanges) {
    std::vector<host::SysfsDevice> devices = host::list_pci_devices("/sys");
    if (devices.empty()) GTEST_SKIP() << "/sys lists no PCI devices here";
    if (geteuid() != 0) GTEST_SKIP() << "the host machine needs root";
    // The cards the program finds: function 0 of a network controller on buses 0 to 31.
    std::vector<RealDevice> cards;
    for (const host::SysfsDevice& d : devices) {
        uint32_t cls = hex_file(d.path + "/class");
        if ((cls >> 16) != 0x02 || d.function != 0 || d.bus >= 32) continue;
        cards.push_back({d.name, d.driver, hex_file(d.path + "/device") << 16 | hex_file(d.path + "/vendor"), cls});
    }
    std::map<std::string, std::string> before = snapshot_configs(devices);

    // The first card, confirmed as another maker's where it is one; a card that is no
    // driver's is not taken here.
    if (!cards.empty() && (cards[0].driver.empty() || cards[0].driver == "vfio-pci"))
        GTEST_SKIP() << cards[0].name << " is held by no driver: it is not to be touched by a test";
    std::string keys = cards.size() > 1 ? "1y" : "y";
    ProgramRun r = run_zntest("/v", {{"ZNTEST_MACHINE", "host"}}, keys);
    std::string all = r.out;
    for (const std::string& l : r.errors) all += "\n" + l;
    if (cards.empty()) {
        EXPECT_NE(r.out.find("No any PCI Ethernet card in this system"), std::string::npos) << all;
    } else {
        const RealDevice& c = cards[0];
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04X:%04X", c.id & 0xFFFF, c.id >> 16);
        if (cards.size() > 1) {
            for (const RealDevice& other : cards) {
                char row[64];
                std::snprintf(row, sizeof row, "%04X   ----   %04X", other.id & 0xFFFF, other.id >> 16);
                EXPECT_NE(r.out.find(row), std::string::npos) << row << " in\n" << all;
            }
        }
        EXPECT_EQ(exit_code(r.status), 2) << all;
        ASSERT_FALSE(r.errors.empty()) << all;
        EXPECT_EQ(r.errors[0], "host machine: the card " + c.name + " (" + ids + ") is held by the kernel driver " +
                                   c.driver + "; nothing was done to it. To hand it over (the PC loses what that "
                                   "driver gave it), as root:")
            << all;
    }
    std::map<std::string, std::string> after = snapshot_configs(devices);
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(after[name].size(), bytes.size()) << name;
        EXPECT_TRUE(after[name] == bytes) << "the configuration space of " << name << " changed";
    }
}

// ---- Every end of the run stops the controller before the DMA pool goes ------------------------

namespace {

class HostEndings : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
        temp_.write("machine.toml", MachineText{.cards = {CardText{.cable = "loopback"}}}.text());
        env_ = machine_env(MachineKind::host, dir_ + "/machine.toml");
        env_["ZNTEST_HOST_TRACE"] = dir_ + "/trace";
    }
    std::vector<std::string> trace() const { return lines_of(read_file(dir_ + "/trace")); }

    // The card was written, then the last lines stop it and only then give back the pool.
    static void expect_orderly_teardown(const std::vector<std::string>& lines) {
        long at = -1;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == "teardown") at = static_cast<long>(i);
        ASSERT_GT(at, 2) << "the card was used, then torn down";
        std::vector<std::string> tail(lines.begin() + at, lines.end());
        ASSERT_GE(tail.size(), 7u);
        EXPECT_EQ(tail[1].rfind("bar-write 0 30 ", 0), 0u) << tail[1];
        EXPECT_EQ(tail[2], "bar-write 0 38 0 4");
        EXPECT_EQ(tail[3], "bar-write 0 0 1 4");
        EXPECT_EQ(tail[4].rfind("config-write 4 ", 0), 0u) << tail[4];
        EXPECT_EQ(tail[5], "reset-not-offered");
        EXPECT_EQ(tail[6].rfind("unmap-pool ", 0), 0u) << tail[6];
        EXPECT_EQ(tail.size(), 7u) << "nothing after the pool went";
    }

    TempDir temp_{"zntest-endings"};
    std::string dir_;
    std::map<std::string, std::string> env_;
};

bool menu_ready(const ScreenDump& d) { return d.attr[11][50] == 0x4B; }

}  // namespace

TEST_F(HostEndings, NormalEnd) {
    TmuxSession s("/v", env_, 80, 25);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.wait_for_screen(menu_ready, RUN_MS)) << s.capture();
    s.send_keys("Escape");
    int status = -1;
    ASSERT_TRUE(s.wait_exit(RUN_MS, &status)) << s.capture();
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines = trace();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("map-pool ", 0), 0u);
    expect_orderly_teardown(lines);
}

TEST_F(HostEndings, EndWithAnError) {
    // The unattended run with a c46.pkt it cannot use: it ends with its status, and no
    // register restore of its own; the machine still stops the controller.
    std::ofstream(dir_ + "/c46.pkt") << "zz\n";
    ProgramRun r = run_zntest("eep", env_, "", "cd '" + dir_ + "' && ");
    EXPECT_EQ(exit_code(r.status), 5) << r.out;
    expect_orderly_teardown(trace());
}

TEST_F(HostEndings, EndBySignal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        TmuxSession s("/v", env_, 80, 25);
        ASSERT_TRUE(s.started());
        ASSERT_TRUE(s.wait_for_screen(menu_ready, RUN_MS)) << s.capture();
        ASSERT_TRUE(s.signal_program(sig));
        int status = -1;
        ASSERT_TRUE(s.wait_exit(RUN_MS, &status)) << s.capture();
        EXPECT_EQ(status, 128 + sig);
        expect_orderly_teardown(trace());
    }
}

TEST_F(HostEndings, EndByACrash) {
    TmuxSession s("/v", env_, 80, 25);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.wait_for_screen(menu_ready, RUN_MS)) << s.capture();
    ASSERT_TRUE(s.signal_program(SIGSEGV));
    int status = -1;
    ASSERT_TRUE(s.wait_exit(RUN_MS, &status)) << s.capture();
    EXPECT_EQ(status, 128 + SIGSEGV);
    std::vector<std::string> lines = trace();
    long at = -1;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "emergency-stop") at = static_cast<long>(i);
    ASSERT_GT(at, 0) << read_file(dir_ + "/trace");
    std::vector<std::string> tail(lines.begin() + at, lines.end());
    ASSERT_EQ(tail.size(), 5u) << "the pool is left to the kernel";
    EXPECT_EQ(tail[1].rfind("bar-write 0 30 ", 0), 0u) << tail[1];
    EXPECT_EQ(tail[2], "bar-write 0 38 0 4");
    EXPECT_EQ(tail[3], "bar-write 0 0 1 4");
    EXPECT_EQ(tail[4].rfind("config-write 4 ", 0), 0u) << tail[4];
}
