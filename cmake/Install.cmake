# Installation layout and the Debian package.
#
#   /usr/bin/zkr_kasb, /usr/bin/zkr_ecr_emu       the driver and the register emulator
#   /etc/zkr_kasb/zkr_kasb.ini                    the configuration (a conffile)
#   /etc/logrotate.d/zkr-kasb                     log rotation (a conffile)
#   /var/log/zkr_kasb/                            the directory of both logs
#   /var/lib/zkr_kasb/                            the records of runs under a request ID
#   /usr/share/man/man1/zkr_kasb.1.gz, zkr_ecr_emu.1.gz
#   /usr/share/doc/zkr-kasb/                      manual, README, sample command files,
#                                                 wrappers for the POS, copyright, changelog
#
# The driver looks for its configuration and logs at these fixed absolute
# paths, so /etc and /var stay absolute whatever the install prefix; the
# programs, man pages and documentation follow the prefix (/usr in the package).
#
#   cmake --install build                 (installs under CMAKE_INSTALL_PREFIX)
#   cd build && cpack -G DEB              (zkr-kasb_2.5.0_<arch>.deb)
#
# Packagers name themselves at configure time:
#   cmake -DZKR_PACKAGE_MAINTAINER="Name <address>" \
#         -DZKR_PACKAGE_COPYRIGHT="2026 Holder" ...
# The maintainer goes into the control file, the changelog and the copyright
# file's contact; the holder into the copyright file.

include(GNUInstallDirs)

set(ZKR_PACKAGE_NAME zkr-kasb)
set(ZKR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZKR_PACKAGE_NAME})
set(ZKR_PACKAGE_MAINTAINER
    "ZKR_KASB maintainers <maintainers@zkr-kasb.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(ZKR_PACKAGE_COPYRIGHT
    "2026 ZKR_KASB developers"
    CACHE STRING "Copyright holder (with the years) in the package's copyright file")

install(TARGETS zkr_kasb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET zkr_ecr_emu)
  install(TARGETS zkr_ecr_emu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES dist/zkr_kasb.ini DESTINATION /etc/zkr_kasb
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY DESTINATION /var/log/zkr_kasb)
install(DIRECTORY DESTINATION /var/lib/zkr_kasb)  # the records of request IDs
install(FILES dist/logrotate/zkr-kasb DESTINATION /etc/logrotate.d
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Man pages, compressed the way Debian wants them (gzip -9, no name or time
# stamp inside, so that the package is reproducible).
set(ZKR_MAN_PAGES zkr_kasb.1 zkr_ecr_emu.1)
set(ZKR_MAN_OUTPUTS)
foreach(page IN LISTS ZKR_MAN_PAGES)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/man/${page} > ${out}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}
    COMMENT "Compressing man page ${page}"
    VERBATIM)
  list(APPEND ZKR_MAN_OUTPUTS ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${ZKR_MAN_OUTPUTS})
install(FILES ${ZKR_MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

file(GLOB ZKR_DOCS CONFIGURE_DEPENDS docs/*.md)
file(GLOB ZKR_EXAMPLES CONFIGURE_DEPENDS docs/examples/*.txt)
file(GLOB ZKR_IMAGES CONFIGURE_DEPENDS docs/images/*.png)
install(FILES README.md ${ZKR_DOCS} dist/60-zkr-kasb-serial.rules DESTINATION ${ZKR_DOC_DIR})
install(FILES dist/zkr-ecr-emu.service DESTINATION ${ZKR_DOC_DIR})
install(FILES emulator/README.md DESTINATION ${ZKR_DOC_DIR} RENAME emulator-README.md)
install(FILES ${ZKR_EXAMPLES} DESTINATION ${ZKR_DOC_DIR}/examples)
install(FILES ${ZKR_IMAGES} DESTINATION ${ZKR_DOC_DIR}/images)
install(FILES docs/examples/python/zkr_kasb.py DESTINATION ${ZKR_DOC_DIR}/examples/python)
install(FILES docs/examples/java/ZkrKasb.java DESTINATION ${ZKR_DOC_DIR}/examples/java)

# The copyright file and the changelog of a native package (no Debian
# revision), as Debian places them: changelog.gz compressed without name or
# time stamp, so that the package is reproducible.
configure_file(dist/debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright @ONLY)
configure_file(dist/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
set(ZKR_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(
  OUTPUT ${ZKR_CHANGELOG_GZ}
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog > ${ZKR_CHANGELOG_GZ}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${ZKR_CHANGELOG_GZ})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright ${ZKR_CHANGELOG_GZ}
        DESTINATION ${ZKR_DOC_DIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZKR_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZKR_KASB")
set(CPACK_PACKAGE_CONTACT ${ZKR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZKR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "fiscal receipt driver for ZKR 4200T/4700T/6100T/7400T/7900T cash registers")
# The synopsis comes from the summary above; CPack indents the body itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "zkr_kasb prints fiscal receipts and reports on ZKR fiscal cash registers
attached to a serial port. A point-of-sale application writes a text file
of fiscal commands (sales, returns, discounts, payments, comments, barcodes,
reports), runs zkr_kasb once with it, then reads a result file and the
exit code.
.
The package also holds zkr_ecr_emu, an emulator of the register on a
pseudo-terminal, for testing a point-of-sale application without a
register.")
# dpkg-shlibdeps finds the run-time libraries: the GNU barcode library
# (package barcode), the C and C++ libraries, and for the emulator's
# pictures of the paper Cairo and fontconfig. The font those pictures are
# drawn in is only recommended: the driver and the emulator run without it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The programs go into the package without their debug symbols; the build
# tree keeps them for debugging.
set(CPACK_STRIP_FILES TRUE)
include(CPack)
