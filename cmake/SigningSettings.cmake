# The configure-time check of the settings document's signing members, so
# that settings which ask for signatures in a form the program cannot use
# never build an unsigned program. The program refuses the same documents at
# every start (SignaturePolicyOf in src/startup/settings.cpp), with the full
# parse of each key; here a key is checked by its shape: 56 base64 characters
# decoding to 42 bytes whose first two are "Ed", so the text starts "RW"
# and its third character is one of Q, R, S, T.
#
# Member names compare ASCII lower-cased. The program also folds the Kelvin
# sign and the long s (U+212A, U+017F), as its settings decode does: a name
# spelled with those passes here and is still refused at the start.

# bootstrap_check_signing_settings(<path>): fails the configure when the JSON
# document at <path> has a "signing_keys" member that is not a non-empty list
# of keys, a "signature_max_age_days" that is not a whole number of days (0
# or more) or that comes without "signing_keys", a member named "signing..."
# or "signature..." that is neither, or, when it mentions "signing" or
# "signature" at all, does not parse as a JSON object. Each message names the
# file, the member or entry and what is wrong.
function(bootstrap_check_signing_settings path)
  file(READ "${path}" document)
  set(where "BOOTSTRAP_SETTINGS_FILE ${path}")
  set(known "the signing members are \"signing_keys\" and \"signature_max_age_days\"")

  string(JSON type ERROR_VARIABLE error TYPE "${document}")
  if(NOT error AND NOT type STREQUAL "OBJECT")
    set(error "not a JSON object")
  endif()
  if(error)
    string(TOLOWER "${document}" lower)
    if(lower MATCHES "signing|signature")
      message(FATAL_ERROR "${where}: the settings do not decode, and they may ask for "
                          "signatures: ${error}")
    endif()
    return()
  endif()

  set(keys_member "")
  set(age_member "")
  string(JSON count LENGTH "${document}")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON name MEMBER "${document}" ${i})
      string(TOLOWER "${name}" lower)
      if(lower STREQUAL "signing_keys")
        set(keys_member "${name}")
      elseif(lower STREQUAL "signature_max_age_days")
        set(age_member "${name}")
      elseif(lower MATCHES "^(signing|signature)")
        message(FATAL_ERROR "${where}: unknown member \"${name}\" (${known})")
      endif()
    endforeach()
  endif()

  if(keys_member STREQUAL "")
    if(NOT age_member STREQUAL "")
      message(FATAL_ERROR
              "${where}: \"signature_max_age_days\" is set without \"signing_keys\"")
    endif()
    return()
  endif()

  string(JSON type TYPE "${document}" "${keys_member}")
  string(TOLOWER "${type}" type)
  if(NOT type STREQUAL "array")
    message(FATAL_ERROR "${where}: \"signing_keys\" is ${type}, not a list of minisign public "
                        "keys (the \"RW...\" line of a .pub file)")
  endif()
  string(JSON count LENGTH "${document}" "${keys_member}")
  if(count EQUAL 0)
    message(FATAL_ERROR "${where}: \"signing_keys\" is an empty list: give at least one public "
                        "key or leave the member out")
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    math(EXPR entry "${i} + 1")
    string(JSON type TYPE "${document}" "${keys_member}" ${i})
    set(key "")
    if(type STREQUAL "STRING")
      string(JSON key GET "${document}" "${keys_member}" ${i})
      string(STRIP "${key}" key)
    endif()
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 56 OR NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]*$")
      message(FATAL_ERROR "${where}: \"signing_keys\" entry ${entry} is not a minisign public "
                          "key: expected the 56-character base64 line \"RW...\" of a .pub file")
    endif()
  endforeach()

  if(NOT age_member STREQUAL "")
    string(JSON type TYPE "${document}" "${age_member}")
    if(type STREQUAL "NULL")
      return()
    endif()
    set(days "")
    if(type STREQUAL "NUMBER")
      string(JSON days GET "${document}" "${age_member}")
    endif()
    if(NOT days MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${where}: \"signature_max_age_days\" is not a whole number of days, "
                          "0 or more (0: no age limit)")
    endif()
  endif()
endfunction()
