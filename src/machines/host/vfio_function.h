// A PCI function handed to the program by the kernel's VFIO driver (vfio-pci): its
// configuration space and BARs through the device's regions, DMA through the type-1
// IOMMU (or VFIO's no-IOMMU mode when the user asks for it), INTx through an eventfd.
#pragma once

#include <memory>
#include <string>

#include "machines/host/pci_function.h"
#include "machines/host/sysfs.h"

namespace host {

struct VfioOptions {
    std::string sysfs_root = "/sys";
    std::string dev_root = "/dev";
    // VFIO's no-IOMMU mode: DMA to locked pages at their physical addresses.
    bool noiommu = false;
};

// Opens the device for the program; on failure returns nullptr with one line in
// `error` that names what is missing and how to provide it. Nothing is written to
// the device before every check has passed.
std::unique_ptr<PciFunction> open_vfio(const SysfsDevice& device, const VfioOptions& options, std::string& error);

}  // namespace host
