# The Debian package of the service (CPack's DEB generator):
#   cmake --build <build dir> --target package
# gives dpx-ztr_<version>_<arch>.deb and its debug symbols as
# dpx-ztr-dbgsym_<version>_<arch>.ddeb.
#
# CPack because CMake already knows what is installed where: the package is
# made from the same install rules as a developer's `cmake --install`, with no
# second description of the tree to keep in step.

include(GNUInstallDirs)

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_doc share/doc/dpx-ztr)

install(FILES ${_pkg}/dpx_ztr.yml DESTINATION /etc/quil PERMISSIONS OWNER_READ OWNER_WRITE
        GROUP_READ WORLD_READ)
# The example enumeration files that the default configuration names.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/configs/local/enumerations/
        DESTINATION share/quil/dpx_ztr/enumerations
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${_pkg}/dpx_ztr.service DESTINATION /lib/systemd/system)
install(FILES ${_pkg}/rsu.env.example DESTINATION ${_doc}/examples)
install(FILES ${_pkg}/copyright DESTINATION ${_doc})
# What Prometheus and Grafana need to watch the service: the alert rules and
# the dashboard.
install(FILES ${_pkg}/prometheus/dpx_ztr.rules.yml ${_pkg}/grafana/dpx_ztr.json
        DESTINATION share/dpx-ztr)

# Man page and changelog are shipped compressed, without time stamps.
set(_gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_gen})
add_custom_command(OUTPUT ${_gen}/dpx_ztr.8.gz
  COMMAND gzip -9nc ${_pkg}/dpx_ztr.8 > ${_gen}/dpx_ztr.8.gz
  DEPENDS ${_pkg}/dpx_ztr.8 VERBATIM)
add_custom_command(OUTPUT ${_gen}/changelog.Debian.gz
  COMMAND gzip -9nc ${_pkg}/changelog > ${_gen}/changelog.Debian.gz
  DEPENDS ${_pkg}/changelog VERBATIM)
add_custom_target(dpx_package_docs ALL DEPENDS ${_gen}/dpx_ztr.8.gz ${_gen}/changelog.Debian.gz)
install(FILES ${_gen}/dpx_ztr.8.gz DESTINATION share/man/man8)
install(FILES ${_gen}/changelog.Debian.gz DESTINATION ${_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dpx-ztr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "QUIL on-board team <quil-onboard@ztr.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "forwards the process data, diagnostics, alarms and JRU telegrams of ZTR trains")
set(CPACK_PACKAGE_DESCRIPTION
    "dpx_ztr runs on the on-board computer of a ZTR train. It receives the\n\
 train's process-data frames, SDiag diagnostics, priority-alarm uploads and\n\
 juridical-recorder telegrams, and forwards them to VT (JSON over HTTP) and\n\
 to the shore (AMQP 1.0), with health endpoints, Prometheus metrics and\n\
 Checkmk spool files.")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The executable is stripped and its symbols go to the -dbgsym package (the
# generator strips it itself: CPACK_STRIP_FILES would leave nothing to keep).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/conffiles ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
