# Run with cmake -P, with SOURCE_DIR (the repository) and WORK_DIR (scratch).
# Configures signing_settings_project once per settings document below and
# expects each to succeed or to fail with its message; then configures the
# real project once with a malformed key list, which must stop there too.

set(key_a "RWRLU/NXejJLTDPhBoq0cW9zi6tZ2WZkM60B21nvKcS2/+JKxqNHEXGD")
set(key_b "RWRa1O1Gpn3atvVPkpgmMAxGGNlF7lCxazQsl3/2oaxVwYNQpZnFUFEN")
set(base "\"launcher_manifest\": \"https://h/latest.json\"")

# expect_configure(<case> <project dir> <document> <message>): an empty
# message means the configure must succeed.
function(expect_configure name project document expected)
  set(dir "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/settings.json" "${document}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${project}" -B "${dir}/build"
            "-DBOOTSTRAP_SETTINGS_FILE=${dir}/settings.json" -DBOOTSTRAP_TESTS=OFF
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # CMake wraps long messages: compare with runs of white space made one space.
  string(REGEX REPLACE "[ \t\n]+" " " output "${output}")
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: the configure failed: ${output}")
    endif()
    return()
  endif()
  set(expected "BOOTSTRAP_SETTINGS_FILE ${dir}/settings.json: ${expected}")
  string(FIND "${output}" "${expected}" found)
  if(status EQUAL 0 OR found EQUAL -1)
    message(SEND_ERROR "${name}: expected a failed configure saying\n  ${expected}\n"
                       "got status ${status}:\n  ${output}")
  endif()
endfunction()

set(check "${CMAKE_CURRENT_LIST_DIR}/signing_settings_project")
set(unknown "(the signing members are \"signing_keys\" and \"signature_max_age_days\")")
expect_configure(no_member "${check}" "{${base}, \"launcher_brand\": 5}" "")
expect_configure(two_keys_and_an_age "${check}"
  "{${base}, \"Signing_Keys\": [\"${key_a}\", \" ${key_b}\\n\"], \"signature_max_age_days\": 30}"
  "")
expect_configure(text_for_a_list "${check}" "{${base}, \"signing_keys\": \"${key_a}\"}"
  "\"signing_keys\" is string, not a list of minisign public keys (the \"RW...\" line of a .pub file)")
expect_configure(empty_list "${check}" "{${base}, \"signing_keys\": []}"
  "\"signing_keys\" is an empty list: give at least one public key or leave the member out")
expect_configure(bad_key "${check}" "{${base}, \"signing_keys\": [\"${key_a}\", \"RWRLU/NXejJL\"]}"
  "\"signing_keys\" entry 2 is not a minisign public key: expected the 56-character base64 line \"RW...\" of a .pub file")
# Base64 of the right length, but not of "Ed" (here "ED").
expect_configure(other_algorithm "${check}"
  "{${base}, \"signing_keys\": [\"RUQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"]}"
  "\"signing_keys\" entry 1 is not a minisign public key")
expect_configure(typo "${check}" "{${base}, \"signing_key\": [\"${key_a}\"]}"
  "unknown member \"signing_key\" ${unknown}")
expect_configure(negative_age "${check}"
  "{${base}, \"signing_keys\": [\"${key_a}\"], \"signature_max_age_days\": -1}"
  "\"signature_max_age_days\" is not a whole number of days, 0 or more (0: no age limit)")
expect_configure(age_without_keys "${check}" "{${base}, \"signature_max_age_days\": 30}"
  "\"signature_max_age_days\" is set without \"signing_keys\"")
expect_configure(broken_document "${check}" "{${base}, \"signing_keys\": [\"${key_a}\"]"
  "the settings do not decode, and they may ask for signatures:")
expect_configure(real_project "${SOURCE_DIR}" "{${base}, \"signing_keys\": [\"${key_a}x\"]}"
  "\"signing_keys\" entry 1 is not a minisign public key")
