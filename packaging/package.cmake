# Install layout and the Debian package (`make package`, CPack DEB).
#
#   /usr/sbin/veilgate                          the service
#   /usr/lib/systemd/system/veilgate.service    its unit (not enabled on install)
#   /etc/veilgate/config.yaml                   the default document, a conffile
#   /usr/share/man/man8/veilgate.8.gz           the manual page
#   /usr/share/doc/veilgate/examples/           example configurations and lists
#   /usr/share/doc/veilgate/{copyright,changelog.gz}
#   /usr/share/lintian/overrides/veilgate       what lintian reports that is meant
include(GNUInstallDirs)

# Installing (and so cpack) copies what the service needs without building
# every target first (benchmarks, tests); `make package` builds the release
# first, the packaging test builds the service and its documents.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VG_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(VG_DOC_DIR share/doc/veilgate)
set(VG_MAINTAINER "veilgate maintainers <maintainers@veilgate.invalid>" CACHE STRING
    "Maintainer field and changelog signature of the Debian package")

# The Debian version: `git describe` without the leading "v" when a release
# tag exists, else 0~git<commits>.<hash>, which sorts below any release.
find_package(Git QUIET)
set(VG_PACKAGE_VERSION "0~unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --match "v[0-9]*" WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE described RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(REGEX REPLACE "^v" "" described "${described}")
    string(REPLACE "-" "+" VG_PACKAGE_VERSION "${described}")
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE count RESULT_VARIABLE rc1 ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE hash RESULT_VARIABLE rc2 ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc1 EQUAL 0 AND rc2 EQUAL 0)
      set(VG_PACKAGE_VERSION "0~git${count}.${hash}")
    endif()
  endif()
endif()

# Debian wants the manual page and the changelog compressed, reproducibly (-n).
set(VG_MAN_GZ ${CMAKE_BINARY_DIR}/packaging/veilgate.8.gz)
set(VG_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
string(TIMESTAMP VG_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${VG_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${VG_MAN_GZ}
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/man/veilgate.8 > ${VG_MAN_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/man/veilgate.8 VERBATIM)
add_custom_command(OUTPUT ${VG_CHANGELOG_GZ}
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${VG_CHANGELOG_GZ}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(vg_package_docs ALL DEPENDS ${VG_MAN_GZ} ${VG_CHANGELOG_GZ})

install(TARGETS veilgate RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${VG_PACKAGING_DIR}/veilgate.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/src/conf/default_config.yaml DESTINATION /etc/veilgate RENAME config.yaml)
install(FILES ${VG_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${VG_PACKAGING_DIR}/copyright ${VG_CHANGELOG_GZ} DESTINATION ${VG_DOC_DIR})
install(FILES ${VG_PACKAGING_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME veilgate)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${VG_DOC_DIR}/examples FILES_MATCHING PATTERN "*.yaml" PATTERN "*.csv")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veilgate)
set(CPACK_PACKAGE_VERSION ${VG_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${VG_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DNS front end with a transparent TLS and HTTP relay")
set(CPACK_PACKAGE_DESCRIPTION
    "veilgate answers chosen DNS names with its own address and relays the TLS
connections (by the server name of the ClientHello, never decrypting) and
plain HTTP requests (by the Host header) that then arrive to the real hosts.
DNS is served over UDP, TCP, TLS, QUIC and HTTPS; access-control lists of
domains, networks, countries and per-name overrides decide what is relayed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VG_PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
