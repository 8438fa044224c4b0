#pragma once

#include <cstdio>
#include <cstdlib>

// ORVANT_CHECK(cond, what) states an invariant of the code itself, never a check of input. Debug
// and sanitizer builds test it and end the process with the text and place when it fails; other
// builds compile it away.
#if defined(ORVANT_CHECKS)
#define ORVANT_CHECK(cond, what)                                                         \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
#else
#define ORVANT_CHECK(cond, what) \
  do {                           \
  } while (false)
#endif
