// The wall clock as Unix seconds.
//
// std::chrono::system_clock::now() is compiled into libstdc++: on a 32-bit ARM system whose
// libstdc++ was built with a 32-bit time_t it wraps in 2038, whatever _TIME_BITS this program is
// built with. clock_gettime comes from the C library's headers, which give us the 64-bit
// interface (_TIME_BITS=64), so every wall-clock read of the daemon goes through here.
#pragma once

#include <cstdint>

namespace quelmar::base {

// Seconds since 1970-01-01T00:00:00Z, 64 bits wide on every target.
std::int64_t unix_now();

// The same, in milliseconds.
std::int64_t unix_now_ms();

}  // namespace quelmar::base
