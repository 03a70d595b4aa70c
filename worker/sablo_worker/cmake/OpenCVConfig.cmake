# Debian's split OpenCV -dev packages (core, imgproc, imgcodecs) ship no CMake package file, so
# the worker brings this small one: imported targets opencv_<module> for the modules installed.
set(_sablo_opencv_include /usr/include/opencv4)
foreach(_module core imgproc imgcodecs)
  if(NOT TARGET opencv_${_module})
    find_library(SABLO_OPENCV_${_module} NAMES opencv_${_module} REQUIRED)
    add_library(opencv_${_module} SHARED IMPORTED GLOBAL)
    set_target_properties(opencv_${_module} PROPERTIES
      IMPORTED_LOCATION "${SABLO_OPENCV_${_module}}"
      INTERFACE_INCLUDE_DIRECTORIES "${_sablo_opencv_include}")
  endif()
endforeach()
set(OpenCV_INCLUDE_DIRS ${_sablo_opencv_include})
set(OpenCV_LIBS opencv_core opencv_imgproc opencv_imgcodecs)
set(OpenCV_VERSION 4.6.0)
set(OpenCV_FOUND TRUE)
