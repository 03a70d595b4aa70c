# Writes the update key as a C++ string literal: the base64 text of KEY_FILE when it has
# content, else the text KEY. Run with -DKEY=... -DKEY_FILE=... -DOUT=...
set(key "${KEY}")
if(KEY_FILE AND EXISTS "${KEY_FILE}")
  file(SIZE "${KEY_FILE}" size)
  if(size GREATER 0)
    execute_process(COMMAND base64 -w0 "${KEY_FILE}" OUTPUT_VARIABLE key
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endif()
if(key AND NOT key MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "The update key is not base64 text")
endif()
file(WRITE "${OUT}.tmp" "\"${key}\"\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
