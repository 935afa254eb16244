#include "bus/value.hpp"

#include <type_traits>

namespace quelmar::bus {

Nested::Nested(Value inner) : inner_(std::make_unique<Value>(std::move(inner))) {}
Nested::Nested(const Nested& other) : inner_(std::make_unique<Value>(*other.inner_)) {}
Nested& Nested::operator=(const Nested& other) {
    if (this != &other) inner_ = std::make_unique<Value>(*other.inner_);
    return *this;
}
Nested::~Nested() = default;

bool Nested::operator==(const Nested& other) const {
    // A moved-from Nested holds nothing; two of those are equal, and unequal to any live one.
    if (!inner_ || !other.inner_) return !inner_ && !other.inner_;
    return *inner_ == *other.inner_;
}

std::string Value::signature() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return "s";
            else if constexpr (std::is_same_v<T, ObjectPath>)
                return "o";
            else if constexpr (std::is_same_v<T, bool>)
                return "b";
            else if constexpr (std::is_same_v<T, std::uint8_t>)
                return "y";
            else if constexpr (std::is_same_v<T, std::int16_t>)
                return "n";
            else if constexpr (std::is_same_v<T, std::uint16_t>)
                return "q";
            else if constexpr (std::is_same_v<T, std::int32_t>)
                return "i";
            else if constexpr (std::is_same_v<T, std::uint32_t>)
                return "u";
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return "x";
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                return "t";
            else if constexpr (std::is_same_v<T, double>)
                return "d";
            else if constexpr (std::is_same_v<T, Bytes>)
                return "ay";
            else if constexpr (std::is_same_v<T, std::vector<std::string>>)
                return "as";
            else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>)
                return "ai";
            else if constexpr (std::is_same_v<T, Dict>)
                return "a{sv}";
            else if constexpr (std::is_same_v<T, std::vector<Dict>>)
                return "aa{sv}";
            else if constexpr (std::is_same_v<T, Nested>)
                return "v";
            else {
                static_assert(std::is_same_v<T, Unsupported>);
                return v.signature;
            }
        },
        v_);
}

const std::string* find_string(const Dict& dict, std::string_view key) {
    auto it = dict.find(key);
    if (it == dict.end()) return nullptr;
    return it->second.get_if<std::string>();
}

}  // namespace quelmar::bus
