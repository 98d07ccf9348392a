# Installs the build tree into a scratch prefix and compares the files there
# with the expected list, and with what the README's "Installing" names.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED="a;b;..." -DTRIEQ_VERSION=... -DREADME=... -P install_tree.cmake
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

# Every installed file is named there: by its path, or by its name in
# backquotes (a manual page by its program's); the CMake package's files and
# the Python module, whose names depend on the build, by their folder.
file(READ "${README}" readme)
string(FIND "${readme}" "\n## Installing\n" begin)
string(SUBSTRING "${readme}" ${begin} -1 section)
string(FIND "${section}" "\n```cmake" end)
string(SUBSTRING "${section}" 0 ${end} section)
set(unnamed)
foreach(path IN LISTS found)
  get_filename_component(name "${path}" NAME)
  string(REGEX REPLACE "\\.[0-9]\\.gz$" "" name "${name}")
  get_filename_component(folder "${path}" DIRECTORY)
  string(FIND "${section}" "`${path}`" by_path)
  string(FIND "${section}" "`${name}`" by_name)
  string(FIND "${section}" "`${folder}/`" by_folder)
  if(by_path EQUAL -1 AND by_name EQUAL -1 AND (by_folder EQUAL -1 OR NOT name MATCHES "\\.(cmake|so)$"))
    list(APPEND unnamed "${path}")
  endif()
endforeach()
if(unnamed)
  message(FATAL_ERROR "README, Installing: installed but not named: ${unnamed}")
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
