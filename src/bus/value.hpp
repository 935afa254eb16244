// The D-Bus values our interfaces exchange, as plain C++ data (no sd-bus here).
//
// A `Value` holds one of the types the daemon speaks:
//
//   D-Bus  C++                          D-Bus  C++
//   s      std::string                  ay     Bytes
//   o      ObjectPath                   as     std::vector<std::string>
//   b      bool                         ai     std::vector<std::int32_t>
//   y      std::uint8_t                 a{sv}  Dict
//   n      std::int16_t                 aa{sv} std::vector<Dict>
//   q      std::uint16_t                v      Nested (a variant inside a variant)
//   i, u   std::int32_t, std::uint32_t
//   x, t   std::int64_t, std::uint64_t
//   d      double
//
// and `Unsupported` for anything else a peer may put into a variant (structs, other arrays,
// file descriptors): it is read over and remembered by its signature, so one exotic entry in a
// dictionary never spoils the others, but it cannot be written back.
//
// A `Dict` is an a{sv}: its values are the contents of the variants (the wrapping `v` is implied).
// A variant that itself holds a variant shows up as `Nested`, so "a string" and "a string wrapped
// in a further variant" stay distinguishable.
//
// Pick the C++ type deliberately: `std::size_t` is 32 bits on the phone and 64 bits here, so cast
// counts to the fixed-width type the interface promises before putting them into a Value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quelmar::bus {

// A D-Bus object path (signature o), kept apart from strings so that it is written with its type.
struct ObjectPath {
    std::string value;
    bool operator==(const ObjectPath&) const = default;
};

// A byte array (signature ay). Held in a std::string because the rest of the daemon carries
// payloads that way; the bytes are arbitrary, not text.
struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
};

// A value of a type outside the model, read from a peer; `signature` says what it was.
struct Unsupported {
    std::string signature;
    bool operator==(const Unsupported&) const = default;
};

class Value;
class Nested;

// a{sv}. Keys are unique; when a peer sends a key twice, the first entry is kept.
using Dict = std::map<std::string, Value, std::less<>>;

// A variant holding another variant (signature v inside a variant).
class Nested {
  public:
    explicit Nested(Value inner);
    Nested(const Nested& other);
    Nested(Nested&&) noexcept = default;
    Nested& operator=(const Nested& other);
    Nested& operator=(Nested&&) noexcept = default;
    ~Nested();

    [[nodiscard]] const Value& inner() const { return *inner_; }
    bool operator==(const Nested& other) const;

  private:
    std::unique_ptr<Value> inner_;
};

class Value {
  public:
    using Storage =
        std::variant<std::string, ObjectPath, bool, std::uint8_t, std::int16_t, std::uint16_t,
                     std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double, Bytes,
                     std::vector<std::string>, std::vector<std::int32_t>, Dict, std::vector<Dict>,
                     Nested, Unsupported>;

    // One constructor per type, so that a literal never lands on an unexpected D-Bus type (a
    // string literal is a string, not a bool).
    Value(std::string v) : v_(std::move(v)) {}  // NOLINT: implicit by design, as for every type
    Value(std::string_view v) : v_(std::string(v)) {}         // NOLINT
    Value(const char* v) : v_(std::string(v)) {}              // NOLINT
    Value(ObjectPath v) : v_(std::move(v)) {}                 // NOLINT
    Value(bool v) : v_(v) {}                                  // NOLINT
    Value(std::uint8_t v) : v_(v) {}                          // NOLINT
    Value(std::int16_t v) : v_(v) {}                          // NOLINT
    Value(std::uint16_t v) : v_(v) {}                         // NOLINT
    Value(std::int32_t v) : v_(v) {}                          // NOLINT
    Value(std::uint32_t v) : v_(v) {}                         // NOLINT
    Value(std::int64_t v) : v_(v) {}                          // NOLINT
    Value(std::uint64_t v) : v_(v) {}                         // NOLINT
    Value(double v) : v_(v) {}                                // NOLINT
    Value(Bytes v) : v_(std::move(v)) {}                      // NOLINT
    Value(std::vector<std::string> v) : v_(std::move(v)) {}   // NOLINT
    Value(std::vector<std::int32_t> v) : v_(std::move(v)) {}  // NOLINT
    Value(Dict v) : v_(std::move(v)) {}                       // NOLINT
    Value(std::vector<Dict> v) : v_(std::move(v)) {}          // NOLINT
    Value(Nested v) : v_(std::move(v)) {}                     // NOLINT
    Value(Unsupported v) : v_(std::move(v)) {}                // NOLINT

    // The value if it holds a T, else null. No conversions: an int32 is not a uint32.
    template <class T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    template <class T>
    [[nodiscard]] T* get_if() {
        return std::get_if<T>(&v_);
    }
    template <class T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(v_);
    }
    [[nodiscard]] const Storage& storage() const { return v_; }

    // The D-Bus signature of the value ("s", "a{sv}", "v" for Nested, ...).
    [[nodiscard]] std::string signature() const;

    bool operator==(const Value& other) const { return v_ == other.v_; }

  private:
    Storage v_;
};

// A string entry of a dictionary: the text when `key` holds a string, or else nothing.
[[nodiscard]] const std::string* find_string(const Dict& dict, std::string_view key);

// One element of an a(oa{sv}) array, as ConnMan's GetServices returns: an object and its
// properties.
struct ObjectProperties {
    ObjectPath path;
    Dict properties;
    bool operator==(const ObjectProperties&) const = default;
};

// The D-Bus signature of a type of the value model ("s", "a{sv}", ...), for typed reads.
template <class T>
constexpr std::string_view signature_of() {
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
    else if constexpr (std::is_same_v<T, std::vector<ObjectProperties>>)
        return "a(oa{sv})";
    else
        static_assert(sizeof(T) == 0, "not a type of the D-Bus value model");
}

}  // namespace quelmar::bus
