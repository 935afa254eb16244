// Detached tasks. An exception that escapes a task is logged (error level, target "quelmard")
// instead of reaching std::terminate. For most tasks the rest of the daemon carries on; for the
// ones it cannot work without, `spawn_essential` tells the owner that the task has ended, so that
// the daemon can stop and be restarted instead of running on without it.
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

// "{name} ended with an error: {what}" or "{name} ended with an unknown error".
inline std::string describe_escaped(const std::string& name, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return name + " ended with an error: " + e.what();
    } catch (...) {
        return name + " ended with an unknown error";
    }
}

inline void log_escaped(const std::string& name, const std::exception_ptr& error) noexcept {
    try {
        log::logger(log::CORE)->error("{}", describe_escaped(name, error));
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

// Starts `task` on `ex` without waiting for it, for a task that is meant to run as long as the
// daemon: once it ends, however it ends, `ended` is called with the reason, "{name} ended" or
// "{name} ended with an error: {what}". Nothing is called when the task is dropped unfinished
// (the io_context is destroyed first).
template <class Executor, class T, class OnEnd>
void spawn_essential(const Executor& ex, boost::asio::awaitable<T> task, std::string_view name,
                     OnEnd ended) {
    boost::asio::co_spawn(ex, std::move(task),
                          [name = std::string(name), ended = std::move(ended)](
                              std::exception_ptr error, auto&&...) mutable {
                              std::string reason = name + " ended";
                              if (error) {
                                  try {
                                      reason = detail::describe_escaped(name, error);
                                  } catch (...) {
                                      // Too short of memory to say more.
                                  }
                              }
                              ended(std::move(reason));
                          });
}

}  // namespace quelmar::runtime
