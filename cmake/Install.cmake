# Installation layout and the two Debian packages.
#
# zkr-kasb, what a till needs:
#   /usr/bin/zkr_kasb                             the driver
#   /etc/zkr_kasb/zkr_kasb.ini                    the configuration (a conffile)
#   /etc/logrotate.d/zkr-kasb                     log rotation (a conffile)
#   /var/log/zkr_kasb/                            the directory of both logs
#   /var/lib/zkr_kasb/                            the records of runs under a request ID
#   /usr/share/man/man1/zkr_kasb.1.gz
#   /usr/share/doc/zkr-kasb/                      manual, README, udev rule, sample
#                                                 command files, wrappers for the POS,
#                                                 copyright, changelog
# zkr-kasbd, the registers on the network (when the service is built):
#   /usr/bin/zkr_kasbd                            the service
#   /etc/zkr_kasb/zkr_kasbd.ini                   its configuration (a conffile)
#   /usr/lib/systemd/system/zkr-kasbd.service     the unit, not enabled on installation
#   /usr/lib/sysusers.d/zkr-kasbd.conf            its system user, in dialout
#   /usr/share/man/man8/zkr_kasbd.8.gz
#   /usr/share/doc/zkr-kasbd/                     service.md, the browser example,
#                                                 the clients for Python and Java,
#                                                 copyright, changelog
# zkr-kasb-emulator, what a test bench needs beside it:
#   /usr/bin/zkr_ecr_emu                          the register emulator
#   /usr/share/man/man1/zkr_ecr_emu.1.gz
#   /usr/share/doc/zkr-kasb-emulator/             its README, the systemd sample,
#                                                 copyright, changelog
#
# The driver looks for its configuration and logs at these fixed absolute
# paths, so /etc and /var stay absolute whatever the install prefix; the
# programs, man pages and documentation follow the prefix (/usr in the package).
#
#   cmake --install build                 (installs both under CMAKE_INSTALL_PREFIX)
#   cmake --install build --component driver
#   cd build && cpack -G DEB              (zkr-kasb_<version>_<arch>.deb,
#                                          zkr-kasbd_<version>_<arch>.deb and
#                                          zkr-kasb-emulator_<version>_<arch>.deb)
#
# Packagers name themselves at configure time:
#   cmake -DZKR_PACKAGE_MAINTAINER="Name <address>" \
#         -DZKR_PACKAGE_COPYRIGHT="2026 Holder" ...
# The maintainer goes into the control files, the changelogs and the
# copyright files' contact; the holder into the copyright files.

include(GNUInstallDirs)

set(ZKR_PACKAGE_NAME zkr-kasb)
set(ZKR_EMU_PACKAGE_NAME zkr-kasb-emulator)
set(ZKR_SERVICE_PACKAGE_NAME zkr-kasbd)
set(ZKR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZKR_PACKAGE_NAME})
set(ZKR_EMU_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZKR_EMU_PACKAGE_NAME})
set(ZKR_SERVICE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZKR_SERVICE_PACKAGE_NAME})
# The service is built beside the driver unless only the fuzz targets are.
if(TARGET zkr_kasbd)
  set(ZKR_WITH_SERVICE ON)
else()
  set(ZKR_WITH_SERVICE OFF)
