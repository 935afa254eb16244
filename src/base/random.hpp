// Cryptographically secure randomness (OpenSSL's RAND_bytes). The engine takes a `Random&` so that
// tests can supply their own draws.
#pragma once

#include <cstdint>
#include <string>

namespace quelmar {

class Random {
public:
    virtual ~Random() = default;
    // Uniform in [low, high], both inclusive, without modulo bias.
    virtual std::uint32_t uniform(std::uint32_t low, std::uint32_t high) = 0;
    // A version 4 UUID, lowercase, hyphenated, 36 characters.
    virtual std::string uuid_v4() = 0;
    // 12 characters drawn uniformly from A-Z, a-z, 0-9.
    virtual std::string topic() = 0;
};

// The process's secure source.
Random& system_random();

}  // namespace quelmar
