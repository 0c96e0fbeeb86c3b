# Installation layout and the Debian package.
#
# `cmake --install <build> [--prefix DIR]` puts the program in bin/ under the
# executable name (see below), its desktop entry in share/applications, its
# icon in share/icons/hicolor/256x256/apps, its manual page in
# share/man/man1, its copyright notices and changelog in share/doc/<package>,
# and the lintian tags that do not apply to it in share/lintian/overrides.
# `cpack -G DEB` run in the build directory makes a Debian package of the
# same files whose dependencies are the packages of the shared libraries that
# the program links, as dpkg-shlibdeps (from dpkg-dev) finds them, except for
# libcurl, whose version the build needs (see below).
#
# Section "net", not "games": the package holds no game, only a program that
# keeps files current over HTTPS and starts another program; it stays in
# /usr/bin, and its desktop entry still lists it among the games.
include(GNUInstallDirs)

# The menu and the manual page show the brand of the built-in settings
# document; the manual page names its folder.
file(READ "${BOOTSTRAP_SETTINGS_FILE}" _bootstrap_settings)
string(JSON BOOTSTRAP_BRAND ERROR_VARIABLE _bootstrap_brand_error
       GET "${_bootstrap_settings}" launcher_brand)
if(_bootstrap_brand_error OR BOOTSTRAP_BRAND STREQUAL "")
  set(BOOTSTRAP_BRAND "Game launcher")
endif()
string(JSON BOOTSTRAP_FOLDER ERROR_VARIABLE _bootstrap_folder_error
       GET "${_bootstrap_settings}" launcher_foldername)
if(_bootstrap_folder_error)
  set(BOOTSTRAP_FOLDER "<folder>")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BOOTSTRAP_SETTINGS_FILE}")

# The names a game's own package carries, so that two games' packages can be
# installed side by side. The build directory's program keeps its name.
set(BOOTSTRAP_PACKAGE_NAME "tarvolin-bootstrap" CACHE STRING "Name of the Debian package")
set(BOOTSTRAP_MAINTAINER "Tarvolin bootstrap maintainers <bootstrap@tarvolin.example>"
    CACHE STRING "Maintainer of the Debian package: \"Name <address>\"")
set(BOOTSTRAP_EXECUTABLE_NAME "tarvolin-bootstrap" CACHE STRING
    "Name of the installed program (and of its manual page)")
set(BOOTSTRAP_DESKTOP_ID "tarvolin-bootstrap" CACHE STRING
    "Desktop file id: the desktop entry is <id>.desktop, its icon <id>.png")
set(BOOTSTRAP_ICON "${PROJECT_SOURCE_DIR}/assets/tarvolin-bootstrap.png" CACHE FILEPATH
    "The menu's icon: a 256x256 PNG")
# CPack's own names would be overwritten below without a word.
foreach(_bootstrap_cpack CPACK_PACKAGE_NAME CPACK_PACKAGE_CONTACT)
  if(DEFINED CACHE{${_bootstrap_cpack}})
    message(FATAL_ERROR "${_bootstrap_cpack} is set by the build: use BOOTSTRAP_PACKAGE_NAME and "
                        "BOOTSTRAP_MAINTAINER (README.md, \"Building\")")
  endif()
endforeach()
foreach(_bootstrap_check
        "BOOTSTRAP_PACKAGE_NAME;^[a-z0-9][a-z0-9+.-]+$;lower-case letters, digits, + - . (Debian's rule)"
        "BOOTSTRAP_EXECUTABLE_NAME;^[A-Za-z0-9_][A-Za-z0-9_.+-]*$;letters, digits, _ . + -"
        "BOOTSTRAP_DESKTOP_ID;^[A-Za-z_][A-Za-z0-9_.-]*$;letters, digits, _ . - (a desktop file id)"
        "BOOTSTRAP_MAINTAINER;^[^<>\n]+ <[^<>@ \n]+@[^<>@ \n]+>$;\"Name <address>\"")
  list(GET _bootstrap_check 0 _name)
  list(GET _bootstrap_check 1 _pattern)
  list(GET _bootstrap_check 2 _rule)
  if(NOT "${${_name}}" MATCHES "${_pattern}")
    message(FATAL_ERROR "${_name} \"${${_name}}\" is not a usable name: ${_rule}")
  endif()
