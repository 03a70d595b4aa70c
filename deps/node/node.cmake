# The Node that runs the page tools and the end-to-end tests: the pinned one that scripts/setup
# installs here, or SABLO_NODE from the environment. Never the first node on the path: Debian
# 12's own is too old for Vite, Vitest and jsdom.
if(DEFINED ENV{SABLO_NODE} AND NOT "$ENV{SABLO_NODE}" STREQUAL "")
  set(node_wanted "$ENV{SABLO_NODE}")
else()
  set(node_wanted "")
endif()
execute_process(
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/page-node" ${node_wanted}
  OUTPUT_VARIABLE node_found ERROR_VARIABLE node_refusal RESULT_VARIABLE node_failed
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(node_failed)
  message(FATAL_ERROR "${node_refusal}")
endif()
# Earlier build folders cached the node found on the path under this name.
unset(SABLO_NODE CACHE)
set(SABLO_NODE "${node_found}")
get_filename_component(SABLO_NODE_DIR "${SABLO_NODE}" DIRECTORY)
# Configure again when the pinned Node changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/deps/node/package-lock.json")
