# The video path (FFmpeg 5.1 from Debian), included by this folder's CMakeLists.txt. The FFmpeg
# target and the shared openers come from worker/silence.
add_library(sablo_worker_video STATIC
  ${CMAKE_CURRENT_LIST_DIR}/video.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio.cpp)
target_include_directories(sablo_worker_video PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sablo_worker_video
  PUBLIC sablo_worker_core sablo_silence
  PRIVATE sablo_media_io PkgConfig::SABLO_FFMPEG opencv_core)
sablo_warnings(sablo_worker_video)

sablo_test(video_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/video_timeline_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/video_program_test.cpp
  LIBS sablo_worker_video nlohmann_json::nlohmann_json)
target_include_directories(video_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../silence/tests)
add_dependencies(video_tests worker_folder)

# Built, never run by the tests: bench_video [rounds], under `taskset -c 0,1` for two cores.
add_executable(bench_video ${CMAKE_CURRENT_LIST_DIR}/bench/bench_video.cpp)
target_compile_definitions(bench_video PRIVATE SABLO_WORKER_DIR="${SABLO_WORKER_DIR}")
sablo_warnings(bench_video)
add_dependencies(bench_video worker_folder)
