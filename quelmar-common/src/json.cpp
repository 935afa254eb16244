/*
 * Parses JSON strictly and writes it in two layouts. parse drives Boost.JSON's basic_parser with
 * StrictHandler, which builds the value on a value_stack and keeps one key set per open object, so
 * a repeated key stops the parse; parse then turns the stop point into a line and column and
 * rejects leftover text. Writer serialises a value recursively with its own string and number
 * formatting; pretty, compact and compact_lossy differ only in indentation and in whether invalid
 * UTF-8 fails or becomes U+FFFD. ObjectReader and the convert specialisations turn values into
 * typed fields with errors that name the key.
 */
#include "quelmar/json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
// Boost.JSON's compiled part lives here rather than in a shared library: one library fewer to load
// on the phone, and nothing to link for the cross builds.
#include <boost/json/src.hpp>

namespace quelmar::json {
namespace {

// "at line 3 column 12" for the character at `offset` (both counted from 1).
std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Builds the document like Boost.JSON's own parser does, and stops at the first key given twice in
// one object (which Boost.JSON would silently accept, keeping one of the values).
class StrictHandler {
public:
    // The basic_parser handler interface requires these limits; they match what Boost.JSON's own
    // containers can hold.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    using ec_t = boost::json::error_code;

    bool on_document_begin(ec_t&) {
        // Clears anything left on the value stack before the document's values are pushed.
        stack_.reset();
        return true;
    }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
        // Each opened object pushes an empty key set and each closed one pops it, so a key is
        // compared only with its siblings: {"a":{"a":1}} parses, {"a":1,"a":2} does not.
        keys_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t n, ec_t&) {
        keys_.pop_back();
        stack_.push_object(n);
        return true;
    }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t n, ec_t&) {
        stack_.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
        // A key may arrive in several parts before on_key brings the last one; key_ gathers the
        // full text for the duplicate check while the stack keeps its own copy.
        key_.append(s.data(), s.size());
        stack_.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, ec_t& ec) {
        key_.append(s.data(), s.size());
        // On a repeat the key is kept in duplicate_ and returning false with an error code stops
        // the parser; parse reads duplicate_ to tell this stop from a real syntax error.
        if (!keys_.back().insert(key_).second) {
            duplicate_ = std::move(key_);
            key_.clear();
            ec = boost::json::error::syntax;
            return false;
        }
        key_.clear();
        stack_.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
        stack_.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
        stack_.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, ec_t&) {
        // Number text is gathered here because on_double is given only the final part; the integer
        // handlers discard it, since their value arrives already converted.
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t v, boost::json::string_view, ec_t&) {
        number_.clear();
        stack_.push_int64(v);
        return true;
    }
    bool on_uint64(std::uint64_t v, boost::json::string_view, ec_t&) {
        number_.clear();
        stack_.push_uint64(v);
        return true;
    }
    bool on_double(double, boost::json::string_view s, ec_t&) {
        // Boost.JSON 1.81 converts fast but may miss the nearest double by a bit; strtod does not,
        // so a value read and written again stays the same text. (JSON numbers never hold a
        // locale's decimal comma, and the daemon keeps the C locale.)
        number_.append(s.data(), s.size());
        // strtod reads the complete text gathered from every part, not only the last part.
        stack_.push_double(std::strtod(number_.c_str(), nullptr));
        number_.clear();
        return true;
    }
    bool on_bool(bool v, ec_t&) {
        stack_.push_bool(v);
        return true;
    }
    bool on_null(ec_t&) {
        stack_.push_null();
        return true;
    }
    // Required by the handler interface; parse does not enable comments in its options, and
    // nothing is kept.
    bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
    bool on_comment(boost::json::string_view, ec_t&) { return true; }

    // Called by parse only after a parse without error, to hand over the finished document.
    Json release() { return stack_.release(); }
    [[nodiscard]] const std::optional<std::string>& duplicate() const { return duplicate_; }

private:
    boost::json::value_stack stack_;
    // One set of seen keys per currently open object, innermost last; std::less<> allows lookup
    // without building a string.
    std::vector<std::set<std::string, std::less<>>> keys_;
    std::string key_;
    std::string number_;
    std::optional<std::string> duplicate_;
};

