# Installation layout and the Debian package.
#
#   cmake --install build/release --prefix PREFIX --strip
#     PREFIX/bin/quorvane
#     PREFIX/share/quorvane/config/default.yaml    the example configuration
#     PREFIX/lib/systemd/user/quorvane.service     the user unit
#
#   cd build/release && cpack -G DEB               (scripts/package does this)

include(GNUInstallDirs)

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Kept under config/ so that the program's own fallback (config/default.yaml relative to
# the working directory) finds it when the unit starts in share/quorvane.
install(FILES ${PROJECT_SOURCE_DIR}/config/default.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvane/config)

# The unit names absolute paths, so it is written at install time, when the final prefix
# is known (`cmake --install --prefix` and CPack both choose it then).
set(QUORVANE_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/quorvane.service.in)
set(QUORVANE_UNIT_STAGED ${PROJECT_BINARY_DIR}/packaging/quorvane.service)
install(CODE "
  set(QUORVANE_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(QUORVANE_DATA_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/quorvane\")
  configure_file(\"${QUORVANE_UNIT_TEMPLATE}\" \"${QUORVANE_UNIT_STAGED}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES \"${QUORVANE_UNIT_STAGED}\")
")

set(QUORVANE_PACKAGE_MAINTAINER
    "quorvane maintainers <maintainers@users.noreply.c-seed-d19af2f1.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "local preprocessing proxy for OpenAI-compatible chat completion requests")
set(CPACK_PACKAGE_DESCRIPTION
    "quorvane sits on localhost between editors or coding assistants and a remote\n\
OpenAI-compatible API. It classifies each chat completion request (a local model\n\
first, a keyword classifier as fallback), answers simple ones locally, shortens\n\
long user messages and forwards the rest. Streamed requests pass through unchanged.\n\
A systemd user unit is included.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries the binary links (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
include(CPack)
