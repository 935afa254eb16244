#include "base/random.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace quelmar {
namespace {

constexpr std::string_view TOPIC_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void fill(unsigned char* out, std::size_t n) {
    // Without a working CSPRNG every channel id and topic would be guessable; carrying on would
    // hand out predictable push endpoints, so this is the one failure that stops the process.
    if (RAND_bytes(out, static_cast<int>(n)) != 1) {
        std::fprintf(stderr, "Error: the system's random generator failed (OpenSSL error %lu)\n",
                     ERR_get_error());
        std::abort();
    }
}

class SystemRandom final : public Random {
  public:
    std::uint32_t uniform(std::uint32_t low, std::uint32_t high) override {
        if (low >= high) return low;
        const std::uint64_t range = std::uint64_t{high} - low + 1;
        // The largest multiple of `range` that fits in 2^32; draws at or above it are redrawn so
        // that every value is equally likely.
        const std::uint64_t limit = (std::uint64_t{1} << 32) / range * range;
        for (;;) {
            std::uint32_t draw = 0;
            fill(reinterpret_cast<unsigned char*>(&draw), sizeof draw);
            if (draw < limit) return low + static_cast<std::uint32_t>(draw % range);
        }
    }

    std::string uuid_v4() override {
        std::array<unsigned char, 16> b{};
        fill(b.data(), b.size());
        b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
        b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
        static constexpr char hex[] = "0123456789abcdef";
        std::string out;
        out.reserve(36);
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
            out += hex[b[i] >> 4];
            out += hex[b[i] & 0x0F];
        }
        return out;
    }

    std::string topic() override {
        std::string out;
        out.reserve(12);
        // 248 = 4 * 62: bytes at or above it are redrawn, the rest map evenly onto the alphabet.
        std::array<unsigned char, 16> buf{};
        while (out.size() < 12) {
            fill(buf.data(), buf.size());
            for (unsigned char c : buf) {
                if (c < 248 && out.size() < 12) out += TOPIC_ALPHABET[c % 62];
            }
        }
        return out;
    }
};

}  // namespace

Random& system_random() {
    static SystemRandom instance;
    return instance;
}

}  // namespace quelmar
