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

function(vandel_configure_library target)
  target_include_directories(${target}
    PUBLIC ${CMAKE_SOURCE_DIR}/include ${TORCH_INCLUDE_DIRS} ${OpenCV_INCLUDE_DIRS}
    PRIVATE ${CMAKE_SOURCE_DIR}/source)
  target_compile_options(${target} PUBLIC ${TORCH_CXX_FLAGS})
  target_compile_definitions(${target} PUBLIC SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)
  # Fail at link time, not at load time, when a symbol is missing. (Sanitizer runtimes are only
  # linked into programs, so their symbols are undefined in a sanitized library.)
  if(NOT VANDEL_SANITIZE AND NOT VANDEL_SANITIZE_THREAD)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  target_precompile_headers(${target} PRIVATE ${VANDEL_PCH_HEADERS})
  vandel_warnings(${target})
endfunction()
