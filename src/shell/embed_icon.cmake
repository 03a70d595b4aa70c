# Writes window_icon.cpp: the raw RGBA bytes of the 32 x 32 icon as a C++ array.
# Run with -DRGBA=<file of 4096 bytes> -DOUT=<window_icon.cpp>
file(READ "${RGBA}" hex HEX)
string(LENGTH "${hex}" digits)
if(NOT digits EQUAL 8192)
  message(FATAL_ERROR "The window icon must be 32 x 32 RGBA (4096 bytes)")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from icons/32x32.png. Do not edit.\n"
  "#include \"shell/window_icon.h\"\n\nnamespace sablo::shell {\nnamespace {\n"
  "const std::uint8_t icon[4096] = {${bytes}};\n}  // namespace\n\n"
  "std::span<const std::uint8_t> window_icon_rgba() { return icon; }\n\n"
  "}  // namespace sablo::shell\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
