# cmake -DOUT=<file.cpp> -DROOTS=<dir> -P embed_roots.cmake
# Writes the root certificates of ROOTS (*.crt, sorted by name) into a C++ source file.
file(GLOB files "${ROOTS}/*.crt")
list(SORT files)
set(pem "")
foreach(f IN LISTS files)
  file(READ "${f}" text)
  string(APPEND pem "${text}")
endforeach()
if(pem STREQUAL "")
  message(FATAL_ERROR "no root certificates in ${ROOTS}")
endif()
# One raw literal per certificate keeps every literal well under the compilers' limits.
string(REPLACE "-----END CERTIFICATE-----" "-----END CERTIFICATE-----\n)pem\" R\"pem(" pem "${pem}")
file(WRITE "${OUT}.new" "// Generated from ${ROOTS}; do not edit.\n"
  "#include \"auth/public_roots.h\"\n\nnamespace sablo::auth {\nnamespace {\n"
  "constexpr char kRoots[] = R\"pem(${pem})pem\";\n}  // namespace\n\n"
  "std::string_view public_roots_pem() { return {kRoots, sizeof kRoots - 1}; }\n\n"
  "}  // namespace sablo::auth\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
