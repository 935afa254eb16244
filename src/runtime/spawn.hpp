// Detached tasks that cannot take the daemon down: after start-up nothing may end the process, so
// an exception that escapes a task is logged (error level, target "quelmard") instead of reaching
// std::terminate. The task is over either way; the rest of the daemon carries on.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"

namespace quelmar::runtime {

namespace detail {

inline void log_escaped(const std::string& name, const std::exception_ptr& error) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::logger(log::CORE)->error("{} ended with an error: {}", name, e.what());
        } catch (...) {
            log::logger(log::CORE)->error("{} ended with an unknown error", name);
        }
    } catch (...) {
        // Logging itself failed; there is nowhere left to report it.
    }
}

}  // namespace detail

// Starts `task` on `ex` without waiting for it. `name` names the task in the log line.
template <class Executor, class T>
void spawn_detached(const Executor& ex, boost::asio::awaitable<T> task,
                    std::string_view name = "task") {
    boost::asio::co_spawn(ex, std::move(task),
                          [name = std::string(name)](std::exception_ptr error, auto&&...) {
                              if (error) detail::log_escaped(name, error);
                          });
}

}  // namespace quelmar::runtime
