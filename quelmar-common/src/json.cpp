#include "quelmar/json.hpp"

#include <iterator>
#include <limits>
#include <set>
#include <vector>

namespace quelmar::json {
namespace {

// Walks the text while counting how far the parser has read, so that a duplicate key (which the
// parser itself does not see as an error) can be reported with its position.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p;
    std::size_t* count;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        ++p;
        ++*count;
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return p == other.p; }
    bool operator!=(const CountingIterator& other) const { return p != other.p; }
};

std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

class StrictSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    StrictSax(Json& result, std::string_view text, const std::size_t* offset)
        : dom_(result, false), text_(text), offset_(offset) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(string_t& k) {
        if (!keys_.back().insert(k).second) {
            error_ = "duplicate key `" + k + "`" + position(text_, *offset_);
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2:
        // syntax error while parsing value - ...". Keep the description, then the position.
        std::string what = ex.what();
        std::string where;
        auto at = what.find(" at line ");
        auto colon = what.find(": ", at == std::string::npos ? 0 : at);
        if (at != std::string::npos && colon != std::string::npos) {
            where = what.substr(at, colon - at);
            auto comma = where.find(", column");
            if (comma != std::string::npos) where.replace(comma, 1, "");
            what = what.substr(colon + 2);
        }
        error_ = what + where;
        return false;
    }

    const std::string& error() const { return error_; }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::vector<std::set<std::string>> keys_;
    std::string_view text_;
    const std::size_t* offset_;
    std::string error_;
};

Error invalid_type(const Json& v, std::string_view key, std::string_view expected) {
    return Error("invalid type for `" + std::string(key) + "`: " + describe(v) + ", expected " +
                 std::string(expected));
}

template <class T>
Result<T> unsigned_of(const Json& v, std::string_view key) {
    constexpr auto max = std::numeric_limits<T>::max();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) {
            return Error("invalid value for `" + std::string(key) + "`: " + describe(v) +
                         ", expected an integer from 0 to " + std::to_string(max));
        }
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
        return Error("invalid value for `" + std::string(key) + "`: " + describe(v) +
                     ", expected an integer from 0 to " + std::to_string(max));
    }
    return invalid_type(v, key, "an integer");
}

}  // namespace

Result<Json> parse(std::string_view text) {
    Json result;
    std::size_t offset = 0;
    StrictSax sax(result, text, &offset);
    CountingIterator first{text.data(), &offset};
    CountingIterator last{text.data() + text.size(), &offset};
    bool ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return Error(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    return result;
}

Result<std::string> pretty(const Json& value) {
    try {
        return value.dump(2);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

Result<std::string> compact(const Json& value) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean ") + (v.get<bool>() ? "true" : "false");
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer " + v.dump();
        case Json::value_t::number_float: return "floating point " + v.dump();
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Result<ObjectReader> ObjectReader::of(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        return Error("invalid type: " + describe(value) + ", expected " + std::string(what));
    }
    return ObjectReader(&value);
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

template <>
Result<std::string> convert<std::string>(const Json& v, std::string_view key) {
    if (!v.is_string()) return invalid_type(v, key, "a string");
    return v.get<std::string>();
}
template <>
Result<bool> convert<bool>(const Json& v, std::string_view key) {
    if (!v.is_boolean()) return invalid_type(v, key, "a boolean");
    return v.get<bool>();
}
template <>
Result<std::uint8_t> convert<std::uint8_t>(const Json& v, std::string_view key) {
    return unsigned_of<std::uint8_t>(v, key);
}
template <>
Result<std::uint16_t> convert<std::uint16_t>(const Json& v, std::string_view key) {
    return unsigned_of<std::uint16_t>(v, key);
}
template <>
Result<std::uint32_t> convert<std::uint32_t>(const Json& v, std::string_view key) {
    return unsigned_of<std::uint32_t>(v, key);
}
template <>
Result<std::uint64_t> convert<std::uint64_t>(const Json& v, std::string_view key) {
    return unsigned_of<std::uint64_t>(v, key);
}
template <>
Result<std::int64_t> convert<std::int64_t>(const Json& v, std::string_view key) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Error("invalid value for `" + std::string(key) + "`: " + describe(v) +
                         ", expected a signed 64-bit integer");
        }
        return static_cast<std::int64_t>(n);
    }
    return invalid_type(v, key, "an integer");
}

}  // namespace quelmar::json
