# The minisign key pair of development and test builds, made once per build folder: the
# stand-in signs its updates with the secret key, and the configuration embeds the public key.
include_guard(GLOBAL)
find_program(SABLO_MINISIGN minisign REQUIRED)
set(SABLO_STAND_IN_UPDATE_KEY "${CMAKE_BINARY_DIR}/tools/stand-in/update-key.key")
set(SABLO_STAND_IN_UPDATE_PUB "${CMAKE_BINARY_DIR}/tools/stand-in/update-key.pub")
add_custom_command(
  OUTPUT "${SABLO_STAND_IN_UPDATE_KEY}.made"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/tools/stand-in"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${SABLO_STAND_IN_UPDATE_KEY}" "${SABLO_STAND_IN_UPDATE_PUB}"
  # minisign's own words on standard output ("Keep it secret!") are for real keys: kept quiet.
  COMMAND sh -c "\"$0\" -G -W -f -p \"$1\" -s \"$2\" >/dev/null" "${SABLO_MINISIGN}"
          "${SABLO_STAND_IN_UPDATE_PUB}" "${SABLO_STAND_IN_UPDATE_KEY}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${SABLO_STAND_IN_UPDATE_KEY}.made"
  COMMENT "Making the stand-in's update key pair: a throw-away key of this build folder, which signs only the stand-in's test updates"
  VERBATIM)
add_custom_target(sablo_stand_in_update_key DEPENDS "${SABLO_STAND_IN_UPDATE_KEY}.made")
