# cmake -DOUT=<file.cpp> -DROOTS=<dir> -P embed_roots.cmake
# Writes the root certificates of ROOTS (*.crt, sorted by name) into a C++ source file.
file(GLOB files "${ROOTS}/*.crt")
list(SORT files)
# One raw literal per certificate file: adjacent literals would join into one that is longer
# than compilers need to take (clang warns at 64 KiB), so the files are joined at run time.
set(literals "")
foreach(f IN LISTS files)
  file(READ "${f}" text)
  if(text MATCHES "\\)pem\"")
    message(FATAL_ERROR "${f} cannot be embedded: it holds the literal's closing mark")
  endif()
  string(APPEND literals "    R\"pem(${text})pem\",\n")
endforeach()
if(literals STREQUAL "")
  message(FATAL_ERROR "no root certificates in ${ROOTS}")
endif()
file(WRITE "${OUT}.new" "// Generated from ${ROOTS}; do not edit.\n"
  "#include <string>\n\n#include \"auth/public_roots.h\"\n\n"
  "namespace sablo::auth {\nnamespace {\n"
  "constexpr std::string_view kRoots[] = {\n${literals}};\n}  // namespace\n\n"
  "std::string_view public_roots_pem() {\n"
  "    static const std::string joined = [] {\n"
  "        std::string all;\n"
  "        for (const std::string_view one : kRoots) all += one;\n"
  "        return all;\n"
  "    }();\n"
  "    return joined;\n"
  "}\n\n"
  "}  // namespace sablo::auth\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
