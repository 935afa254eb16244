// Logging: one spdlog logger per target (the module path of a line's origin), written to standard
// error. The level filter comes from SPDLOG_LEVEL ("info", "info,quelmard::ntfy=debug", ...) and
// defaults to info; QUELMAR_LOG_STYLE=always|never|auto chooses colours (default auto).
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace quelmar::log {

// Creates every logger and applies the environment's filter. Call once, first thing in main.
// Calling it again is harmless (tests call it from several places).
void init();

// The logger of one target, e.g. logger("quelmard::distributor"). Unknown targets are created on
// first use with the environment's filter.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The targets, for call sites that keep their logger in a static.
inline constexpr std::string_view CORE = "quelmard";
inline constexpr std::string_view DISTRIBUTOR = "quelmard::distributor";
inline constexpr std::string_view AUTOPUSH = "quelmard::autopush";
inline constexpr std::string_view PROTOCOL = "quelmard::autopush::protocol";
inline constexpr std::string_view NTFY = "quelmard::ntfy";
inline constexpr std::string_view CONNMAN = "quelmard::connman";
inline constexpr std::string_view CONNECTOR = "quelmard::connector";
inline constexpr std::string_view DBUS_DISTRIBUTOR = "quelmard::dbus_distributor";
inline constexpr std::string_view DBUS_MANAGER = "quelmard::dbus_manager";
inline constexpr std::string_view HISTORY = "quelmard::history";
inline constexpr std::string_view PERSIST = "quelmard::persist";

}  // namespace quelmar::log