// Writes values the way our stored files have always looked (Boost.JSON's own serializer escapes
// differently and prints 1.0 as "1E0").
class Writer {
public:
    // An indent of -1 means no whitespace at all; replace_invalid turns UTF-8 errors into U+FFFD
    // instead of a failure.
    Writer(int indent, bool replace_invalid) : indent_(indent), replace_(replace_invalid) {}

    // depth counts nesting levels for indentation; the first failing string ends the whole write
    // and its error is returned.
    Status write(const Json& v, int depth) {
        switch (v.kind()) {
            case boost::json::kind::null: out_ += "null"; return {};
            case boost::json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; return {};
            case boost::json::kind::int64: out_ += std::to_string(v.get_int64()); return {};
            case boost::json::kind::uint64: out_ += std::to_string(v.get_uint64()); return {};
            case boost::json::kind::double_: write_double(v.get_double()); return {};
            case boost::json::kind::string: return write_string(v.get_string());
            case boost::json::kind::array: {
                const auto& a = v.get_array();
                // Empty containers stay inline; otherwise each element starts a new line at
                // depth+1 with its comma before the break, and the closing bracket returns to
                // depth, so pretty [1,2] is "[\n  1,\n  2\n]".
                if (a.empty()) {
                    out_ += "[]";
                    return {};
                }
                out_.push_back('[');
                bool first = true;
                for (const auto& item : a) {
                    if (!first) out_.push_back(',');
                    first = false;
                    newline(depth + 1);
                    if (auto s = write(item, depth + 1); !s) return s;
                }
                newline(depth);
                out_.push_back(']');
                return {};
            }
            case boost::json::kind::object: {
                const auto& o = v.get_object();
                if (o.empty()) {
                    out_ += "{}";
                    return {};
                }
                out_.push_back('{');
                bool first = true;
                for (const auto& item : o) {
                    if (!first) out_.push_back(',');
                    first = false;
                    newline(depth + 1);
                    if (auto s = write_string(item.key()); !s) return s;
                    out_ += indent_ >= 0 ? ": " : ":";
                    if (auto s = write(item.value(), depth + 1); !s) return s;
                }
                newline(depth);
                out_.push_back('}');
                return {};
            }
        }
        return {};
    }

