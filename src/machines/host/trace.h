// A trace of what the host machine does to the card, one line per write, mapping and
// interrupt unmask, for the user who wants to see it (ZNTEST_HOST_TRACE) and for the
// tests of the order of the teardown. Lines are formatted without the allocator and
// written with write(2), so that the crash path can trace too.
#pragma once

#include <cstdint>
#include <memory>

#include "machines/host/pci_function.h"

namespace host {

// Writes "<what> <hex>..." as one line to fd (nothing when fd is negative).
void trace_line(int fd, const char* what, const uint64_t* values = nullptr, int count = 0);

// The function with every write, map, unmap, reset and unmask traced to fd.
std::unique_ptr<PciFunction> traced(std::unique_ptr<PciFunction> inner, int fd);

}  // namespace host
