#pragma once
// The fuzz targets' one assertion: a property that fails names itself and aborts, which libFuzzer
// reports as a crash with the input that caused it, also in a build without assertions.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
