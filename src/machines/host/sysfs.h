// The PC's PCI devices as the kernel lists them under <root>/bus/pci/devices: their
// configuration files (only ever read here), the drivers that hold them and their
// IOMMU groups. The root is /sys, or a tree of the same shape in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct SysfsDevice {
    std::string name;  // "0000:00:03.0"
    uint8_t bus = 0, device = 0, function = 0;
    std::string path;    // its directory
    std::string driver;  // the driver bound to it, "" when none
};

// The functions of PCI domain 0 (the only one configuration mechanism #1 reaches),
// sorted by address.
std::vector<SysfsDevice> list_pci_devices(const std::string& root);

// The name of the last element of a symbolic link's target ("" when `link` is none).
std::string link_name(const std::string& link);

// A device's configuration file, open for reading only. Bytes the file does not give
// (past its end, or past the first 64 for a user other than root) read as all ones.
// Anything but a regular file at the path (a FIFO, a device) is not opened; the
// device then reads as absent.
class ConfigFile {
public:
    explicit ConfigFile(const std::string& path);
    ~ConfigFile();
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;
    bool is_open() const { return fd_ >= 0; }
    // Why the file is not open ("" when it is, or when nothing stands at the path).
    const std::string& problem() const { return problem_; }
    uint32_t read(uint16_t offset, int width) const;

private:
    int fd_ = -1;
    std::string problem_;
};

}  // namespace host
