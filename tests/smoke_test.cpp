/*
 * One PCI configuration address: 0x80000000 | 3 << 16 | 17 << 11 | 0x3C.
 */
#include <gtest/gtest.h>
#include "hw/port_access.h"
TEST(PortAccess, ConfigurationAddress) { EXPECT_EQ(pci_config_address(3, 17, 0x3C), 0x8003883Cu); }
