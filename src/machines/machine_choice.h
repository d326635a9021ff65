// The machine the run uses, as the environment asks: ZNTEST_MACHINE=host the real PC
// under Linux, ZNTEST_MACHINE=<path> the simulated PC of that machine file, and the
// built-in simulated PC without it.
#pragma once

#include <memory>
#include <string>

#include "machines/machine.h"

// nullptr with one line in error when the machine asked for cannot be had.
std::unique_ptr<Machine> machine_from_environment(std::string& error);
