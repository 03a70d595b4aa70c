# The checking builds. SABLO_SANITIZE instruments everything built in this folder, and every
# program and library of ours gets compiled-in default options (options.cpp) that send each
# process's reports, the worker's too, to sanitizer-reports/ in the build folder: the worker runs
# with a cleared environment and its standard error on the null device. SABLO_FUZZ builds the
# fuzz targets for libFuzzer, with their reports on standard error where libFuzzer reads them.

if(SABLO_FUZZ)
  set(SABLO_SANITIZE address,undefined)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(SABLO_SANITIZE STREQUAL "")
  return()
endif()
if(NOT SABLO_SANITIZE MATCHES "^(address,undefined|address|undefined|thread)$")
  message(FATAL_ERROR "SABLO_SANITIZE is address,undefined, address, undefined or thread")
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # GCC's UndefinedBehaviorSanitizer beside AddressSanitizer ignores log_path and writes to
  # standard error, which the worker's is not.
  message(FATAL_ERROR "SABLO_SANITIZE needs clang; configure with CXX=clang++-19")
endif()

add_compile_options(-fsanitize=${SABLO_SANITIZE} -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=${SABLO_SANITIZE})
if(SABLO_SANITIZE MATCHES "undefined")
  # The first report ends the process, so that no test passes over one.
  add_compile_options(-fno-sanitize-recover=undefined)
endif()
# clang links its sanitizer runtimes into programs only: a shared library of ours finds them in
# the program that loads it, so it may not insist on resolving every symbol at link time.
link_libraries(-Wl,-z,undefs)

# Reports name functions and lines through the symbolizer of the compiler's own release; the
# system's default one may be older than the debug information.
file(REAL_PATH "${CMAKE_CXX_COMPILER}" compiler_path)
get_filename_component(compiler_dir "${compiler_path}" DIRECTORY)
find_program(SABLO_SYMBOLIZER llvm-symbolizer PATHS "${compiler_dir}" NO_DEFAULT_PATH REQUIRED)

if(NOT SABLO_FUZZ)
  set(SABLO_SANITIZER_REPORTS "${CMAKE_BINARY_DIR}/sanitizer-reports")
  file(MAKE_DIRECTORY "${SABLO_SANITIZER_REPORTS}")
  add_library(sablo_sanitizer_options OBJECT "${CMAKE_CURRENT_LIST_DIR}/options.cpp")
  target_compile_definitions(sablo_sanitizer_options PRIVATE
    SABLO_SANITIZER_REPORTS="${SABLO_SANITIZER_REPORTS}"
    SABLO_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}" SABLO_SYMBOLIZER="${SABLO_SYMBOLIZER}")
  set_target_properties(sablo_sanitizer_options PROPERTIES POSITION_INDEPENDENT_CODE ON)
  link_libraries(sablo_sanitizer_options)
  if(SABLO_SANITIZE STREQUAL "thread")
    # In programs only: the sanitizer finds the pthread_create it wraps as the next one after the
    # program, which must be the C library's, not this one again in a library of ours.
    add_library(sablo_ffmpeg_threads OBJECT "${CMAKE_CURRENT_LIST_DIR}/ffmpeg_threads.cpp")
    link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:sablo_ffmpeg_threads>")
  endif()
endif()
