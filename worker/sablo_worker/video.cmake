# The video path (FFmpeg 5.1 from Debian), included by this folder's CMakeLists.txt.
pkg_check_modules(SABLO_FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswscale libswresample)

add_library(sablo_worker_video STATIC
  ${CMAKE_CURRENT_LIST_DIR}/video.cpp)
target_include_directories(sablo_worker_video PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sablo_worker_video
  PUBLIC nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::SABLO_FFMPEG)
sablo_warnings(sablo_worker_video)
