# The video path (FFmpeg 5.1 from Debian), included by this folder's CMakeLists.txt. The FFmpeg
# target and the shared openers come from worker/silence.
add_library(sablo_worker_video STATIC
  ${CMAKE_CURRENT_LIST_DIR}/video.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pictures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/yuv.cpp)
target_include_directories(sablo_worker_video PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sablo_worker_video
  PUBLIC sablo_worker_core sablo_silence_headers
  PRIVATE sablo_media_io PkgConfig::SABLO_FFMPEG opencv_core)
set_target_properties(sablo_worker_video PROPERTIES POSITION_INDEPENDENT_CODE ON)
sablo_warnings(sablo_worker_video)

# lib/libsablo_video.so: the video path and FFmpeg, loaded only by a video task.
add_library(sablo_video MODULE ${CMAKE_CURRENT_LIST_DIR}/video_module.cpp)
target_link_libraries(sablo_video PRIVATE sablo_worker_video)
set_target_properties(sablo_video PROPERTIES CXX_VISIBILITY_PRESET hidden)
target_link_options(sablo_video PRIVATE -Wl,--no-undefined)
sablo_warnings(sablo_video)
sablo_worker_library(sablo_video)
# The conversion's row loops vectorise only under the full cost model of -O3.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/yuv.cpp PROPERTIES COMPILE_OPTIONS -O3)

sablo_test(video_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/video_timeline_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/video_program_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/yuv_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/pictures_test.cpp
  LIBS sablo_worker_video nlohmann_json::nlohmann_json PkgConfig::SABLO_FFMPEG opencv_core)
target_include_directories(video_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../silence/tests)
add_dependencies(video_tests worker_folder)
# A read() that fails part-way through the worker's input, preloaded into the worker by the tests.
# It is never instrumented: the preload reaches every program the worker starts, the sanitizers'
# symbolizer too, which has no sanitizer runtime and would not start beside an instrumented one.
add_library(failing_read MODULE ${CMAKE_CURRENT_LIST_DIR}/tests/failing_read.cpp)
set_property(TARGET failing_read PROPERTY LINK_LIBRARIES ${CMAKE_DL_LIBS})
target_compile_options(failing_read PRIVATE -fno-sanitize=all)
target_link_options(failing_read PRIVATE -fno-sanitize=all)
sablo_warnings(failing_read)
target_compile_definitions(video_tests PRIVATE SABLO_FAILING_READ="$<TARGET_FILE:failing_read>")
add_dependencies(video_tests failing_read)

# Built, never run by the tests: bench_video [rounds], under `taskset -c 0,1` for two cores.
add_executable(bench_video ${CMAKE_CURRENT_LIST_DIR}/bench/bench_video.cpp)
target_compile_definitions(bench_video PRIVATE SABLO_WORKER_DIR="${SABLO_WORKER_DIR}"
  SABLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
sablo_warnings(bench_video)
add_dependencies(bench_video worker_folder)

# Built, never run by the tests: bench_yuv [rounds] times swscale's BGR to yuv420p conversion and
# ours on one 1920 x 1080 frame, under `taskset -c 0` for one core.
add_executable(bench_yuv ${CMAKE_CURRENT_LIST_DIR}/bench/bench_yuv.cpp)
target_link_libraries(bench_yuv PRIVATE sablo_worker_video PkgConfig::SABLO_FFMPEG opencv_core)
sablo_warnings(bench_yuv)
