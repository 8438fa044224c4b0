#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumora {

// The longest text durationStr can return, in bytes.
inline constexpr std::size_t kDurationStrMax = 32;

// The text of an elapsed time given in nanoseconds: "+%.2f/ms" up to and including 100 ms,
// "+%.2f/s" above, rounded to the nearest hundredth.
std::string durationStr(std::int64_t dur);

// Writes durationStr(dur) into out, which holds at least kDurationStrMax bytes, and returns its
// length.
std::size_t durationStrTo(char* out, std::int64_t dur);

}  // namespace lumora
