// How a fuzz target reports a broken property: it prints what failed and aborts, which libFuzzer
// records as a crash (saving the input) and the corpus replay test as a failure.
//
// Thread safety: fuzz targets run single-threaded.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
