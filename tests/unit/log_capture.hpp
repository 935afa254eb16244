// Captures the lines one logger writes, as "level target: message", so tests can check exact texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace quelmar::testing {

// Level names as the captured lines spell them.
inline std::string_view captured_level_name(log::Level level) {
    // Each level maps to its own word, except that warn is spelled "warning"; any value past
    // error, including ones not listed here, is spelled "critical".
    switch (level) {
        case log::Level::trace: return "trace";
        case log::Level::debug: return "debug";
        case log::Level::info: return "info";
        case log::Level::warn: return "warning";
        case log::Level::error: return "error";
        default: return "critical";
    }
}

// Attaches its own sink to the logger named by the target for as long as it lives, so only lines
// written in that span are captured; copies are deleted so the one sink is added and removed
// exactly once.
class LogCapture {
  public:
    explicit LogCapture(std::string_view target)
        : logger_(log::logger(target)), sink_(std::make_shared<Lines>()) {
        logger_->add_sink(sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { logger_->remove_sink(sink_); }

    // Returns a copy taken under the sink's mutex, so a test can read while another thread is
    // still writing.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }

  private:
    struct Lines final : log::Sink {
        // Builds one line per call, e.g. a warn from target "ntfy" with message "x" becomes
        // "warning ntfy: x".
        void write(log::Level level, std::string_view target, std::string_view message) override {
            std::lock_guard lock(mutex);
            lines.push_back(std::string(captured_level_name(level)) + " " + std::string(target) +
                            ": " + std::string(message));
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    std::shared_ptr<log::Logger> logger_;
    std::shared_ptr<Lines> sink_;
};

}  // namespace quelmar::testing
