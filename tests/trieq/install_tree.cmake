# Installs the build tree into a scratch prefix and compares the files there
# with the expected list.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED="a;b;..." -DTRIEQ_VERSION=... -P install_tree.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()

file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT found)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT found STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "installed files differ\n  missing: ${missing}\n  unexpected: ${extra}")
endif()

execute_process(COMMAND "${PREFIX}/bin/trieq" --version OUTPUT_VARIABLE version RESULT_VARIABLE ran)
if(NOT ran EQUAL 0 OR NOT version STREQUAL "trieq (combtrie) ${TRIEQ_VERSION}\n")
  message(FATAL_ERROR "installed trieq --version: ${ran} ${version}")
endif()
file(READ "${PREFIX}/lib/pkgconfig/darray.pc" pc)
if(NOT pc MATCHES "Version: ${TRIEQ_VERSION}\n" OR NOT pc MATCHES "Libs: -L\\\${libdir} -ldarray"
   OR NOT pc MATCHES "Cflags: -I\\\${includedir}\n")
  message(FATAL_ERROR "darray.pc:\n${pc}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
