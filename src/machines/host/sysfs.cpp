/*
 * Lists the PCI functions of domain 0 from a sysfs tree and reads their configuration files. The
 * address comes from each entry's name and the driver from a link in its directory, while
 * ConfigFile keeps one descriptor for its lifetime and answers all ones where a read gives
 * nothing.
 */
#include "machines/host/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fileio/read_file.h"

namespace host {

namespace {

// "DDDD:BB:DD.F", all hexadecimal.
bool parse_name(const char* text, unsigned& domain, unsigned& bus, unsigned& device, unsigned& function) {
    char tail = 0;
    if (std::strlen(text) != 12) return false;
    // The extra %c catches trailing text: a fifth conversion makes the count differ from 4.
    if (std::sscanf(text, "%4x:%2x:%2x.%1x%c", &domain, &bus, &device, &function, &tail) != 4) return false;
    return device < 32 && function < 8;
}

}  // namespace

std::string link_name(const std::string& link) {
    char target[4096];
    // readlink() adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    std::string t(target, static_cast<std::size_t>(n));
    std::size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

std::vector<SysfsDevice> list_pci_devices(const std::string& root) {
    std::vector<SysfsDevice> out;
    std::string dir = root + "/bus/pci/devices";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        unsigned domain = 0, bus = 0, device = 0, function = 0;
        if (!parse_name(e->d_name, domain, bus, device, function) || domain != 0) continue;
        SysfsDevice dev;
        dev.name = e->d_name;
        dev.bus = static_cast<uint8_t>(bus);
        dev.device = static_cast<uint8_t>(device);
        dev.function = static_cast<uint8_t>(function);
        dev.path = dir + "/" + e->d_name;
        dev.driver = link_name(dev.path + "/driver");
        out.push_back(dev);
    }
    closedir(d);
    // readdir() promises no order. The names have fixed width, so sorting them as text sorts by
    // address.
    std::sort(out.begin(), out.end(), [](const SysfsDevice& a, const SysfsDevice& b) { return a.name < b.name; });
    return out;
}

ConfigFile::ConfigFile(const std::string& path) {
    fileio::ReadProblem p;
    fd_ = fileio::open_regular(path, p);
    if (fd_ < 0 && p.why != fileio::Refusal::missing) problem_ = p.text();
}

ConfigFile::~ConfigFile() {
    if (fd_ >= 0) close(fd_);
}

uint32_t ConfigFile::read(uint16_t offset, int width) const {
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (fd_ >= 0) {
        ssize_t got = pread(fd_, bytes, static_cast<std::size_t>(width), offset);
        for (ssize_t i = got < 0 ? 0 : got; i < width; ++i) bytes[i] = 0xFF;
    }
    uint32_t v = 0;
    // Configuration space is little-endian: bytes 34 12 give 0x1234.
    for (int i = width - 1; i >= 0; --i) v = v << 8 | bytes[i];
    return v;
}

}  // namespace host
