# Shared settings of the project's libraries, programs and test suites.

set(VANDEL_PCH_HEADERS
  <torch/torch.h>
  <opencv2/core.hpp>
  <opencv2/imgproc.hpp>
  <string>
  <vector>
  <map>
  <memory>)

function(vandel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# The precompiled libtorch and OpenCV headers (VANDEL_PRECOMPILED_HEADERS), plus any further
# headers given.
function(vandel_precompile_headers target)
  if(VANDEL_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${VANDEL_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# The installed public headers' folder, relative to the install prefix: the package's own.
set(VANDEL_INCLUDE_DIR include/vandel)

# What code that includes the public headers needs: the include folder (in the source tree or
# installed), C++17, libtorch, OpenCV's core and spdlog.
function(vandel_public_usage target scope)
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${VANDEL_INCLUDE_DIR}>)
  target_compile_features(${target} ${scope} cxx_std_17)
  target_link_libraries(${target} ${scope} torch opencv_core spdlog::spdlog)
endfunction()

# One deliverable library <name>, compiled once into three targets:
#   <name>_objects   its objects (position-independent, symbols hidden unless marked VANDEL_API);
#                    the folders under source/ add their files to it;
#   <name>           the shared library for hosts, which exports only the marked symbols;
#   <name>_internal  a static library of the same objects for the test suites and benchmarks,
#                    which reach every internal symbol through it and the headers under source/.
# What the library's own code needs beyond the public usage is added with vandel_library_link.
function(vandel_library name)
  add_library(${name}_objects OBJECT)
  set_target_properties(${name}_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  vandel_public_usage(${name}_objects PUBLIC)
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR}/source)
  target_compile_definitions(${name}_objects PUBLIC SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)
  vandel_precompile_headers(${name}_objects)
  vandel_warnings(${name}_objects)

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  vandel_public_usage(${name} PUBLIC)
  # Fail at link time, not at load time, when a symbol is missing. (Sanitizer runtimes are only
  # linked into programs, so their symbols are undefined in a sanitized library.)
  if(NOT VANDEL_SANITIZER_FLAGS)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()

  add_library(${name}_internal STATIC)
  target_link_libraries(${name}_internal PUBLIC ${name}_objects)
endfunction()

# Dependencies of the code of library <name>: private to its shared library, linked too by the
# users of <name>_internal.
function(vandel_library_link name)
  target_link_libraries(${name}_objects PRIVATE ${ARGN})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# torchvision's operators, so that a TorchScript body calling them loads and runs. Debian ships
# them as a plain shared library inside python3-torchvision; it needs no Python at run time. It is
# linked whole: nothing in the engine calls it, and it registers its operators when it loads.
# Passed to the linker as a file: the library has no soname, so it is recorded by its path.
function(vandel_link_torchvision_ops target)
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed,${VANDEL_TORCHVISION_OPS},--pop-state")
endfunction()

# In a ThreadSanitizer build, the program `target` carries the suppressions of
# tests/support/TsanSuppressions.cpp, so that however it is run it gets them.
function(vandel_thread_suppressions target)
  if(VANDEL_SANITIZE_THREAD)
    target_link_libraries(${target} PRIVATE vandel_tsan_suppressions)
  endif()
endfunction()
