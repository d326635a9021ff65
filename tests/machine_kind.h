// The machines the whole-program tests run on: the simulated PC of a machine file,
// and the host machine with that file's cards standing in for the PC's own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

enum class MachineKind { sim, host };

inline std::string machine_kind_name(MachineKind k) { return k == MachineKind::sim ? "sim" : "host"; }

struct MachineKindName {
    std::string operator()(const testing::TestParamInfo<MachineKind>& i) const { return machine_kind_name(i.param); }
};

#define ON_EVERY_MACHINE testing::Values(MachineKind::sim, MachineKind::host), MachineKindName()

// The environment that runs the program on the cards of the machine file. The host
// machine sees no devices of this PC beside them (its device tree is an empty one).
inline std::map<std::string, std::string> machine_env(MachineKind kind, const std::string& file) {
    if (kind == MachineKind::sim) return {{"ZNTEST_MACHINE", file}};
    return {{"ZNTEST_MACHINE", "host"}, {"ZNTEST_HOST_BACKING", file}, {"ZNTEST_HOST_SYSFS", file + ".no-devices"}};
}
