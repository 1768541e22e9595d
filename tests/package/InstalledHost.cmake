# Installs the build tree BUILD_DIR into a fresh prefix under WORK_DIR and checks where its public
# headers (those of HEADER_DIR) went, then configures, builds and runs the host program of
# HOST_SOURCE_DIR against that prefix alone, with the generator, compilers, build type and extra
# flags (HOST_FLAGS, the sanitizer's) of the build. Run with cmake -P.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(host_build ${WORK_DIR}/host)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The headers sit in the package's own folder, every public header of HEADER_DIR in its place
# there, and nothing else of the package lands in <prefix>/include, where other projects' headers
# live.
file(GLOB included RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT included STREQUAL "vandel")
  message(FATAL_ERROR "<prefix>/include holds \"${included}\", expected the folder vandel alone")
endif()
file(GLOB_RECURSE public_headers RELATIVE ${HEADER_DIR} ${HEADER_DIR}/*)
file(GLOB_RECURSE installed_headers RELATIVE ${prefix}/include/vandel ${prefix}/include/vandel/*)
list(SORT public_headers)
list(SORT installed_headers)
if(NOT installed_headers STREQUAL public_headers)
  message(FATAL_ERROR "<prefix>/include/vandel holds \"${installed_headers}\", expected the public headers \"${public_headers}\"")
endif()
# Both imported targets give that folder, and no other, as their include folder.
file(STRINGS ${prefix}/lib/cmake/Vandel/VandelTargets.cmake include_folders REGEX "INTERFACE_INCLUDE_DIRECTORIES")
set(expected_folders
  "  INTERFACE_INCLUDE_DIRECTORIES \"\${_IMPORT_PREFIX}/include/vandel\""
  "  INTERFACE_INCLUDE_DIRECTORIES \"\${_IMPORT_PREFIX}/include/vandel\"")
if(NOT include_folders STREQUAL expected_folders)
  message(FATAL_ERROR "the imported targets give the include folders \"${include_folders}\", expected include/vandel for both")
endif()

run(${CMAKE_COMMAND} -S ${HOST_SOURCE_DIR} -B ${host_build} -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}")

# The package must come from the fresh prefix, not from the source or build tree.
file(STRINGS ${host_build}/CMakeCache.txt package_dir REGEX "^Vandel_DIR:")
if(NOT package_dir STREQUAL "Vandel_DIR:PATH=${prefix}/lib/cmake/Vandel")
  message(FATAL_ERROR "the host found the engine elsewhere: ${package_dir}")
endif()

run(${CMAKE_COMMAND} --build ${host_build})
run(${host_build}/host ${WORK_DIR})
file(REMOVE_RECURSE ${WORK_DIR})
