/*
 * Opens a PCI device through VFIO and carries its register, configuration, DMA and interrupt
 * accesses. open() runs its steps in a fixed order and stops at the first that fails, with one
 * line in error: sysfs checks, then container, group, device, regions and INTx. What a step finds
 * goes to later ones in Opening or in the object, whose destructor closes what a failed open left
 * behind. Register accesses are then preads and pwrites at a region's place in the device file.
 * The pool is mapped by the IOMMU or, in no-IOMMU mode, found among locked physical pages.
 */
#include "machines/host/vfio_function.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fileio/read_file.h"

namespace host {

namespace {

constexpr uint64_t FOUR_GB = 0x100000000ull;
constexpr uint64_t LOWEST_POOL_ADDRESS = 0x00100000;  // above the first megabyte
constexpr std::size_t PAGE = 4096;
constexpr std::size_t HUGE_PAGE = 2u << 20;
// An entry of /proc/self/pagemap is 64 bits: bit 63 says that the page is in memory, and the low
// 55 bits hold its physical frame number.
constexpr uint64_t PAGEMAP_PRESENT = 1ull << 63;
constexpr uint64_t PAGEMAP_PFN_MASK = (1ull << 55) - 1;
// Drivers that leave a device of the group free for VFIO.
const char* const FREE_DRIVERS[] = {"", "vfio-pci", "pci-stub", "pcieport"};

std::string errno_text() { return std::strerror(errno); }

// The first line of a small file of the kernel's ("" when it cannot be read).
std::string read_line(const std::string& path) {
    constexpr std::size_t LINE_BOUND = 4096;
    std::string text;
    bool more = false;
    fileio::ReadProblem problem;
    if (!fileio::read_start(path, LINE_BOUND, text, more, problem)) return "";
    return text.substr(0, text.find('\n'));
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

const std::string NOIOMMU_PARAMETER = "/module/vfio/parameters/enable_unsafe_noiommu_mode";

// `offset` is where the region begins in the device's file, so register 0x18 of a BAR is read at
// offset + 0x18.
struct Region {
    bool present = false;
    bool io = false;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// What the steps of opening a device share: the device, the user's options and what
// the earlier steps found.
struct Opening {
    // Both references point at open()'s arguments, so an Opening must not outlive that call.
    const SysfsDevice& dev;
    const VfioOptions& options;
    std::string bind_hint;  // the commands that hand the device to vfio-pci
    std::string group;      // its IOMMU group
    int iommu_type = 0;
    vfio_device_info info{};
};

// The descriptors start at -1 and are filled in one by one, so an object whose open() stopped
// halfway can still be destroyed. An eventfd_ of -1 also means that the device has no INTx.
class VfioFunction : public PciFunction {
public:
    ~VfioFunction() override {
        if (device_ >= 0 && eventfd_ >= 0) {
            // With no data and a count of zero, the trigger action disables the whole interrupt
            // index, so the kernel lets go of the eventfd before it is closed.
            vfio_irq_set off{};
            off.argsz = sizeof off;
            off.flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER;
            off.index = VFIO_PCI_INTX_IRQ_INDEX;
            ioctl(device_, VFIO_DEVICE_SET_IRQS, &off);
        }
        if (eventfd_ >= 0) close(eventfd_);
        if (device_ >= 0) close(device_);
        if (group_ >= 0) close(group_);
        if (container_ >= 0) close(container_);
    }

    std::string name() const override { return name_; }

    uint32_t config_read(uint16_t offset, int width) override {
        // read_at() takes the position in the device file and the offset within the region; only
        // the second is checked against the region's size.
        return read_at(config_.offset + offset, config_.size, offset, width);
    }
    void config_write(uint16_t offset, uint32_t value, int width) override {
        write_at(config_.offset + offset, config_.size, offset, value, width);
    }

    BarInfo bar(int index) override {
        BarInfo b;
        if (index < 0 || index >= BAR_COUNT) return b;
        b.present = bars_[index].present;
        b.io = bars_[index].io;
        b.size = bars_[index].size;
        return b;
    }
    uint32_t bar_read(int index, uint64_t offset, int width) override {
        if (index < 0 || index >= BAR_COUNT || !bars_[index].present) return 0xFFFFFFFFu;
        return read_at(bars_[index].offset + offset, bars_[index].size, offset, width);
    }
    void bar_write(int index, uint64_t offset, uint32_t value, int width) override {
        if (index < 0 || index >= BAR_COUNT || !bars_[index].present) return;
        write_at(bars_[index].offset + offset, bars_[index].size, offset, value, width);
    }

    std::vector<IovaRange> iova_ranges() override { return ranges_; }

    bool map_pool(std::size_t bytes, DmaPool& pool, std::string& error) override {
        return noiommu_ ? map_locked_pool(bytes, pool, error) : map_iommu_pool(bytes, pool, error);
    }

    void unmap_pool(DmaPool& pool) override {
        // Without an IOMMU there is no mapping to undo. A pool already unmapped has a null base,
        // so a second call does nothing. The size must be the rounded one used for mapping, as the
        // type-1 version 2 interface refuses to split a mapping.
        if (!noiommu_ && pool.base != nullptr) {
            vfio_iommu_type1_dma_unmap unmap{};
            unmap.argsz = sizeof unmap;
            unmap.iova = pool.bus;
            unmap.size = mapped_bytes_;
            ioctl(container_, VFIO_IOMMU_UNMAP_DMA, &unmap);
        }
        // The pages stay in the process until it ends: the program's thread may still
        // be writing a descriptor while another thread ends the run.
        pool = DmaPool{};
    }

    int intx_eventfd() override { return eventfd_; }
    void intx_unmask() override {
        if (eventfd_ < 0) return;
        // INTx is level-triggered and the kernel masks it on each signal, so without this request
        // the first interrupt would also be the last.
        vfio_irq_set unmask{};
        unmask.argsz = sizeof unmask;
        unmask.flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK;
        unmask.index = VFIO_PCI_INTX_IRQ_INDEX;
        unmask.start = 0;
        unmask.count = 1;
        ioctl(device_, VFIO_DEVICE_SET_IRQS, &unmask);
    }

    bool reset() override { return can_reset_ && ioctl(device_, VFIO_DEVICE_RESET) == 0; }

    bool open(const SysfsDevice& dev, const VfioOptions& options, std::string& error);

private:
    // pread and pwrite only: these may run in a fatal signal's handler.
    uint32_t read_at(uint64_t at, uint64_t size, uint64_t offset, int width) const {
        // Regions share one file, so an access past the end of one could reach another. With size
        // 0x100, offset 0xFE and width 4 the end is 0x102, and the read gives all ones. The width
        // must not exceed the four bytes of the buffer.
        if (offset + static_cast<uint64_t>(width) > size) return 0xFFFFFFFFu;
        uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        // A short read counts as a failure, so a value is never made up partly of filler bytes.
        if (pread(device_, b, static_cast<std::size_t>(width), static_cast<off_t>(at)) != width) return 0xFFFFFFFFu;
        uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = v << 8 | b[i];
        return v;
    }
    void write_at(uint64_t at, uint64_t size, uint64_t offset, uint32_t value, int width) const {
        if (offset + static_cast<uint64_t>(width) > size) return;
        uint8_t b[4];
        // The lowest byte goes first, as PCI registers are little-endian: 0x1234 with width 2 is
        // written as 34 12.
        for (int i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
        ssize_t n = pwrite(device_, b, static_cast<std::size_t>(width), static_cast<off_t>(at));
        (void)n;
    }

    // False means that the kernel did not describe the region at all. A BAR the device lacks can
    // be described with size zero, which returns true with `present` false, so callers test both.
    bool region(uint32_t index, Region& out) {
        vfio_region_info info{};
        info.argsz = sizeof info;
        info.index = index;
        if (ioctl(device_, VFIO_DEVICE_GET_REGION_INFO, &info) != 0) return false;
        out.present = info.size > 0 && (info.flags & VFIO_REGION_INFO_FLAG_READ);
        out.size = info.size;
        out.offset = info.offset;
        return true;
    }

    bool open_container(const Opening& o, std::string& error);
    bool choose_iommu_type(Opening& o, std::string& error);
    bool open_group(const Opening& o, std::string& error);
    bool check_group_viable(const Opening& o, std::string& error);
    bool set_container_and_iommu(const Opening& o, std::string& error);
    bool read_dma_ranges(std::string& error);
    bool get_device(Opening& o, std::string& error);
    bool read_regions(const Opening& o, std::string& error);
    bool set_up_intx(const Opening& o, std::string& error);

    bool read_iova_ranges();
    bool map_iommu_pool(std::size_t bytes, DmaPool& pool, std::string& error);
    bool map_locked_pool(std::size_t bytes, DmaPool& pool, std::string& error);

    std::string name_;
    bool noiommu_ = false;
    int container_ = -1, group_ = -1, device_ = -1, eventfd_ = -1;
    bool can_reset_ = false;
    Region config_;
    Region bars_[BAR_COUNT];
    std::vector<IovaRange> ranges_;
    std::size_t mapped_bytes_ = 0;
};

// The usable ranges, from the capability chain of the IOMMU's information; without
// the capability (an old kernel), all of the 32-bit space.
bool VfioFunction::read_iova_ranges() {
    std::vector<uint8_t> buf(sizeof(vfio_iommu_type1_info));
    auto* info = reinterpret_cast<vfio_iommu_type1_info*>(buf.data());
    info->argsz = static_cast<uint32_t>(buf.size());
    // The first call has room for the fixed part only. When the kernel has more to tell, it puts
    // the size it needs in argsz, and the call is repeated with a buffer that large.
    if (ioctl(container_, VFIO_IOMMU_GET_INFO, info) != 0) return false;
    if (info->argsz > buf.size()) {
        uint32_t need = info->argsz;
        buf.assign(need, 0);
        // The assign may have moved the buffer, so the old pointer cannot be used any more.
        info = reinterpret_cast<vfio_iommu_type1_info*>(buf.data());
        info->argsz = need;
        if (ioctl(container_, VFIO_IOMMU_GET_INFO, info) != 0) return false;
    }
    ranges_.clear();
    if ((info->flags & VFIO_IOMMU_INFO_CAPS) && info->cap_offset != 0) {
        uint32_t at = info->cap_offset;
        // Capabilities are linked by offsets from the start of the buffer, and each header must
        // lie inside it before it is read.
        while (at != 0 && at + sizeof(vfio_info_cap_header) <= buf.size()) {
            auto* cap = reinterpret_cast<vfio_info_cap_header*>(buf.data() + at);
            if (cap->id == VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE &&
                at + sizeof(vfio_iommu_type1_info_cap_iova_range) <= buf.size()) {
                auto* r = reinterpret_cast<vfio_iommu_type1_info_cap_iova_range*>(cap);
                for (uint32_t i = 0; i < r->nr_iovas; ++i) {
                    // The end of entry i, counted from the start of the buffer; an entry that
                    // would run past the end stops the loop before it is read.
                    std::size_t end = at + sizeof *r + (i + 1) * sizeof(vfio_iova_range);
                    if (end > buf.size()) break;
                    ranges_.push_back(IovaRange{r->iova_ranges[i].start, r->iova_ranges[i].end});
                }
            }
            // Links must lead forward. This ends the chain at a next of zero and keeps a link to
            // an earlier place from looping for ever.
            if (cap->next <= at) break;
            at = cap->next;
        }
    }
    if (ranges_.empty()) ranges_.push_back(IovaRange{0, FOUR_GB - 1});
    return true;
}

bool VfioFunction::map_iommu_pool(std::size_t bytes, DmaPool& pool, std::string& error) {
    // Mappings are made in whole pages, so the size is rounded up: 5000 bytes become 8192.
    std::size_t size = (bytes + PAGE - 1) & ~(PAGE - 1);
    uint64_t iova = 0;
    bool found = false;
    for (const IovaRange& r : ranges_) {
        // Each range is cut to what lies between the first megabyte and 4 GB. A range of 0 to
        // 0xFEDFFFFF becomes 0x100000 to 0xFEDFFFFF and places the pool at 0x100000.
        uint64_t start = r.first < LOWEST_POOL_ADDRESS ? LOWEST_POOL_ADDRESS : r.first;
        start = (start + PAGE - 1) & ~static_cast<uint64_t>(PAGE - 1);
        uint64_t last = r.last < FOUR_GB - 1 ? r.last : FOUR_GB - 1;
        // A range wholly above 4 GB has start beyond last after the cut. That is tested first
        // because the unsigned subtraction would wrap to a huge size. Both ends are included,
        // hence the + 1.
        if (start <= last && last - start + 1 >= size) {
            iova = start;
            found = true;
            break;
        }
    }
    if (!found) {
        error = "host machine: the IOMMU offers " + name_ + " no " + std::to_string(size / 1024) +
                " KB of bus addresses below 4 GB (the controller's descriptors hold 32-bit addresses)";
        return false;
    }
    // The pages may lie anywhere in physical memory, since the IOMMU shows them to the card as one
    // run starting at iova.
    void* va = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (va == MAP_FAILED) {
        error = "host machine: no memory for the DMA pool: " + errno_text();
        return false;
    }
    vfio_iommu_type1_dma_map map{};
    map.argsz = sizeof map;
    // These are the card's rights over the memory, not the process's: it has to read from the pool
    // and write into it.
    map.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
    map.vaddr = reinterpret_cast<uintptr_t>(va);
    map.iova = iova;
    map.size = size;
    if (ioctl(container_, VFIO_IOMMU_MAP_DMA, &map) != 0) {
        error = "host machine: the IOMMU would not map the DMA pool for " + name_ + ": " + errno_text() +
                " (locked memory limit: ulimit -l)";
        munmap(va, size);
        return false;
    }
    std::memset(va, 0, size);
    mapped_bytes_ = size;
    pool.base = static_cast<uint8_t*>(va);
    pool.bytes = size;
    // The cast loses nothing, because the search kept the whole pool below 4 GB.
    pool.bus = static_cast<uint32_t>(iova);
    return true;
}

// No IOMMU: the card reaches physical memory, so the pool must be locked pages that
// lie one after the other in physical memory, below 4 GB. A huge page (reserved, or
// transparent) gives two megabytes of them.
bool VfioFunction::map_locked_pool(std::size_t bytes, DmaPool& pool, std::string& error) {
    // Twice the size, so that an aligned huge page fits wherever the mapping starts: from 0x123000
    // the aligned area runs from 0x200000 to 0x400000, inside the mapping's end at 0x523000.
    std::size_t span = 2 * HUGE_PAGE;
    // A reserved huge page is tried first. The call fails when none is available, and ordinary
    // memory with a request for a transparent one is used instead.
    void* raw = mmap(nullptr, HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    uint8_t* area = nullptr;
    std::size_t area_bytes = HUGE_PAGE;
    if (raw != MAP_FAILED) {
        area = static_cast<uint8_t*>(raw);
    } else {
        raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            error = "host machine: no memory for the DMA pool: " + errno_text();
            return false;
        }
        auto aligned = (reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) & ~static_cast<uintptr_t>(HUGE_PAGE - 1);
        area = reinterpret_cast<uint8_t*>(aligned);
        // Must come before the memory is first touched, as that is when the kernel picks the page
        // size. It is only a request: with small pages the search below still looks for a long
        // enough run.
        madvise(area, HUGE_PAGE, MADV_HUGEPAGE);
    }
    // Touching the pages makes the kernel supply them, so that they have physical addresses to
    // look up.
    std::memset(area, 0, area_bytes);
    // Keeps the pages from being swapped out, which would take away the physical addresses the
    // card is given.
    if (mlock(area, area_bytes) != 0) {
        error = "host machine: the DMA pool could not be locked in memory: " + errno_text();
        return false;
    }
    int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) {
        error = "host machine: /proc/self/pagemap cannot be read: " + errno_text();
        return false;
    }
    // The longest run of pages that follow each other physically, below 4 GB.
    std::size_t pages = area_bytes / PAGE, best_start = 0, best_len = 0, run_start = 0, run_len = 0;
    uint64_t best_phys = 0, run_phys = 0, prev_phys = 0;
    for (std::size_t i = 0; i < pages; ++i) {
        uint64_t entry = 0;
        // The file holds one 8-byte entry for each virtual page: address 0x200000 is page 0x200,
        // whose entry is at byte 0x1000.
        off_t at = static_cast<off_t>((reinterpret_cast<uintptr_t>(area) / PAGE + i) * sizeof entry);
        uint64_t phys = 0;
        if (pread(pagemap, &entry, sizeof entry, at) == sizeof entry && (entry & PAGEMAP_PRESENT))
            phys = (entry & PAGEMAP_PFN_MASK) * PAGE;
        // Zero stands for an entry that could not be read or a page not in memory. It is also what
        // the kernel shows a reader without the privilege to see frame numbers, in which case no
        // page is usable and the search fails.
        bool usable = phys != 0 && phys + PAGE <= FOUR_GB;
        // A page extends the run only if it follows the previous one physically. Pages at 0x5000,
        // 0x6000 and 0x9000 make a run of two, then start a new one at 0x9000, and the best stays
        // at two.
        if (usable && run_len > 0 && phys == prev_phys + PAGE) {
            ++run_len;
        } else if (usable) {
            run_start = i;
            run_len = 1;
            run_phys = phys;
        } else {
            run_len = 0;
        }
        if (run_len > best_len) {
            best_len = run_len;
            best_start = run_start;
            best_phys = run_phys;
        }
        prev_phys = phys;
    }
    close(pagemap);
    if (best_len * PAGE < bytes) {
        error = "host machine: no-IOMMU mode found no " + std::to_string(bytes / 1024) +
                " KB of physically contiguous memory below 4 GB (reserve a huge page: "
                "echo 4 > /proc/sys/vm/nr_hugepages)";
        return false;
    }
    pool.base = area + best_start * PAGE;
    // The pool is the whole run, which can be larger than asked for: a full huge page gives 2 MB
    // for a request of 256 KB.
    pool.bytes = best_len * PAGE;
    pool.bus = static_cast<uint32_t>(best_phys);
    return true;
}

// ---- The checks that need nothing opened -------------------------------------

bool check_bound_to_vfio(const Opening& o, std::string& error) {
    if (o.dev.driver == "vfio-pci") return true;
    error = "host machine: " + o.dev.name + " is bound to " +
            (o.dev.driver.empty() ? std::string("no driver") : "the driver " + o.dev.driver) +
            ", not to vfio-pci; bind it: " + o.bind_hint;
    return false;
}

// No-IOMMU mode, when asked for: the kernel must have it, and have it on.
bool check_noiommu_mode(const Opening& o, std::string& error) {
    if (!o.options.noiommu) return true;
    std::string parameter = o.options.sysfs_root + NOIOMMU_PARAMETER;
    if (!exists(parameter)) {
        error = "host machine: this kernel's VFIO has no no-IOMMU mode (it was built without it); "
                "enable the IOMMU instead (intel_iommu=on or amd_iommu=on on the kernel command line)";
        return false;
    }
    // The kernel shows a boolean parameter as Y or N; "1" is taken as on too.
    std::string on = read_line(parameter);
    if (on != "Y" && on != "1") {
        error = "host machine: VFIO's no-IOMMU mode is off; turn it on with "
                "echo 1 > /sys/module/vfio/parameters/enable_unsafe_noiommu_mode (it taints the kernel), "
                "then bind the card to vfio-pci again";
        return false;
    }
    return true;
}

bool find_group(Opening& o, std::string& error) {
    // The link's target ends in the group's number, so ".../iommu_groups/7" gives "7", which later
    // names the group's file under dev_root.
    o.group = link_name(o.dev.path + "/iommu_group");
    if (!o.group.empty()) return true;
    error = o.options.noiommu
                ? "host machine: " + o.dev.name + " has no VFIO group although no-IOMMU mode is on; "
                      "bind it to vfio-pci again: " + o.bind_hint
                : "host machine: " + o.dev.name + " has no IOMMU group: this PC runs without an IOMMU; "
                      "enable it (in the firmware, and intel_iommu=on or amd_iommu=on on the kernel "
                      "command line), or use VFIO's no-IOMMU mode: echo 1 > "
                      "/sys/module/vfio/parameters/enable_unsafe_noiommu_mode and ZNTEST_HOST_NOIOMMU=1";
    return false;
}

// The other devices of the group that a driver doing DMA of its own holds, as
// "NAME (driver DRIVER), ..." ("" when there are none).
std::string group_members_in_use(const Opening& o) {
    std::string members = o.options.sysfs_root + "/kernel/iommu_groups/" + o.group + "/devices";
    std::string busy;
    // A directory that cannot be opened gives an empty answer, as if no other device were in use;
    // the kernel's own verdict in check_group_viable() then decides.
    if (DIR* d = opendir(members.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string other = e->d_name;
            if (other == "." || other == ".." || other == o.dev.name) continue;
            std::string driver = link_name(members + "/" + other + "/driver");
            bool free = false;
            // A device without a driver has an empty driver name, which matches the empty entry of
            // the list.
            for (const char* ok : FREE_DRIVERS) free = free || driver == ok;
            if (!free) busy += (busy.empty() ? "" : ", ") + other + " (driver " + driver + ")";
        }
        closedir(d);
    }
    return busy;
}

bool check_group_members_free(const Opening& o, std::string& error) {
    std::string busy = group_members_in_use(o);
    if (busy.empty()) return true;
    error = "host machine: the IOMMU group " + o.group + " of " + o.dev.name + " also holds " + busy +
            ", in use; VFIO hands over only a whole group: bind those devices to vfio-pci too or choose "
            "another slot for the card";
    return false;
}

// ---- The steps that open the container, the group and the device ----------------

bool VfioFunction::open_container(const Opening& o, std::string& error) {
    std::string container_path = o.options.dev_root + "/vfio/vfio";
    if (!exists(container_path)) {
        error = "host machine: no VFIO on this PC (" + container_path + " is missing); load it: modprobe vfio-pci";
        return false;
    }
    container_ = ::open(container_path.c_str(), O_RDWR | O_CLOEXEC);
    if (container_ < 0) {
        error = "host machine: " + container_path + " cannot be opened: " + errno_text();
        return false;
    }
    // Asked before any other request, because the structures and request numbers used from here on
    // belong to that version of the interface.
    if (ioctl(container_, VFIO_GET_API_VERSION) != VFIO_API_VERSION) {
        error = "host machine: this kernel's VFIO speaks another version of its interface";
        return false;
    }
    return true;
}

// The type-1 IOMMU, version 2 where the kernel has it; in no-IOMMU mode, that mode's.
bool VfioFunction::choose_iommu_type(Opening& o, std::string& error) {
    // The kernel answers zero for a type it does not support and a negative number on an error, so
    // only a positive answer counts. An iommu_type left at 0 means that none was found.
    if (noiommu_) {
        if (ioctl(container_, VFIO_CHECK_EXTENSION, VFIO_NOIOMMU_IOMMU) > 0) o.iommu_type = VFIO_NOIOMMU_IOMMU;
    } else if (ioctl(container_, VFIO_CHECK_EXTENSION, VFIO_TYPE1v2_IOMMU) > 0) {
        o.iommu_type = VFIO_TYPE1v2_IOMMU;
    } else if (ioctl(container_, VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU) > 0) {
        o.iommu_type = VFIO_TYPE1_IOMMU;
    }
    if (o.iommu_type != 0) return true;
    error = noiommu_ ? "host machine: VFIO offers no no-IOMMU container on this kernel"
                     : "host machine: VFIO offers no type-1 IOMMU on this PC (is the IOMMU enabled?)";
    return false;
}

bool VfioFunction::open_group(const Opening& o, std::string& error) {
    // With dev_root "/dev", group 7 is "/dev/vfio/7", or "/dev/vfio/noiommu-7" in no-IOMMU mode.
    std::string group_path = o.options.dev_root + "/vfio/" + (noiommu_ ? "noiommu-" : "") + o.group;
    group_ = ::open(group_path.c_str(), O_RDWR | O_CLOEXEC);
    if (group_ >= 0) return true;
    // VFIO lets a group be opened by one user at a time, so EBUSY has a message of its own.
    error = errno == EBUSY ? "host machine: the IOMMU group " + o.group + " of " + o.dev.name +
                                 " is in use by another program"
                           : "host machine: " + group_path + " cannot be opened: " + errno_text();
    return false;
}

bool VfioFunction::check_group_viable(const Opening& o, std::string& error) {
    vfio_group_status status{};
    status.argsz = sizeof status;
    // The kernel calls a group viable when no device in it is held by a driver that conflicts with
    // VFIO. This is its own check, beside the earlier one that could name the devices.
    if (ioctl(group_, VFIO_GROUP_GET_STATUS, &status) == 0 && (status.flags & VFIO_GROUP_FLAGS_VIABLE)) return true;
    error = "host machine: the IOMMU group " + o.group + " of " + o.dev.name +
            " holds other devices in use by drivers; bind them all to vfio-pci";
    return false;
}

bool VfioFunction::set_container_and_iommu(const Opening& o, std::string& error) {
    // The group has to join the container first: a container without a group accepts no IOMMU
    // type.
    if (ioctl(group_, VFIO_GROUP_SET_CONTAINER, &container_) == 0 &&
        ioctl(container_, VFIO_SET_IOMMU, o.iommu_type) == 0)
        return true;
    error = "host machine: VFIO would not set up the IOMMU for the group " + o.group + ": " + errno_text();
    return false;
}

// The bus addresses the pool may take: the IOMMU's ranges, or without one all of
// the 32-bit space.
bool VfioFunction::read_dma_ranges(std::string& error) {
    if (noiommu_) {
        // map_locked_pool() does not look at the ranges, so here they serve only callers of
        // iova_ranges().
        ranges_.push_back(IovaRange{0, FOUR_GB - 1});
        return true;
    }
    if (read_iova_ranges()) return true;
    error = "host machine: VFIO gave no information on the IOMMU: " + errno_text();
    return false;
}

bool VfioFunction::get_device(Opening& o, std::string& error) {
    device_ = ioctl(group_, VFIO_GROUP_GET_DEVICE_FD, o.dev.name.c_str());
    if (device_ < 0) {
        error = "host machine: VFIO would not open " + o.dev.name + ": " + errno_text();
        return false;
    }
    o.info.argsz = sizeof o.info;
    // The configuration space is a numbered region like the BARs, so the device must report more
    // regions than that index.
    if (ioctl(device_, VFIO_DEVICE_GET_INFO, &o.info) != 0 || !(o.info.flags & VFIO_DEVICE_FLAGS_PCI) ||
        o.info.num_regions <= VFIO_PCI_CONFIG_REGION_INDEX) {
        error = "host machine: VFIO does not describe " + o.dev.name + " as a PCI device";
        return false;
    }
    can_reset_ = o.info.flags & VFIO_DEVICE_FLAGS_RESET;
    return true;
}

// The configuration space, which the device must have, and the BARs it has.
bool VfioFunction::read_regions(const Opening& o, std::string& error) {
    // Has to come before the BARs, whose kind is read below through config_read() and so through
    // config_.
    if (!region(VFIO_PCI_CONFIG_REGION_INDEX, config_) || !config_.present) {
        error = "host machine: VFIO gives no configuration space of " + o.dev.name;
        return false;
    }
    for (int i = 0; i < BAR_COUNT; ++i) {
        if (!region(VFIO_PCI_BAR0_REGION_INDEX + static_cast<uint32_t>(i), bars_[i]) || !bars_[i].present) {
            // region() may have stored a size and an offset for a BAR that cannot be read;
            // clearing them makes bar() report it as plainly absent.
            bars_[i] = Region{};
            continue;
        }
        // BAR i is the 32-bit register at 0x10 + 4 * i, so BAR 2 is at 0x18, and its bit 0 is set
        // for I/O ports.
        bars_[i].io = config_read(static_cast<uint16_t>(0x10 + 4 * i), 4) & 1;
    }
    return true;
}

// The INTx, where the device has one, signalled through an eventfd.
bool VfioFunction::set_up_intx(const Opening& o, std::string& error) {
    vfio_irq_info irq{};
    irq.argsz = sizeof irq;
    irq.index = VFIO_PCI_INTX_IRQ_INDEX;
    // A device without INTx is no failure: eventfd_ stays -1, and intx_unmask() and the destructor
    // skip their requests.
    if (o.info.num_irqs <= VFIO_PCI_INTX_IRQ_INDEX || ioctl(device_, VFIO_DEVICE_GET_IRQ_INFO, &irq) != 0 ||
        irq.count == 0)
        return true;
    eventfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The set's data is one eventfd number after its header.
    alignas(vfio_irq_set) uint8_t buf[sizeof(vfio_irq_set) + sizeof(int32_t)] = {};
    auto* trigger = reinterpret_cast<vfio_irq_set*>(buf);
    // argsz covers the header and the descriptor number behind it, as the kernel takes both from
    // this one buffer.
    trigger->argsz = sizeof buf;
    trigger->flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
    trigger->index = VFIO_PCI_INTX_IRQ_INDEX;
    trigger->start = 0;
    trigger->count = 1;
    int32_t fd = eventfd_;
    std::memcpy(buf + sizeof(vfio_irq_set), &fd, sizeof fd);
    if (eventfd_ < 0 || ioctl(device_, VFIO_DEVICE_SET_IRQS, trigger) != 0) {
        error = "host machine: VFIO would not deliver the INTx of " + o.dev.name + ": " + errno_text();
        return false;
    }
    return true;
}

// The checks that need nothing opened come first.
bool VfioFunction::open(const SysfsDevice& dev, const VfioOptions& options, std::string& error) {
    name_ = dev.name;
    noiommu_ = options.noiommu;
    Opening o{dev, options, "modprobe vfio-pci; echo vfio-pci > /sys/bus/pci/devices/" + dev.name +
                                "/driver_override; echo " + dev.name + " > /sys/bus/pci/drivers_probe"};
    // The order is VFIO's own: the ranges and the device can be had only once the group is in a
    // container with its IOMMU type set, and the regions and INTx need the descriptor and the
    // counts that get_device() fetched.
    return check_bound_to_vfio(o, error) && check_noiommu_mode(o, error) && find_group(o, error) &&
           check_group_members_free(o, error) && open_container(o, error) && choose_iommu_type(o, error) &&
           open_group(o, error) && check_group_viable(o, error) && set_container_and_iommu(o, error) &&
           read_dma_ranges(error) && get_device(o, error) && read_regions(o, error) && set_up_intx(o, error);
}

}  // namespace

std::unique_ptr<PciFunction> open_vfio(const SysfsDevice& device, const VfioOptions& options, std::string& error) {
    auto f = std::make_unique<VfioFunction>();
    // On failure the object goes out of scope here, and its destructor closes the descriptors that
    // were opened.
    if (!f->open(device, options, error)) return nullptr;
    return f;
}

}  // namespace host
