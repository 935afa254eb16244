// Strict JSON reading and the two layouts we write.
//
// Stored files and server messages must not be read "leniently": a key given twice, or anything
// after the document, means the text is not what we wrote or what the protocol says, so reading
// fails. Typed reading takes defaults for missing keys and ignores keys it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "quelmar/error.hpp"

namespace quelmar::json {

// Keys keep their insertion order, so writers control the order of keys in what they emit.
using Json = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Parses exactly one JSON document. Fails on a syntax error, on a key given twice in one object,
// and on anything but whitespace after the document; the error names the problem and its line and
// column (for example "duplicate key `token` at line 3 column 12").
Result<Json> parse(std::string_view text);

// Two spaces of indentation per level, one key per line, no trailing newline. Strings are written
// as they are except for `"`, `\\` and control characters; a string that is not valid UTF-8 fails
// ("invalid UTF-8 byte at index 1: 0xFF"). Whole doubles keep a ".0", non-finite ones are null.
Result<std::string> pretty(const Json& value);
// No whitespace at all.
Result<std::string> compact(const Json& value);
// Compact, with every invalid UTF-8 sequence in strings replaced by U+FFFD: for text that must go
// out whatever it holds.
std::string compact_lossy(const Json& value);

// Kinds, counting every integer the same whatever its sign.
inline bool is_integer(const Json& v) { return v.is_int64() || v.is_uint64(); }

// A short description of a value's kind for error messages: `string "2"`, `integer 3`,
// `floating point 1.5`, `boolean true`, `null`, `array`, `map`.
std::string describe(const Json& value);

// Typed reads from one JSON object. Every failure names the key:
//   "missing field `token`", "invalid type for `version`: string \"2\", expected an integer",
//   "invalid value for `status`: integer 70000, expected an integer from 0 to 65535".
class ObjectReader {
public:
    // Fails with "invalid type: {found}, expected {what}" when `value` is not an object.
    static Result<ObjectReader> of(const Json& value, std::string_view what);

    [[nodiscard]] const Json* find(std::string_view key) const;

    // Required key; null counts as the wrong type.
    template <class T>
    Result<T> required(std::string_view key) const;
    // Missing key gives `fallback`; present, the value must have the type (null is wrong).
    template <class T>
    Result<T> get_or(std::string_view key, T fallback) const;
    // Missing key or null gives nothing.
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const;

private:
    explicit ObjectReader(const Json* object) : object_(object) {}
    const Json* object_;
};

// Conversion of one value to T, for T in std::string, bool, std::uint8_t, std::uint16_t,
// std::uint32_t, std::uint64_t and std::int64_t. `key` only names the value in the error.
template <class T>
Result<T> convert(const Json& value, std::string_view key);

template <class T>
Result<T> ObjectReader::required(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return Error("missing field `" + std::string(key) + "`");
    return convert<T>(*v, key);
}

template <class T>
Result<T> ObjectReader::get_or(std::string_view key, T fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    return convert<T>(*v, key);
}

template <class T>
Result<std::optional<T>> ObjectReader::optional(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = convert<T>(*v, key);
    if (!r) return std::move(r).error();
    return std::optional<T>(std::move(*r));
}

}  // namespace quelmar::json
