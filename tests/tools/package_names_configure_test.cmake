# Run with cmake -P, with SOURCE_DIR (the repository) and WORK_DIR (scratch).
# Configures the project with a game's own package names and checks that the
# package's configured files carry them; then expects each malformed name,
# and CPack's own variables, to stop the configure with its message.

set(rebrand
    -DBOOTSTRAP_PACKAGE_NAME=brackwold-launcher
    "-DBOOTSTRAP_MAINTAINER=Brackwold packagers <packages@brackwold.example>"
    -DBOOTSTRAP_EXECUTABLE_NAME=brackwold
    -DBOOTSTRAP_DESKTOP_ID=net.example.Brackwold)

# configure(<status variable> <output variable> <options...>): configures
# the one build folder again (the later of two -D of a name wins), so that
# only the first run looks for the libraries.
function(configure status_var output_var)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -DBOOTSTRAP_TESTS=OFF ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # CMake wraps long messages: runs of white space made one space.
  string(REGEX REPLACE "[ \t\n]+" " " output "${output}")
  set(${status_var} "${status}" PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

# expect_in(<file> <text>): the configured file holds the text.
function(expect_in file text)
  file(READ "${file}" content)
  string(FIND "${content}" "${text}" found)
  if(found EQUAL -1)
    message(SEND_ERROR "${file} does not hold \"${text}\":\n${content}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
configure(status output ${rebrand})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the rebranded configure failed: ${output}")
endif()
set(out "${WORK_DIR}")
expect_in("${out}/packaging/net.example.Brackwold.desktop" "\nExec=brackwold\n")
expect_in("${out}/packaging/net.example.Brackwold.desktop" "\nIcon=net.example.Brackwold\n")
expect_in("${out}/packaging/brackwold.1" ".TH BRACKWOLD 1")
expect_in("${out}/packaging/brackwold.1" "\nbrackwold \\- install")
expect_in("${out}/packaging/brackwold.1" "/usr/share/doc/brackwold-launcher/copyright")
expect_in("${out}/packaging/lintian-overrides" "\nbrackwold-launcher: ")
expect_in("${out}/packaging/changelog.Debian"
          "brackwold-launcher (1-1) unstable; urgency=medium")
expect_in("${out}/packaging/changelog.Debian"
          "-- Brackwold packagers <packages@brackwold.example>")
expect_in("${out}/CPackConfig.cmake" "set(CPACK_PACKAGE_NAME \"brackwold-launcher\")")
expect_in("${out}/CPackConfig.cmake"
          "set(CPACK_PACKAGE_CONTACT \"Brackwold packagers <packages@brackwold.example>\")")
expect_in("${out}/cmake_install.cmake" "\"\${_bin}/brackwold\")")
expect_in("${out}/cmake_install.cmake" "share/doc/brackwold-launcher")
expect_in("${out}/cmake_install.cmake" "net.example.Brackwold.png")

# Each run gives the good names again with one bad one; CPack's variable
# stays in the cache once given, so it comes last.
foreach(refused
        "package_name|-DBOOTSTRAP_PACKAGE_NAME=Brackwold|BOOTSTRAP_PACKAGE_NAME \"Brackwold\" is not a usable name"
        "program_name|-DBOOTSTRAP_EXECUTABLE_NAME=games/brackwold|BOOTSTRAP_EXECUTABLE_NAME \"games/brackwold\" is not a usable name"
        "desktop_id|-DBOOTSTRAP_DESKTOP_ID=net example|BOOTSTRAP_DESKTOP_ID \"net example\" is not a usable name"
        "maintainer|-DBOOTSTRAP_MAINTAINER=Brackwold packagers|BOOTSTRAP_MAINTAINER \"Brackwold packagers\" is not a usable name"
        "icon|-DBOOTSTRAP_ICON=${WORK_DIR}/no-such.png|BOOTSTRAP_ICON: no file at"
        "cpack_name|-DCPACK_PACKAGE_NAME=brackwold|CPACK_PACKAGE_NAME is set by the build: use BOOTSTRAP_PACKAGE_NAME")
  string(REPLACE "|" ";" refused "${refused}")
  list(GET refused 0 name)
  list(GET refused 1 option)
  list(GET refused 2 expected)
  configure(status output ${rebrand} "${option}")
  string(FIND "${output}" "${expected}" found)
  if(status EQUAL 0 OR found EQUAL -1)
    message(SEND_ERROR "${name}: expected a failed configure saying\n  ${expected}\n"
                       "got status ${status}:\n  ${output}")
  endif()
endforeach()