    std::string take() { return std::move(out_); }

private:
    void newline(int depth) {
        // Does nothing in compact mode; in pretty mode depth 2 gives 4 spaces.
        if (indent_ < 0) return;
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(depth * indent_), ' ');
    }

    // Shortest digits that read back as the same value; "1.0" for whole numbers, exponents from
    // 1e16 and below 1e-4 on ("1e+16", "1.5e-05"), null for what JSON cannot hold.
    void write_double(double d) {
        // NaN fails d == d, and only infinities lie beyond max, so both become null.
        if (!(d == d) || d > std::numeric_limits<double>::max() ||
            d < -std::numeric_limits<double>::max()) {
            out_ += "null";
            return;
        }
        if (d == 0) {
            // signbit keeps the sign of zero, so negative zero is written "-0.0".
            out_ += std::signbit(d) ? "-0.0" : "0.0";
            return;
        }
        char buf[40];
        // Tries 1, 2, … significant digits until the %e text reads back as exactly d; 17 digits
        // always do, so buf ends with a form that round-trips. 0.1 stops at once with "1e-01".
        for (int precision = 0; precision <= 16; ++precision) {
            std::snprintf(buf, sizeof buf, "%.*e", precision, d);
            if (std::strtod(buf, nullptr) == d) break;
        }
        std::string_view text = buf;
        if (text.front() == '-') {
            out_.push_back('-');
            text.remove_prefix(1);
        }
        auto e = text.find('e');
        const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
        std::string digits;
        for (char c : text.substr(0, e)) {
            if (c != '.') digits.push_back(c);
        }
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        // k counts significant digits and n places the decimal point: 100 gives "1e+02", k=1, n=3,
        // written "100.0"; 1.5 gives k=2, n=1, "1.5"; 0.001 gives n=-2, "0.001"; 1e16 gives n=17,
        // "1e+16"; 1.5e-5 gives n=-4, "1.5e-05".
        const int k = static_cast<int>(digits.size());
        const int n = exponent + 1;  // digits before the decimal point
        if (k <= n && n <= 15) {
            out_ += digits + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
        } else if (0 < n && n <= 15) {
            out_ += digits.substr(0, static_cast<std::size_t>(n)) + "." +
                    digits.substr(static_cast<std::size_t>(n));
        } else if (-4 < n && n <= 0) {
            out_ += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
        } else {
            out_ += digits.substr(0, 1);
            if (k > 1) out_ += "." + digits.substr(1);
            char exp[16];
            // The exponent always carries a sign and at least two digits, as in "e+16" and "e-05".
            std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+',
                          exponent < 0 ? -exponent : exponent);
            out_ += exp;
        }
    }

    // Length of the valid UTF-8 sequence at s[i], or 0 with `bad` at the offending byte.
    static std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
        auto b = [&](std::size_t j) { return static_cast<unsigned char>(s[j]); };
        unsigned char c = b(i);
        if (c < 0x80) return 1;
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        // The second-byte bounds lo and hi exclude what the lead alone cannot: overlong forms (E0
        // needs A0..BF, F0 needs 90..BF), surrogates (ED stops at 9F) and code points past
        // U+10FFFF (F4 stops at 8F); C0, C1 and F5..FF never lead.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            bad = i;
            return 0;
        }
        for (std::size_t j = 1; j < len; ++j) {
            // A sequence cut off by the end of the text sets bad to s.size(), which write_string
            // tells apart from a bad byte inside it.
            if (i + j >= s.size()) {
                bad = s.size();
                return 0;
            }
            unsigned char cj = b(i + j);
            if (j == 1 ? (cj < lo || cj > hi) : (cj < 0x80 || cj > 0xBF)) {
                bad = i + j;
                return 0;
            }
        }
        return len;
    }

    Status write_string(std::string_view s) {
        static constexpr char hex[] = "0123456789abcdef";
        out_.push_back('"');
        std::size_t i = 0;
        while (i < s.size()) {
            std::size_t bad = 0;
            std::size_t len = sequence(s, i, bad);
            if (len == 0) {
                if (!replace_) {
                    char byte[8];
                    // A cut-off tail such as E2 82 fails with "incomplete UTF-8 string; last byte:
                    // 0x82"; otherwise the offending byte and its index are named.
                    if (bad >= s.size()) {
                        std::snprintf(byte, sizeof byte, "0x%02X",
                                      static_cast<unsigned char>(s.back()));
                        return Error(std::string("incomplete UTF-8 string; last byte: ") + byte);
                    }
                    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(s[bad]));
                    return Error("invalid UTF-8 byte at index " + std::to_string(bad) + ": " + byte);
                }
                // One replacement for the bytes read so far; the byte that broke the sequence
                // starts the next one.
                out_ += "\xEF\xBF\xBD";
                // When the lead itself is bad, bad == i and one byte is skipped; when a later byte
                // broke the sequence, reading resumes at it, so E2 28 gives U+FFFD then "("; a
                // cut-off tail sets bad to s.size() and ends the loop.
                i = bad > i ? bad : i + 1;
                continue;
            }
            // Multi-byte characters are copied as they are; only single bytes below 0x80 can need
            // escaping.
            if (len > 1) {
                out_.append(s.substr(i, len));
                i += len;
                continue;
            }
            char c = s[i++];
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        out_ += "\\u00";
                        out_.push_back(hex[static_cast<unsigned char>(c) >> 4]);
                        out_.push_back(hex[c & 0xf]);
                    } else {
                        out_.push_back(c);
                    }
            }
        }
        out_.push_back('"');
        return {};
    }

    int indent_;
    bool replace_;
    std::string out_;
};

Error invalid_type(const Json& v, std::string_view key, std::string_view expected) {
    return Error("invalid type for `" + std::string(key) + "`: " + describe(v) + ", expected " +
                 std::string(expected));
}

