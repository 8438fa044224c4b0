#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvantserver {

// A source of non-negative 63-bit integers.
using Int63Source = std::function<std::int64_t()>;

// One draw of the process-wide pseudo-random generator, seeded from the operating system's
// entropy at first use, so that draws differ from one run to the next. Safe for concurrent use.
std::int64_t Int63();

// Makes `source` the process-wide generator, or restores the seeded one when it is empty. For
// tests that need fixed draws; the source is called under the generator's lock.
void SetInt63Source(Int63Source source);

// n random letters of "a".."z", "A".."Z", written from the last position to the first: each
// draw gives ten 6-bit groups from its low bits up; a group below 52 picks the letter at that
// index, 52 to 63 are skipped. The first draw is made even when n is 0; n <= 0 gives "".
std::string RandString(int n);

}  // namespace orvantserver