endforeach()
if(NOT EXISTS "${BOOTSTRAP_ICON}")
  message(FATAL_ERROR "BOOTSTRAP_ICON: no file at ${BOOTSTRAP_ICON}")
endif()

configure_file("${PROJECT_SOURCE_DIR}/assets/bootstrap.desktop.in"
               "${PROJECT_BINARY_DIR}/packaging/${BOOTSTRAP_DESKTOP_ID}.desktop" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/${BOOTSTRAP_DESKTOP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${BOOTSTRAP_ICON}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps"
        RENAME "${BOOTSTRAP_DESKTOP_ID}.png")

# The program under its installed name: stripped by the install of the
# target, then renamed (the build directory's program keeps its name).
install(TARGETS tarvolin-bootstrap RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(NOT BOOTSTRAP_EXECUTABLE_NAME STREQUAL "tarvolin-bootstrap")
  install(CODE "
    set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(RENAME \"\${_bin}/tarvolin-bootstrap\" \"\${_bin}/${BOOTSTRAP_EXECUTABLE_NAME}\")")
endif()

set(CPACK_PACKAGE_NAME "${BOOTSTRAP_PACKAGE_NAME}")
# A Debian version must begin with a digit; the version text may be any
# integer, so a negative one falls back to the project's version.
if(BOOTSTRAP_VERSION MATCHES "^[0-9]+$")
  set(CPACK_PACKAGE_VERSION "${BOOTSTRAP_VERSION}")
else()
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
set(CPACK_PACKAGE_VENDOR "Tarvolin")
set(CPACK_PACKAGE_CONTACT "${BOOTSTRAP_MAINTAINER}")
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
# A Debian revision: the package is made from the project's sources by
# packaging of its own, so its changelog is changelog.Debian (a version
# without a revision would make it a native package, whose changelog has
# another name).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(BOOTSTRAP_DEB_VERSION "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the linked libraries: HTTPS needs the system's trusted roots.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")

# The copyright file in the machine-readable Debian form: LICENSE's copyright
# line and text, then the notices of what the binary embeds.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _bootstrap_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${_bootstrap_license}")
set(LICENSE_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n\n" "" LICENSE_TEXT "${_bootstrap_license}")
string(STRIP "${LICENSE_TEXT}" LICENSE_TEXT)
# Every line of a field's text starts with a space; an empty line is " .".
string(REGEX REPLACE "\n\n" "\n.\n" LICENSE_TEXT "${LICENSE_TEXT}")
string(REPLACE "\n" "\n " LICENSE_TEXT " ${LICENSE_TEXT}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/copyright.in"
               "${PROJECT_BINARY_DIR}/packaging/copyright" @ONLY)
set(_bootstrap_docdir "${CMAKE_INSTALL_DATADIR}/doc/${BOOTSTRAP_PACKAGE_NAME}")
install(FILES "${PROJECT_BINARY_DIR}/packaging/copyright" DESTINATION "${_bootstrap_docdir}")

# The manual page, under the installed program's name.
string(TOUPPER "${BOOTSTRAP_EXECUTABLE_NAME}" BOOTSTRAP_EXECUTABLE_NAME_UPPER)
configure_file("${PROJECT_SOURCE_DIR}/packaging/bootstrap.1.in"
               "${PROJECT_BINARY_DIR}/packaging/${BOOTSTRAP_EXECUTABLE_NAME}.1" @ONLY)

# The changelog and the manual page, compressed as Debian wants them: gzip -9
# without a name or time stamp, so that the same sources give the same bytes.
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in"
               "${PROJECT_BINARY_DIR}/packaging/changelog.Debian" @ONLY)
find_program(BOOTSTRAP_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/packaging/gz")
set(_bootstrap_gzipped)
foreach(_pair "${PROJECT_BINARY_DIR}/packaging/changelog.Debian;changelog.Debian.gz"
              "${PROJECT_BINARY_DIR}/packaging/${BOOTSTRAP_EXECUTABLE_NAME}.1;${BOOTSTRAP_EXECUTABLE_NAME}.1.gz")
  list(GET _pair 0 _source)
  list(GET _pair 1 _name)
  string(REGEX REPLACE "\\.gz$" "" _plain "${PROJECT_BINARY_DIR}/packaging/gz/${_name}")
  set(_output "${_plain}.gz")
  add_custom_command(OUTPUT "${_output}"
                     COMMAND "${CMAKE_COMMAND}" -E copy "${_source}" "${_plain}"
                     COMMAND "${BOOTSTRAP_GZIP}" -9nf "${_plain}"
                     DEPENDS "${_source}" VERBATIM)
  list(APPEND _bootstrap_gzipped "${_output}")
endforeach()
add_custom_target(bootstrap_package_docs ALL DEPENDS ${_bootstrap_gzipped})
install(FILES "${PROJECT_BINARY_DIR}/packaging/gz/changelog.Debian.gz" DESTINATION "${_bootstrap_docdir}")
install(FILES "${PROJECT_BINARY_DIR}/packaging/gz/${BOOTSTRAP_EXECUTABLE_NAME}.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
configure_file("${PROJECT_SOURCE_DIR}/packaging/lintian-overrides.in"
               "${PROJECT_BINARY_DIR}/packaging/lintian-overrides" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME "${BOOTSTRAP_PACKAGE_NAME}")

# libcurl's own symbols file asks only for the version that brought the
# newest function we call (7.80.0), but the program needs the oldest version
# it is built and measured for (BOOTSTRAP_CURL_MIN_VERSION: options such as
# CURL_WRITEFUNC_ERROR came in 7.87). A shlibs.local entry is the one that
# dpkg-shlibdeps takes before the library's, so the package names that
# version, under the library's name on Debian 13 (libcurl4t64) and on
# Debian 12 (libcurl4), and no weaker libcurl beside it. CPack has no option for dpkg-shlibdeps's -L, so
# cpack runs a wrapper that adds it: CPackDeb looks for dpkg-shlibdeps only
# when SHLIBDEPS_EXECUTABLE is not set yet, and the project's CPack
# configuration sets it.
set(BOOTSTRAP_CURL_DEPENDS
    "libcurl4t64 (>= ${BOOTSTRAP_CURL_MIN_VERSION}) | libcurl4 (>= ${BOOTSTRAP_CURL_MIN_VERSION})")
file(WRITE "${PROJECT_BINARY_DIR}/packaging/shlibs.local"
     "libcurl 4 ${BOOTSTRAP_CURL_DEPENDS}\n")
find_program(BOOTSTRAP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BOOTSTRAP_DPKG_SHLIBDEPS)
  file(WRITE "${PROJECT_BINARY_DIR}/packaging/shlibdeps"
       "#!/bin/sh\nexec '${BOOTSTRAP_DPKG_SHLIBDEPS}' '-L${PROJECT_BINARY_DIR}/packaging/shlibs.local' \"$@\"\n")
  file(CHMOD "${PROJECT_BINARY_DIR}/packaging/shlibdeps"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(WRITE "${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake"
       "set(SHLIBDEPS_EXECUTABLE \"${PROJECT_BINARY_DIR}/packaging/shlibdeps\")\n")
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake")
else()
  # Without dpkg-shlibdeps, cpack writes only the dependencies given here.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${BOOTSTRAP_CURL_DEPENDS}")
endif()
include(CPack)
