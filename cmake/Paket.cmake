# The Debian package of marloxctl: what `cmake --install` puts beside the
# binary (manual page, bash completion, the log cleanup's systemd units,
# copyright and changelog) and the CPack settings that turn it into
# marloxctl_<version>_<arch>.deb. `scripts/package` builds it; the checks
# under tests/paket/ run with the other tests.

# Directories of the package get 0755. CPack's staging tree takes the modes
# of its directories from the umask, whatever these say, so whoever runs
# cpack sets umask 022 as well (scripts/package and the package check do).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(marlox_paket_dir ${PROJECT_BINARY_DIR}/paket)
set(marlox_man_gz ${marlox_paket_dir}/marloxctl.8.gz)
set(marlox_changelog_gz ${marlox_paket_dir}/changelog.gz)
# -n leaves name and time out of the gzip header, so the package is the
# same from the same sources.
add_custom_command(
  OUTPUT ${marlox_man_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${marlox_paket_dir}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/doc/marloxctl.8 > ${marlox_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/marloxctl.8
  VERBATIM)
add_custom_command(
  OUTPUT ${marlox_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${marlox_paket_dir}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${marlox_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(marlox_paket_dateien ALL DEPENDS ${marlox_man_gz} ${marlox_changelog_gz})

install(FILES ${marlox_man_gz} DESTINATION share/man/man8)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/marloxctl
        DESTINATION share/bash-completion/completions)
# The units go below the prefix, to <prefix>/lib/systemd/system, except with
# the prefix /usr (the package, an installation into the system): there they
# go to /lib/systemd/system, where Debian 12 keeps the units of its packages
# (merged /usr, but packages ship in /lib). Decided when installing, since
# `cmake --install --prefix` sets the prefix only then; file(INSTALL) puts
# DESTDIR in front, as CPack's staging needs.
set(marlox_einheiten "")
foreach(einheit marlox-logs-aufraeumen.service marlox-logs-aufraeumen.timer)
  string(APPEND marlox_einheiten " \"${PROJECT_SOURCE_DIR}/packaging/systemd/${einheit}\"")
endforeach()
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(marlox_einheiten_dir /lib/systemd/system)
  else()
    set(marlox_einheiten_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  endif()
  file(INSTALL DESTINATION \"\${marlox_einheiten_dir}\" TYPE FILE FILES${marlox_einheiten})
")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${marlox_changelog_gz}
        DESTINATION share/doc/marloxctl)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marloxctl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Marlox Betrieb <betrieb@marlox.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The PostgreSQL client and cryptographic libraries are loaded at run time by
# the control-plane commands, so the linked-library scan does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5, libssl3")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Verwaltungswerkzeug der Marlox-Hosting-Plattform")
set(CPACK_PACKAGE_DESCRIPTION
    "Auf dem Rechner der Control Plane arbeitet marloxctl direkt auf deren
PostgreSQL-Datenbank: Notzugangs-Token, Entsperren von Konten,
Bootstrap-Token für neue Nodes, Rollen der Nodes, die TLS-Dateien des
Panels und eine Übersicht. Auf jedem verwalteten Node führt es
Wartungsschritte von Hand aus und räumt die Protokolle auf, die logrotate
nicht drehen kann; der systemd-Zeitgeber dafür wird mitgeliefert, aber
nicht eingeschaltet.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Checks of the package, the manual page, the completion and the units. The
# package and the run of the cleanup in its sandbox are checked in builds
# without sanitizers only; the others run in every configuration (the
# comparison with the binary's own texts under the sanitizers too).
if(MARLOX_TESTS)
  set(marlox_paket_tests ${PROJECT_SOURCE_DIR}/tests/paket)
  add_test(NAME Paket.Handbuch
           COMMAND bash ${marlox_paket_tests}/handbuch_test.sh ${PROJECT_SOURCE_DIR})
  add_test(NAME Paket.Vervollstaendigung
           COMMAND bash ${marlox_paket_tests}/vervollstaendigung_test.sh ${PROJECT_SOURCE_DIR})
  add_test(NAME Paket.Abgleich
           COMMAND bash ${marlox_paket_tests}/abgleich_test.sh $<TARGET_FILE:marloxctl>
                   ${PROJECT_SOURCE_DIR})
  add_test(NAME Paket.Einheiten
           COMMAND bash ${marlox_paket_tests}/einheiten_test.sh $<TARGET_FILE:marloxctl>
                   ${PROJECT_SOURCE_DIR})
  # cmake --install of this build tree into a prefix of its own.
  add_test(NAME Paket.Installation
           COMMAND bash ${marlox_paket_tests}/installation_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(Paket.Installation PROPERTIES SKIP_RETURN_CODE 77)
  set(marlox_paket_testnamen Paket.Handbuch Paket.Vervollstaendigung Paket.Abgleich Paket.Einheiten
                             Paket.Installation)
  if(NOT MARLOX_SANITIZE)
    add_test(NAME Paket.Deb
             COMMAND bash ${marlox_paket_tests}/paket_test.sh $<TARGET_FILE:marloxctl>
                     ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    # The system calls of a sanitized binary are not those of the package's.
    add_test(NAME Paket.Sandkasten
             COMMAND bash ${marlox_paket_tests}/sandkasten_test.sh $<TARGET_FILE:marloxctl>
                     ${PROJECT_SOURCE_DIR})
    set_tests_properties(Paket.Sandkasten PROPERTIES SKIP_RETURN_CODE 77)
    list(APPEND marlox_paket_testnamen Paket.Deb Paket.Sandkasten)
    # Both install from this build tree and write its list of installed files.
    set_tests_properties(Paket.Deb Paket.Installation PROPERTIES RESOURCE_LOCK marlox_installation)
  endif()
  set_tests_properties(${marlox_paket_testnamen} PROPERTIES TIMEOUT 120)
endif()
