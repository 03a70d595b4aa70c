# The face pass (target sablo_worker_faces), its model in the worker folder, its tests and its
# benchmark. Included from this folder's CMakeLists.txt after sablo_worker_core is defined.
add_library(sablo_worker_faces STATIC faces.cpp)
target_include_directories(sablo_worker_faces PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(sablo_worker_faces
  PUBLIC sablo_worker_core opencv_core
  PRIVATE sablo_common onnxruntime opencv_imgproc)
sablo_warnings(sablo_worker_faces)
# The mask weights' loop is vectorised; none of these flags changes a computed value.
# (clang has no cost-model switch.)
target_compile_options(sablo_worker_faces PRIVATE -fno-math-errno -fno-trapping-math
                       -ftree-vectorize $<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>)

# scripts/setup puts the model in this folder and checks it; it is never committed.
set(SABLO_FACE_MODEL_DIR "${CMAKE_SOURCE_DIR}/.cache/models" CACHE PATH
  "Folder that holds the face model (filled by scripts/setup)")
set(SABLO_FACE_MODEL_SOURCE "${SABLO_FACE_MODEL_DIR}/face_detection_yunet_2023mar.onnx")
if(NOT EXISTS "${SABLO_FACE_MODEL_SOURCE}")
  message(FATAL_ERROR "The face model is missing from ${SABLO_FACE_MODEL_DIR}: run scripts/setup")
endif()
file(SHA256 "${SABLO_FACE_MODEL_SOURCE}" _face_model_digest)
if(NOT _face_model_digest STREQUAL "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4")
  message(FATAL_ERROR "${SABLO_FACE_MODEL_SOURCE} is not the published face model: run scripts/setup")
endif()
set(SABLO_FACE_MODEL "${SABLO_WORKER_DIR}/models/face_detection_yunet_2023mar.onnx")
# A source only touched leaves the bundle's copy as it is: tests may be reading it.
add_custom_command(OUTPUT "${SABLO_FACE_MODEL}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${SABLO_WORKER_DIR}/models"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${SABLO_FACE_MODEL_SOURCE}" "${SABLO_FACE_MODEL}"
  COMMAND chmod u+w "${SABLO_FACE_MODEL}"
  DEPENDS "${SABLO_FACE_MODEL_SOURCE}"
  COMMENT "Copying the face model into the worker folder")
add_custom_target(worker_face_model DEPENDS "${SABLO_FACE_MODEL}")
add_dependencies(worker_folder worker_face_model)

sablo_test(faces_tests SOURCES tests/faces_test.cpp
  LIBS sablo_worker_faces sablo_worker_core opencv_imgproc opencv_imgcodecs)
add_dependencies(faces_tests worker_face_model worker_onnxruntime)

# The real program on real photographs; needs the whole worker folder.
sablo_test(faces_worker_tests SOURCES tests/faces_worker_test.cpp
  LIBS opencv_core opencv_imgcodecs)
add_dependencies(faces_worker_tests worker_folder)

# The setup step that fetches the model, on local copies (the machine may be offline).
add_test(NAME face_model_setup
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/tests/face_model_setup_test.sh"
          "${CMAKE_SOURCE_DIR}/scripts/face-model" "${SABLO_FACE_MODEL_SOURCE}")

# Built, never run by the tests: bench_faces prints the model's time against the whole pass.
add_executable(bench_faces bench/bench_faces.cpp)
target_link_libraries(bench_faces PRIVATE sablo_worker_faces sablo_worker_core opencv_imgproc
                                          opencv_imgcodecs)
target_compile_definitions(bench_faces PRIVATE SABLO_WORKER_DIR="${SABLO_WORKER_DIR}"
  SABLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
sablo_warnings(bench_faces)
add_dependencies(bench_faces worker_face_model worker_onnxruntime)

# The library is found under its soname only in the worker folder.
set_target_properties(faces_tests bench_faces PROPERTIES BUILD_RPATH "${SABLO_WORKER_DIR}/lib")