endif()
set(ZKR_PACKAGE_MAINTAINER
    "ZKR_KASB maintainers <maintainers@zkr-kasb.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
set(ZKR_PACKAGE_COPYRIGHT
    "2026 ZKR_KASB developers"
    CACHE STRING "Copyright holder (with the years) in the packages' copyright files")

# Every mode is set here, never taken from the umask of whoever builds: a
# packager with umask 077 would otherwise ship /usr and /etc at 0700. Files
# get 0644 and programs 0755 from their install rules; directories 0755,
# for the packages from cmake/PackageModes.cmake, since CMake creates the
# parents of what it installs with mkdir, which the umask cuts down.
set(ZKR_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
set(ZKR_FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME driver)

# The directories of our own get their mode from these rules also when
# installed without a package (cmake --install) by an administrator with a
# strict umask: /etc/zkr_kasb at 0700 would hide the configuration from the
# POS user.
foreach(dir /etc/zkr_kasb ${ZKR_DOC_DIR} ${ZKR_DOC_DIR}/examples
            ${ZKR_DOC_DIR}/examples/python ${ZKR_DOC_DIR}/examples/java ${ZKR_DOC_DIR}/images)
  install(DIRECTORY DESTINATION ${dir} DIRECTORY_PERMISSIONS ${ZKR_DIRECTORY_PERMISSIONS}
          COMPONENT driver)
endforeach()
install(DIRECTORY DESTINATION ${ZKR_EMU_DOC_DIR}
        DIRECTORY_PERMISSIONS ${ZKR_DIRECTORY_PERMISSIONS} COMPONENT emulator)
if(ZKR_WITH_SERVICE)
  foreach(dir ${ZKR_SERVICE_DOC_DIR} ${ZKR_SERVICE_DOC_DIR}/examples
              ${ZKR_SERVICE_DOC_DIR}/examples/web ${ZKR_SERVICE_DOC_DIR}/examples/python
              ${ZKR_SERVICE_DOC_DIR}/examples/java)
    install(DIRECTORY DESTINATION ${dir} DIRECTORY_PERMISSIONS ${ZKR_DIRECTORY_PERMISSIONS}
            COMPONENT service)
  endforeach()
endif()

install(TARGETS zkr_kasb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT driver)
install(TARGETS zkr_ecr_emu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT emulator)

install(FILES dist/zkr_kasb.ini DESTINATION /etc/zkr_kasb
        PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT driver)
install(DIRECTORY DESTINATION /var/log/zkr_kasb
        DIRECTORY_PERMISSIONS ${ZKR_DIRECTORY_PERMISSIONS} COMPONENT driver)
install(DIRECTORY DESTINATION /var/lib/zkr_kasb  # the records of request IDs
        DIRECTORY_PERMISSIONS ${ZKR_DIRECTORY_PERMISSIONS} COMPONENT driver)
install(FILES dist/logrotate/zkr-kasb DESTINATION /etc/logrotate.d
        PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT driver)

# The service: its configuration beside the driver's; the unit and the
# sysusers.d file where systemd looks for those of packages (below the
# prefix: /usr/lib in the package).
if(ZKR_WITH_SERVICE)
  install(TARGETS zkr_kasbd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
  install(FILES dist/service/zkr_kasbd.ini DESTINATION /etc/zkr_kasb
          PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT service)
  install(FILES dist/service/zkr-kasbd.service DESTINATION lib/systemd/system
          PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT service)
  install(FILES dist/service/zkr-kasbd.sysusers DESTINATION lib/sysusers.d
          RENAME zkr-kasbd.conf PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT service)
endif()

# Man pages: the version of the release goes into their title line, then
# they are compressed the way Debian wants them (gzip -9, no name or time
# stamp inside, so that the package is reproducible).
# zkr_kasbd is in section 8: a daemon that systemd starts and an
# administrator configures, not a command a POS user runs.
set(ZKR_MAN_PAGES zkr_kasb.1 zkr_ecr_emu.1)
set(ZKR_COMPONENTS driver emulator)
if(ZKR_WITH_SERVICE)
  list(APPEND ZKR_MAN_PAGES zkr_kasbd.8)
  list(APPEND ZKR_COMPONENTS service)
endif()
foreach(page component IN ZIP_LISTS ZKR_MAN_PAGES ZKR_COMPONENTS)
  string(REGEX REPLACE ".*\\." "" section ${page})
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
  configure_file(man/${page} ${configured} @ONLY)
  set(out ${configured}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND gzip -9 -n -c ${configured} > ${out}
    DEPENDS ${configured}
    COMMENT "Compressing man page ${page}"
    VERBATIM)
  list(APPEND ZKR_MAN_OUTPUTS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT ${component})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${ZKR_MAN_OUTPUTS})

file(GLOB ZKR_DOCS CONFIGURE_DEPENDS docs/*.md)
list(REMOVE_ITEM ZKR_DOCS ${CMAKE_CURRENT_SOURCE_DIR}/docs/service.md)
file(GLOB ZKR_EXAMPLES CONFIGURE_DEPENDS docs/examples/*.txt)
file(GLOB ZKR_IMAGES CONFIGURE_DEPENDS docs/images/*.png)
install(FILES README.md ${ZKR_DOCS} dist/60-zkr-kasb-serial.rules
        DESTINATION ${ZKR_DOC_DIR} PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT driver)
install(FILES ${ZKR_EXAMPLES} DESTINATION ${ZKR_DOC_DIR}/examples
        PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT driver)
install(FILES ${ZKR_IMAGES} DESTINATION ${ZKR_DOC_DIR}/images
        PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT driver)
install(FILES docs/examples/python/zkr_kasb.py DESTINATION ${ZKR_DOC_DIR}/examples/python
        PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT driver)
install(FILES docs/examples/java/ZkrKasb.java DESTINATION ${ZKR_DOC_DIR}/examples/java
        PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT driver)
install(FILES emulator/README.md dist/zkr-ecr-emu.service DESTINATION ${ZKR_EMU_DOC_DIR}
        PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT emulator)
if(ZKR_WITH_SERVICE)
  install(FILES docs/service.md DESTINATION ${ZKR_SERVICE_DOC_DIR}
          PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT service)
  file(GLOB ZKR_WEB_EXAMPLE CONFIGURE_DEPENDS docs/examples/web/*)
  install(FILES ${ZKR_WEB_EXAMPLE} DESTINATION ${ZKR_SERVICE_DOC_DIR}/examples/web
          PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT service)
  install(FILES docs/examples/python/zkr_kasbd_client.py
          DESTINATION ${ZKR_SERVICE_DOC_DIR}/examples/python
          PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT service)
  install(FILES docs/examples/java/ZkrKasbdClient.java
          DESTINATION ${ZKR_SERVICE_DOC_DIR}/examples/java
          PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT service)
endif()

# Each package's copyright file and changelog, as Debian places them for a
# native package (no Debian revision): changelog.gz compressed without name
# or time stamp, so that the package is reproducible.
set(ZKR_PACKAGES ${ZKR_PACKAGE_NAME} ${ZKR_EMU_PACKAGE_NAME})
set(ZKR_CHANGELOGS changelog.in emulator-changelog.in)
if(ZKR_WITH_SERVICE)
  list(APPEND ZKR_PACKAGES ${ZKR_SERVICE_PACKAGE_NAME})
  list(APPEND ZKR_CHANGELOGS service-changelog.in)
endif()
foreach(package component changelog IN ZIP_LISTS ZKR_PACKAGES ZKR_COMPONENTS ZKR_CHANGELOGS)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/debian/${package})
  configure_file(dist/debian/copyright.in ${dir}/copyright @ONLY)
  configure_file(dist/debian/${changelog} ${dir}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${dir}/changelog.gz
    COMMAND gzip -9 -n -c ${dir}/changelog > ${dir}/changelog.gz
    DEPENDS ${dir}/changelog
    COMMENT "Compressing the changelog of ${package}"
    VERBATIM)
  list(APPEND ZKR_CHANGELOG_OUTPUTS ${dir}/changelog.gz)
  install(FILES ${dir}/copyright ${dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          PERMISSIONS ${ZKR_FILE_PERMISSIONS} COMPONENT ${component})
endforeach()
add_custom_target(package_changelogs ALL DEPENDS ${ZKR_CHANGELOG_OUTPUTS})

# The Debian packages, one per component.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ZKR_COMPONENTS})
set(CPACK_PACKAGE_NAME ${ZKR_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZKR_KASB")
set(CPACK_PACKAGE_CONTACT ${ZKR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZKR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds each package's run-time libraries: for the driver the
# GNU barcode library (package barcode) and the C and C++ libraries, for the
# emulator Cairo and fontconfig, which draw its pictures of the paper.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/PackageModes.cmake)
# The programs go into the packages without their debug symbols; the build
# tree keeps them for debugging.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME ${ZKR_PACKAGE_NAME})
set(CPACK_DEBIAN_DRIVER_PACKAGE_SUGGESTS ${ZKR_EMU_PACKAGE_NAME})
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_COMPONENT_DRIVER_DESCRIPTION
    "fiscal receipt driver for ZKR 4200T/4700T/6100T/7400T/7900T cash registers
zkr_kasb prints fiscal receipts and reports on ZKR fiscal cash registers
attached to a serial port. A point-of-sale application writes a text file
of fiscal commands (sales, returns, discounts, payments, comments, barcodes,
reports), runs zkr_kasb once with it, then reads a result file and the
exit code.
.
The register emulator for testing without a register is in the package
zkr-kasb-emulator.")

# The service in a package of its own: a till that runs the driver from its
# POS program gets no listening daemon, no system user and no TLS and HTTP
# libraries. It runs the driver of exactly its own release.
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${ZKR_SERVICE_PACKAGE_NAME})
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "${ZKR_PACKAGE_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS ${ZKR_EMU_PACKAGE_NAME})
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/service/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/service/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/service/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/service/postrm)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "ZKR fiscal cash registers on the network (HTTP and JSON)
zkr_kasbd is a resident service that prints receipts and reports on the
ZKR registers attached to its machine for point-of-sale programs in a
browser, on a tablet or on other tills: an HTTP/JSON API with documents
under an idempotency key, recorded durably and never printed twice, run
by the driver zkr_kasb one at a time per register.
.
It comes with a hardened systemd unit, which is not enabled on
installation, a browser example and clients for Python and Java.")

# The emulator took over two files of the zkr-kasb package before 2.6.0,
# the program and its man page; no conffile moves.
set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME ${ZKR_EMU_PACKAGE_NAME})
set(CPACK_DEBIAN_EMULATOR_PACKAGE_REPLACES "${ZKR_PACKAGE_NAME} (<< 2.6.0)")
set(CPACK_DEBIAN_EMULATOR_PACKAGE_BREAKS "${ZKR_PACKAGE_NAME} (<< 2.6.0)")
# The font the pictures are drawn in is only recommended: the emulator runs
# without it.
set(CPACK_DEBIAN_EMULATOR_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SUGGESTS ${ZKR_PACKAGE_NAME})
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION
    "emulator of a ZKR fiscal cash register on a pseudo-terminal
zkr_ecr_emu plays a ZKR 7400T, 7900T, 4200T, 4700T or 6100T fiscal cash
register on a pseudo-terminal, for testing a point-of-sale application and
the zkr_kasb driver without a register. It keeps the register's state,
prints receipts into a journal file and, on request, into pictures of the
paper, and injects line and register faults.")
include(CPack)
