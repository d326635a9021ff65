/*
 * Reads one environment variable and passes error on to the chosen factory.
 */
#include "machines/machine_choice.h"

#include <cstdlib>
#include <cstring>

#include "machines/host/host_machine.h"
#include "machines/sim/sim_pc.h"

std::unique_ptr<Machine> machine_from_environment(std::string& error) {
    const char* name = std::getenv("ZNTEST_MACHINE");
    // The null test must precede strcmp; "Host" falls through to sim.
    if (name != nullptr && std::strcmp(name, "host") == 0) return host::machine_from_environment(error);
    return sim::machine_from_environment(error);
}
