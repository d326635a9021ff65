# The floors of the source tree, from the ground up: a file may include the headers of
# its own folder and of the floors below it, never of a floor above it nor of another
# folder on its own floor. An entry names a folder (without the folders below it that
# have entries of their own) or a file without its extension (its header and its
# source). Run as a build step (cmake -P), it names every include that breaks the rule
# and fails the build.
#   cmake -DSOURCE_DIR=<the tree> -DSTAMP=<file written when all is well> -P include_floors.cmake
set(FLOORS
  "fileio"                          # the one way to read and write the files a user names
  "machines"                        # the machines behind the platform operations: their ground
                                    #   (a machine, PCI configuration, interrupt controllers, a region's allocator)
  "machines/sim/card|machines/recording"  # a simulated card: its configuration, its model, its slot;
                                    #   and the machine that records another's accesses
  "machines/sim"                    #   the simulated PC: its cards' bus, memory, scheduler, machine file
  "machines/host"                   #   the real PC through VFIO, simulated cards behind it when asked
  "machines/machine_choice"         #   the machine the environment asks for
  "platform"                        # the platform operations and the hosted services
  "base/model"                      # the program's base: registers, descriptors, rings
  "base/hw"                         #   port access, the timer tick, the card's interrupt
  "base/ui"                         #   screen, keyboard, menus
  "base/eeprom"                     #   the serial EEPROM protocol
  "base/netdiag"                    #   the test-frame conventions
  "base/adapter"                    #   discovery, initialization, the result records
  "eeprom|media|functest|netdiag|wol"  # the program's functions, side by side
  "core"                            # the front ends: entry, menus, the production run
  "host_main.cpp")                  # the process

list(LENGTH FLOORS floor_count)
math(EXPR last_floor "${floor_count} - 1")

# The floor and folder of a path below src/ (-1 and "" when it stands on none).
function(floor_of path out_floor out_folder)
  set(best_len 0)
  set(best_floor -1)
  set(best_folder "")
  string(LENGTH "${path}" path_len)
  foreach(i RANGE ${last_floor})
    list(GET FLOORS ${i} entry)
    string(REPLACE "|" ";" folders "${entry}")
    foreach(folder IN LISTS folders)
      string(LENGTH "${folder}" len)
      if(len LESS_EQUAL best_len OR len GREATER path_len)
        continue()
      endif()
      string(SUBSTRING "${path}" 0 ${len} head)
      if(NOT head STREQUAL folder)
        continue()
      endif()
      if(len LESS path_len)
        # A folder's files, or the files of that name with an extension.
        string(SUBSTRING "${path}" ${len} -1 rest)
        if(NOT rest MATCHES "^/" AND NOT rest MATCHES "^\\.[^/]*$")
          continue()
        endif()
      endif()
      set(best_len ${len})
      set(best_floor ${i})
      set(best_folder "${folder}")
    endforeach()
  endforeach()
  set(${out_floor} ${best_floor} PARENT_SCOPE)
  set(${out_folder} "${best_folder}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
set(problems "")
foreach(source IN LISTS sources)
  floor_of("${source}" from_floor from_folder)
  if(from_floor LESS 0)
    string(APPEND problems "  src/${source}: stands on no floor\n")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/src/${source}" includes REGEX "^#include \"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" target "${line}")
    floor_of("${target}" to_floor to_folder)
    if(to_floor LESS 0 OR to_folder STREQUAL from_folder)
      continue()
    endif()
    if(NOT to_floor LESS from_floor)
      string(APPEND problems "  src/${source} includes \"${target}\": ${to_folder} does not stand below ${from_folder}\n")
    endif()
  endforeach()
endforeach()
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "includes that cross the floors the wrong way:\n${problems}")
endif()
file(WRITE "${STAMP}" "the floors hold\n")
