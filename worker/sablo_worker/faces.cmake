# The face pass (target sablo_worker_faces), its model in the worker folder, its tests and its
# benchmark. Included from this folder's CMakeLists.txt after sablo_worker_core is defined.
find_package(OpenCV REQUIRED COMPONENTS core imgproc)

add_library(sablo_worker_faces STATIC faces.cpp)
target_include_directories(sablo_worker_faces PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(sablo_worker_faces
  PUBLIC sablo_worker_core opencv_core
  PRIVATE sablo_common onnxruntime opencv_imgproc)
sablo_warnings(sablo_worker_faces)

# The model is read from the shared folder at build time and never committed.
set(SABLO_FACE_MODEL_SOURCE "${SABLO_SHARED_DIR}/models/face_detection_yunet_2023mar.onnx")
set(SABLO_FACE_MODEL "${SABLO_WORKER_DIR}/models/face_detection_yunet_2023mar.onnx")
add_custom_command(OUTPUT "${SABLO_FACE_MODEL}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${SABLO_WORKER_DIR}/models"
  COMMAND ${CMAKE_COMMAND} -E copy "${SABLO_FACE_MODEL_SOURCE}" "${SABLO_FACE_MODEL}"
  COMMAND chmod u+w "${SABLO_FACE_MODEL}"
  DEPENDS "${SABLO_FACE_MODEL_SOURCE}"
  COMMENT "Copying the face model into the worker folder")
add_custom_target(worker_face_model DEPENDS "${SABLO_FACE_MODEL}")
add_dependencies(worker_folder worker_face_model)
