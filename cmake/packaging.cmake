# Installing and packaging: the four programs, their manual pages, the schema of the
# report records, the line pool's tables and the station example, nothing else (the
# tests, benchmarks and layering-check objects stay in the build tree).
include(GNUInstallDirs)

install(TARGETS zntest zntest-machine zntest-report zntest-pool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages go in compressed, as man reads them and Debian keeps them; -n keeps the
# name and time out of the header, so the same page gives the same bytes.
find_program(ZNTEST_GZIP gzip REQUIRED)
set(ZNTEST_MAN_PAGES zntest zntest-machine zntest-report zntest-pool)
set(ZNTEST_MAN_OUTPUTS)
foreach(page ${ZNTEST_MAN_PAGES})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${ZNTEST_GZIP} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.1 > ${out}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.1
    VERBATIM)
  list(APPEND ZNTEST_MAN_OUTPUTS ${out})
endforeach()
add_custom_target(zntest_man_pages ALL DEPENDS ${ZNTEST_MAN_OUTPUTS})
install(FILES ${ZNTEST_MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/zntest-report.schema.json sql/pool-schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/zntest)
# The station example, ready to run where it is installed: the script and its machine file.
install(PROGRAMS examples/station.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES examples/three-cards.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package: cpack -G DEB in the build directory.
set(ZNTEST_PACKAGE_MAINTAINER "zntest maintainers <zntest@zentrova.example>" CACHE STRING
  "Maintainer field of the Debian package: name <address>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zntest)
set(CPACK_PACKAGE_VENDOR Zentrova)
set(CPACK_PACKAGE_CONTACT "${ZNTEST_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test and EEPROM programming tool for ZT540xx Fast Ethernet cards")
# Lines of at most 79 characters: CPack indents each one for the control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "zntest finds the Zentrova ZT540xx PCI Fast Ethernet cards of a PC, brings the"
  "controller up at register level and offers full-screen, keyboard-driven"
  "functions in a terminal: a status panel, a controller self-test in internal"
  "loopback, network diagnostics between two PCs, reading, editing and"
  "programming the card's serial EEPROM (also unattended, one card after another"
  "on a production line), media selection and Wake-on-LAN tests."
  "It runs on a simulated PC with simulated cards by default, and on the real"
  "cards of the PC it runs on through VFIO. zntest-report judges the result"
  "records a test station keeps and writes them as a summary, JUnit XML or TAP.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZNTEST_PACKAGE_MAINTAINER}")
# The library packages the programs link against, with their versions, from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The station example reads the report records with it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3)
# Only the Debian package: no source archives.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
