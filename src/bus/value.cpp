/*
 * Makes Nested copy deeply, so that a Value holding a variant inside a variant copies and compares
 * like any other Value. Also works out a Value's D-Bus signature from whichever type it holds, and
 * looks up string entries of an a{sv} dictionary.
 */
#include "bus/value.hpp"

#include <type_traits>

namespace quelmar::bus {

Nested::Nested(Value inner) : inner_(std::make_unique<Value>(std::move(inner))) {}
// Copies the pointed-to Value, not the pointer, so the copy and the original never share the inner
// value.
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

// Nested always yields "v" and Unsupported yields the signature it was read with; every other
// alternative uses signature_of, so a Dict gives "a{sv}".
std::string Value::signature() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Nested>)
                return "v";
            else if constexpr (std::is_same_v<T, Unsupported>)
                return v.signature;
            else
                return std::string(signature_of<T>());
        },
        v_);
}

const std::string* find_string(const Dict& dict, std::string_view key) {
    auto it = dict.find(key);
    if (it == dict.end()) return nullptr;
    // A key that is present but holds a non-string (an int32, say) gives null, just as a missing
    // key does.
    return it->second.get_if<std::string>();
}

}  // namespace quelmar::bus
