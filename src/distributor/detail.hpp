// Small helpers shared by the engine's source files; not part of its interface.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/log.hpp"
#include "quelmar/overloaded.hpp"

namespace quelmar::engine_detail {

// The engine's logger; every engine line carries the target quelmard::distributor.
inline quelmar::log::Logger& logger() {
    static const std::shared_ptr<quelmar::log::Logger> logger =
        quelmar::log::logger(quelmar::log::DISTRIBUTOR);
    return *logger;
}

template <class T, class V>
bool holds(const std::optional<V>& v) {
    return v.has_value() && std::holds_alternative<T>(*v);
}

}  // namespace quelmar::engine_detail
