#include "base/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace quelmar::log {
namespace {

// Level names in capitals, padded to one width so that the targets line up. spdlog's own %l
// prints "warning"/"critical" and its short form single letters; Debian's compiled spdlog does not
// let us rename levels, so the name comes from a flag of ours.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO ";
                break;
            case spdlog::level::warn:
                name = "WARN ";
                break;
            default:
                name = "ERROR";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

spdlog::color_mode color_mode_from_env() {
    const char* style = std::getenv("QUELMAR_LOG_STYLE");
    std::string_view s = style == nullptr ? "auto" : style;
    if (s == "always") return spdlog::color_mode::always;
    if (s == "never") return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n: %v");
    return f;
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Needs registry().mutex held.
void init_locked() {
    auto& r = registry();
    if (r.sink) return;
    r.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode_from_env());
    // spdlog hands its global formatter and flush level to every logger it initialises.
    spdlog::set_formatter(make_formatter());
    // Tests and users read the daemon's standard error while it runs: every line goes out at once.
    spdlog::flush_on(spdlog::level::trace);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
}

// Needs registry().mutex held.
std::shared_ptr<spdlog::logger> logger_locked(std::string_view target) {
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto created = std::make_shared<spdlog::logger>(name, registry().sink);
    // Applies the formatter, the flush level and the level the environment gave this target (or
    // the global one), and registers the logger.
    spdlog::initialize_logger(created);
    return created;
}

}  // namespace

void init() {
    std::lock_guard lock(registry().mutex);
    init_locked();
    for (auto target : {CORE, DISTRIBUTOR, AUTOPUSH, PROTOCOL, NTFY, CONNMAN, CONNECTOR,
                        DBUS_DISTRIBUTOR, DBUS_MANAGER, HISTORY, PERSIST}) {
        logger_locked(target);
    }
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard lock(registry().mutex);
    init_locked();
    return logger_locked(target);
}

}  // namespace quelmar::log
