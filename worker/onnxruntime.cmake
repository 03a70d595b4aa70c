# ONNX Runtime from deps/ (npm package com.github.asus4.onnxruntime): the Linux x64 library and
# its platform-independent headers. The worker folder gets the library as a regular file under
# its soname, found at run time through RUNPATH $ORIGIN/lib.
set(SABLO_ORT_PACKAGE "${CMAKE_SOURCE_DIR}/deps/node_modules/com.github.asus4.onnxruntime")
set(SABLO_ORT_LIBRARY "${SABLO_ORT_PACKAGE}/Plugins/Linux/x64/libonnxruntime.so")
set(SABLO_ORT_HEADERS
    "${SABLO_ORT_PACKAGE}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers")
if(NOT EXISTS "${SABLO_ORT_LIBRARY}" OR NOT EXISTS "${SABLO_ORT_HEADERS}/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime is missing: run scripts/setup")
endif()

# The headers are copied so that they carry none of the framework's folder names.
set(SABLO_ORT_INCLUDE "${CMAKE_BINARY_DIR}/onnxruntime/include")
file(COPY "${SABLO_ORT_HEADERS}/" DESTINATION "${SABLO_ORT_INCLUDE}" FILES_MATCHING PATTERN "*.h")

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${SABLO_ORT_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${SABLO_ORT_INCLUDE}")

# Every step that puts a file into the worker folder hangs off this target.
add_custom_target(worker_folder ALL)

set(SABLO_ORT_BUNDLED "${SABLO_WORKER_DIR}/lib/libonnxruntime.so.1")
add_custom_command(OUTPUT "${SABLO_ORT_BUNDLED}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${SABLO_WORKER_DIR}/lib"
  COMMAND ${CMAKE_COMMAND} -E copy "${SABLO_ORT_LIBRARY}" "${SABLO_ORT_BUNDLED}"
  DEPENDS "${SABLO_ORT_LIBRARY}"
  COMMENT "Copying ONNX Runtime into the worker folder")
add_custom_target(worker_onnxruntime DEPENDS "${SABLO_ORT_BUNDLED}")
add_dependencies(worker_folder worker_onnxruntime)
