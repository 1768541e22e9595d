# Installs the build tree BUILD_DIR into a fresh prefix under WORK_DIR, then configures, builds and
# runs the host program of HOST_SOURCE_DIR against that prefix alone, with the generator, compilers,
# build type and extra flags (HOST_FLAGS, the sanitizer's) of the build. Run with cmake -P.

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
run(${host_build}/host)
file(REMOVE_RECURSE ${WORK_DIR})
