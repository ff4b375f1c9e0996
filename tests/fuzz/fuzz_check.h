// A property check for fuzz targets: a broken property is a finding, so it
// aborts. The message goes through the sanitizer report channel, which
// stays open when scripts/fuzz discards the target's own output.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdlib>

#define FUZZ_CHECK_STR2(x) #x
#define FUZZ_CHECK_STR(x) FUZZ_CHECK_STR2(x)

#define FUZZ_CHECK(cond)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      __sanitizer_report_error_summary("property broken at " __FILE__            \
                                       ":" FUZZ_CHECK_STR(__LINE__) ": " #cond); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)
