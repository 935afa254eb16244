// What every fuzz target shares: the entry point libFuzzer calls, and a check that stops the run
// when a property fails, so that the fuzzer saves the input and the corpus run reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quelmar::fuzz {

// The daemon's log lines would only slow the fuzzer down (the log target has its own logger);
// QUELMAR_LOG set by hand still wins, for looking into a crash.
inline const bool quiet_logs = (::setenv("QUELMAR_LOG", "off", 0), true);

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Takes bytes off the front of the input, for targets that build structured values from it.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::size_t left() const { return size_; }
    std::uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    // Up to `max` bytes, the length taken from the input first (one byte, or two when `max` is
    // beyond 255).
    std::string_view text(std::size_t max = 255) {
        std::size_t n = byte();
        if (max > 255) n = (n << 8) | byte();
        if (n > max) n = max;
        if (n > size_) n = size_;
        std::string_view out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }
    std::string_view rest() {
        std::string_view out(reinterpret_cast<const char*>(data_), size_);
        data_ += size_;
        size_ = 0;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace quelmar::fuzz

#define FUZZ_CHECK(cond) \
    ((cond) ? (void)0 : ::quelmar::fuzz::failed(#cond, __FILE__, __LINE__))