template <class T>
Result<T> unsigned_of(const Json& v, std::string_view key) {
    // Boost.JSON can hold a non-negative integer as int64 or as uint64, so both kinds are checked
    // against T's maximum, and a negative int64 is out of range rather than of the wrong type: -1
    // for std::uint32_t gives "expected an integer from 0 to 4294967295". For std::uint8_t,
    // to_string receives the maximum promoted to int, so the message reads 255.
    constexpr auto max = std::numeric_limits<T>::max();
    auto out_of_range = [&] {
        return Error("invalid value for `" + std::string(key) + "`: " + describe(v) +
                     ", expected an integer from 0 to " + std::to_string(max));
    };
    if (v.is_uint64()) {
        if (v.get_uint64() > max) return Result<T>(out_of_range());
        return Result<T>(static_cast<T>(v.get_uint64()));
    }
    if (v.is_int64()) {
        auto n = v.get_int64();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return Result<T>(out_of_range());
        return Result<T>(static_cast<T>(n));
    }
    return Result<T>(invalid_type(v, key, "an integer"));
}

}  // namespace

Result<Json> parse(std::string_view text) {
    boost::json::parse_options options;
    // Nothing we read nests deeply, but a server may: allow more than Boost.JSON's default 32.
    options.max_depth = 256;
    boost::json::basic_parser<StrictHandler> parser(options);
    boost::json::error_code ec;
    // With more set to false the text is the whole input; the return value counts the bytes
    // consumed, and on an error it marks where parsing stopped.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        // Checked before ec's message, because a duplicate stops the parse with a generic syntax
        // error code.
        if (const auto& key = parser.handler().duplicate()) {
            // `used` is the key's closing quote.
            return Error("duplicate key `" + *key + "`" + position(text, used));
        }
        return Error(ec.message() + position(text, used));
    }
    // Stopping before the end of text means something follows the complete document; the message
    // points at where it begins.
    if (used < text.size()) return Error("trailing characters" + position(text, used));
    return parser.handler().release();
}

Result<std::string> pretty(const Json& value) {
    Writer w(2, false);
    if (auto s = w.write(value, 0); !s) return std::move(s).error();
    return w.take();
}

Result<std::string> compact(const Json& value) {
    Writer w(-1, false);
    if (auto s = w.write(value, 0); !s) return std::move(s).error();
    return w.take();
}

std::string compact_lossy(const Json& value) {
    Writer w(-1, true);
    (void)w.write(value, 0);
    return w.take();
}

std::string describe(const Json& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return std::string("boolean ") + (v.get_bool() ? "true" : "false");
        // Strings and numbers are shown in their compact JSON form, so a string appears quoted and
        // escaped, as in string "2", and one holding invalid UTF-8 can still be described.
        case boost::json::kind::string: return "string " + compact_lossy(v);
        case boost::json::kind::int64:
        case boost::json::kind::uint64: return "integer " + compact_lossy(v);
        case boost::json::kind::double_: return "floating point " + compact_lossy(v);
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "map";
    }
    return "value";
}

Result<ObjectReader> ObjectReader::of(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        return Error("invalid type: " + describe(value) + ", expected " + std::string(what));
    }
    return ObjectReader(&value);
}

const Json* ObjectReader::find(std::string_view key) const {
    // of() already checked that the value is an object; the reader keeps only a pointer, so that
    // value must outlive it. A missing key gives null.
    return object_->get_object().if_contains(boost::json::string_view(key.data(), key.size()));
}

template <>
Result<std::string> convert<std::string>(const Json& v, std::string_view key) {
    // No conversion here coerces between kinds: the string "2" is not an integer and 1 is not a
    // boolean.
    if (!v.is_string()) return invalid_type(v, key, "a string");
    return std::string(v.get_string());
}
template <>
Result<bool> convert<bool>(const Json& v, std::string_view key) {
    if (!v.is_bool()) return invalid_type(v, key, "a boolean");
    return v.get_bool();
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
    if (v.is_int64()) return v.get_int64();
    // A uint64 is accepted only up to the int64 maximum, so 9223372036854775808 fails with a value
    // error rather than a type error.
    if (v.is_uint64()) {
        auto n = v.get_uint64();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Error("invalid value for `" + std::string(key) + "`: " + describe(v) +
                         ", expected a signed 64-bit integer");
        }
        return static_cast<std::int64_t>(n);
    }
    return invalid_type(v, key, "an integer");
}

}  // namespace quelmar::json
