# Installation layout and the Debian package.
#
# `cmake --install <build> [--prefix DIR]` puts the program in bin/ (see
# src/CMakeLists.txt), its desktop entry in share/applications and its icon
# in share/icons/hicolor/256x256/apps. `cpack -G DEB` run in the build
# directory makes a Debian package of the same files whose dependencies are
# the packages of the shared libraries that the program links, as
# dpkg-shlibdeps (from dpkg-dev) finds them.
include(GNUInstallDirs)

# The menu shows the brand of the built-in settings document.
file(READ "${BOOTSTRAP_SETTINGS_FILE}" _bootstrap_settings)
string(JSON BOOTSTRAP_BRAND ERROR_VARIABLE _bootstrap_brand_error
       GET "${_bootstrap_settings}" launcher_brand)
if(_bootstrap_brand_error OR BOOTSTRAP_BRAND STREQUAL "")
  set(BOOTSTRAP_BRAND "Game launcher")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BOOTSTRAP_SETTINGS_FILE}")

configure_file("${PROJECT_SOURCE_DIR}/assets/tarvolin-bootstrap.desktop.in"
               "${PROJECT_BINARY_DIR}/tarvolin-bootstrap.desktop" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/tarvolin-bootstrap.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/assets/tarvolin-bootstrap.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps")

set(CPACK_PACKAGE_NAME "tarvolin-bootstrap")
# A Debian version must begin with a digit; the version text may be any
# integer, so a negative one falls back to the project's version.
if(BOOTSTRAP_VERSION MATCHES "^[0-9]+$")
  set(CPACK_PACKAGE_VERSION "${BOOTSTRAP_VERSION}")
else()
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
set(CPACK_PACKAGE_VENDOR "Tarvolin")
set(CPACK_PACKAGE_CONTACT "Tarvolin bootstrap maintainers <bootstrap@tarvolin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Installs, updates and starts the ${BOOTSTRAP_BRAND} game launcher")
set(CPACK_PACKAGE_DESCRIPTION "Keeps the ${BOOTSTRAP_BRAND} launcher and the two Java runtimes it needs
installed and intact in one per-user directory, downloads what is missing or
damaged over HTTPS, then starts the launcher. Once installed, it also starts
without network from its cached manifests.")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the linked libraries: HTTPS needs the system's trusted roots.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
include(CPack)
