/*
 * Converts between sd-bus messages and the layer's `Value` types. The internal `Reader` walks the
 * message's read cursor and turns each complete type into a `Value`, and `Writer` appends
 * `Value`s. `Message`'s own methods check the next signature and then hand the cursor to one of
 * them. Every read moves sd-bus's cursor past what it read, so an argument is consumed once; after
 * a failure the cursor may stay inside a container. Types the reader does not map are skipped and
 * come back as `Unsupported` with their signature, which the writer refuses to write.
 */
#include "bus/message.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>

namespace quelmar::bus {
namespace {

// sd-bus returns negative errno values, so the sign is flipped before building the error; `step`
// becomes its context.
Error sd_error(int r, std::string_view step) {
    return Error::from_errno(-r).context(std::string(step));
}

// sd-bus getters give null for an absent header field, and a string_view must not be built from
// null, so null maps to the empty view.
std::string_view or_empty(const char* s) {
    return s == nullptr ? std::string_view() : s;
}

// The full signature of the next complete type, from what peek_type reports.
std::string full_signature(char type, const char* contents) {
    // peek_type reports only a container's type and its contents, e.g. type 'a' with "{sv}" gives
    // "a{sv}" and type 'r' with "oa{sv}" gives "(oa{sv})"; a basic type comes back as its one
    // character.
    switch (type) {
        case SD_BUS_TYPE_ARRAY:
            return "a" + std::string(or_empty(contents));
        case SD_BUS_TYPE_STRUCT:
            return "(" + std::string(or_empty(contents)) + ")";
        case SD_BUS_TYPE_DICT_ENTRY:
            return "{" + std::string(or_empty(contents)) + "}";
        default:
            return std::string(1, type);
    }
}

// Declared ahead because `Reader::string_entries` calls it and it is defined after the class.
Result<std::optional<BoundedString>> read_string_in_variant(sd_bus_message* m, int depth,
                                                            std::size_t limit);

// A string of the message, of which at most `limit` bytes are copied.
BoundedString bounded(const char* s, std::size_t limit) {
    // strnlen scans at most `limit` bytes. When it hits the limit without a terminator, the string
    // is longer, so s[kept] is still inside it. Example: "abcdef" with limit 4 keeps "abcd" and
    // reports length 4 + 2 = 6; "abc" with limit 10 keeps all 3 and reports 3.
    const std::size_t kept = strnlen(s, limit);
    // Only a string longer than what is kept is measured whole (in place, no copy).
    const std::size_t length = s[kept] == '\0' ? kept : kept + std::strlen(s + kept);
    return BoundedString{std::string(s, kept), length};
}

// Works on a message it does not own; each method reads at the current cursor and, on success,
// leaves the cursor just past what it read.
class Reader {
  public:
    explicit Reader(sd_bus_message* m) : m_(m) {}

    // Reads whatever comes next; a variant comes back as Nested (its contents inside).
    Result<Value> value() {
        char type = 0;
        const char* contents = nullptr;
        // peek returns 0 at the end of the current container, which becomes "missing argument".
        int r = sd_bus_message_peek_type(m_, &type, &contents);
        if (r < 0) return sd_error(r, "reading the message");
        if (r == 0) return Error("missing argument");
        switch (type) {
            case SD_BUS_TYPE_STRING: {
                auto s = text(type);
                if (!s) return std::move(s).error();
                return Value(std::move(*s));
            }
            case SD_BUS_TYPE_OBJECT_PATH: {
                auto s = text(type);
                if (!s) return std::move(s).error();
                return Value(ObjectPath{std::move(*s)});
            }
            case SD_BUS_TYPE_BOOLEAN: {
                int b = 0;
                // sd-bus reads a boolean into an int, not a bool.
                if (int e = sd_bus_message_read_basic(m_, type, &b); e < 0)
                    return sd_error(e, "reading b");
                return Value(b != 0);
            }
            case SD_BUS_TYPE_BYTE:
                return basic<std::uint8_t>(type);
            case SD_BUS_TYPE_INT16:
                return basic<std::int16_t>(type);
            case SD_BUS_TYPE_UINT16:
                return basic<std::uint16_t>(type);
            case SD_BUS_TYPE_INT32:
                return basic<std::int32_t>(type);
            case SD_BUS_TYPE_UINT32:
                return basic<std::uint32_t>(type);
            case SD_BUS_TYPE_INT64:
                return basic<std::int64_t>(type);
            case SD_BUS_TYPE_UINT64:
                return basic<std::uint64_t>(type);
            case SD_BUS_TYPE_DOUBLE:
                return basic<double>(type);
            case SD_BUS_TYPE_VARIANT: {
                auto inner = variant();
                if (!inner) return std::move(inner).error();
                // Wrapping the contents in Nested keeps a variant distinguishable from a plain
                // value of the same type.
                return Value(Nested(std::move(*inner)));
            }
            case SD_BUS_TYPE_ARRAY:
                return array(contents);
            default:
                // Any other type is skipped whole and returned as Unsupported with its full
                // signature, so the cursor still moves on.
                return skip(full_signature(type, contents));
        }
    }

    // Reads a variant and returns its contents (Nested when it holds another variant).
    Result<Value> variant() {
        char type = 0;
        const char* contents = nullptr;
        int r = sd_bus_message_peek_type(m_, &type, &contents);
        if (r < 0) return sd_error(r, "reading the message");
        if (r == 0) return Error("missing argument");
        if (type != SD_BUS_TYPE_VARIANT)
            return Error("expected v but found " + full_signature(type, contents));
        // Entering a variant requires the exact signature of its contents, taken from the peek.
        std::string inner_sig(or_empty(contents));
        if (int e = sd_bus_message_enter_container(m_, SD_BUS_TYPE_VARIANT, inner_sig.c_str());
            e < 0) {
            return sd_error(e, "entering a variant");
        }
        // The contents are read with `value()`, so a variant holding a variant comes back as
        // Nested: v(v(s)) reads as Nested(string).
        auto inner = value();
        // On failure the variant is not left; the cursor stays inside it.
        if (!inner) return inner;
        if (int e = sd_bus_message_exit_container(m_); e < 0)
            return sd_error(e, "leaving a variant");
        return inner;
    }

    Result<Dict> dict() {
        Dict out;
        // Each value goes through `variant()`, so the Dict holds the variant's contents, not a
        // variant.
        auto read = each_entry([&](const char* key) -> Status {
            std::string k = key;
            auto v = variant();
            if (!v) return std::move(v).error().context("reading the value of " + k);
            out.emplace(std::move(k), std::move(*v));
            return {};
        });
        if (!read) return std::move(read).error();
        return out;
    }

    // Walks an a{sv} argument entry by entry: `on_value(key)` reads or skips the entry's value.
    template <class OnValue>
    Status each_entry(OnValue on_value) {
        // Fails unless the cursor is at an a{sv}.
        if (int e = sd_bus_message_enter_container(m_, SD_BUS_TYPE_ARRAY, "{sv}"); e < 0) {
            return sd_error(e, "entering a{sv}");
        }
        for (;;) {
            // Returns 0 once the array has no more entries, which ends the walk.
            int r = sd_bus_message_enter_container(m_, SD_BUS_TYPE_DICT_ENTRY, "sv");
            if (r < 0) return sd_error(r, "entering a dictionary entry");
            if (r == 0) break;
            // The key points into the message. It is handed to `on_value` while the cursor sits at
            // the entry's value.
            const char* key = nullptr;
            if (int e = sd_bus_message_read_basic(m_, SD_BUS_TYPE_STRING, &key); e < 0) {
                return sd_error(e, "reading a dictionary key");
            }
            if (auto read = on_value(key); !read) return read;
            if (int e = sd_bus_message_exit_container(m_); e < 0)
                return sd_error(e, "leaving a dictionary entry");
        }
        if (int e = sd_bus_message_exit_container(m_); e < 0) return sd_error(e, "leaving a{sv}");
        return {};
    }

    Result<std::vector<ObjectProperties>> object_properties() {
        // The layout is an array of (object path, a{sv}) structs; each struct becomes one
        // ObjectProperties.
        if (int e = sd_bus_message_enter_container(m_, SD_BUS_TYPE_ARRAY, "(oa{sv})"); e < 0) {
            return sd_error(e, "entering a(oa{sv})");
        }
        std::vector<ObjectProperties> out;
        for (;;) {
            int r = sd_bus_message_enter_container(m_, SD_BUS_TYPE_STRUCT, "oa{sv}");
            if (r < 0) return sd_error(r, "entering (oa{sv})");
            if (r == 0) break;
            const char* path = nullptr;
            if (int e = sd_bus_message_read_basic(m_, SD_BUS_TYPE_OBJECT_PATH, &path); e < 0) {
                return sd_error(e, "reading an object path");
            }
            // The path is copied at once, before `dict()` moves the cursor on.
            ObjectProperties item{ObjectPath{path}, {}};
            auto d = dict();
            if (!d) return std::move(d).error();
            item.properties = std::move(*d);
            if (int e = sd_bus_message_exit_container(m_); e < 0)
                return sd_error(e, "leaving (oa{sv})");
            out.push_back(std::move(item));
        }
        if (int e = sd_bus_message_exit_container(m_); e < 0)
            return sd_error(e, "leaving a(oa{sv})");
        return out;
    }

  private:
    // Used for both s and o; the error step names the type, e.g. "reading o".
    Result<std::string> text(char type) {
        const char* s = nullptr;
        if (int e = sd_bus_message_read_basic(m_, type, &s); e < 0) {
            return sd_error(e, std::string("reading ") + type);
        }
        return std::string(s);
    }

    template <class T>
    Result<Value> basic(char type) {
        // `T` must match the signature character, since sd-bus writes a value of that type's size
        // into `v`.
        T v{};
        if (int e = sd_bus_message_read_basic(m_, type, &v); e < 0) {
            return sd_error(e, std::string("reading ") + type);
        }
        return Value(v);
    }

    Result<Value> array(const char* contents) {
        std::string_view c = or_empty(contents);
        // Fixed-size element arrays are read in one step as a pointer into the message and a size
        // in bytes.
        if (c == "y" || c == "i") {
            const void* ptr = nullptr;
            std::size_t size = 0;
            if (int e = sd_bus_message_read_array(m_, c[0], &ptr, &size); e < 0) {
                return sd_error(e, "reading a" + std::string(c));
            }
            if (c == "y") return Value(Bytes{std::string(static_cast<const char*>(ptr), size)});
            // Size is in bytes, so 12 bytes gives 3 ints; the copy moves them out of the message's
            // memory.
            std::vector<std::int32_t> ints(size / sizeof(std::int32_t));
            // With no elements the pointer may be unusable, so the copy is skipped.
            if (size > 0) std::memcpy(ints.data(), ptr, ints.size() * sizeof(std::int32_t));
            return Value(std::move(ints));
        }
        if (c == "s") {
            if (int e = sd_bus_message_enter_container(m_, SD_BUS_TYPE_ARRAY, "s"); e < 0) {
                return sd_error(e, "entering as");
            }
            std::vector<std::string> out;
            for (;;) {
                const char* s = nullptr;
                int r = sd_bus_message_read_basic(m_, SD_BUS_TYPE_STRING, &s);
                if (r < 0) return sd_error(r, "reading as");
                if (r == 0) break;
                out.emplace_back(s);
            }
            if (int e = sd_bus_message_exit_container(m_); e < 0) return sd_error(e, "leaving as");
            return Value(std::move(out));
        }
        if (c == "{sv}") {
            auto d = dict();
            if (!d) return std::move(d).error();
            return Value(std::move(*d));
        }
        if (c == "a{sv}") {
            if (int e = sd_bus_message_enter_container(m_, SD_BUS_TYPE_ARRAY, "a{sv}"); e < 0) {
                return sd_error(e, "entering aa{sv}");
            }
            std::vector<Dict> out;
            // Reads dictionaries while sd-bus reports that the array has not ended.
            while (sd_bus_message_at_end(m_, 0) == 0) {
                auto d = dict();
                if (!d) return std::move(d).error();
                out.push_back(std::move(*d));
            }
            if (int e = sd_bus_message_exit_container(m_); e < 0)
                return sd_error(e, "leaving aa{sv}");
            return Value(std::move(out));
        }
        // Other arrays, including a(oa{sv}) (read with `object_properties` instead), are skipped
        // and returned as Unsupported.
        return skip("a" + std::string(c));
    }

  public:
    // a{sv}, keeping only the string values of `keys`; see Message::read_string_entries.
    Result<StringEntries> string_entries(const std::vector<WantedKey>& keys) {
        StringEntries out;
        auto read = each_entry([&](const char* key) -> Status {
            // A linear search over `keys` for every entry.
            auto wanted = std::find_if(keys.begin(), keys.end(),
                                       [&](const WantedKey& k) { return k.key == key; });
            // The first of a key given twice counts.
            if (wanted == keys.end() || out.find(key) != out.end()) {
                // A key nobody asked for, or a repeat of one already read, has its whole variant
                // skipped so the walk can go on.
                if (int e = sd_bus_message_skip(m_, "v"); e < 0) {
                    return sd_error(e, "skipping a dictionary value");
                }
                return {};
            }
            // A key marked `wrapped` starts at depth 0, which allows one extra variant level
            // around the string; any other key starts at depth 1, which allows none.
            auto text = read_string_in_variant(m_, wanted->wrapped ? 0 : 1, wanted->limit);
            if (!text) return std::move(text).error().context(std::string("reading ") + key);
            // A value that holds no string leaves the key out of the result instead of failing.
            if (*text) out.emplace(key, std::move(**text));
            return {};
        });
        if (!read) return std::move(read).error();
        return out;
    }

    // a(oa{sv}): the first element's object path; nothing more is read.
    Result<std::optional<ObjectPath>> first_object_path() {
        // Fails unless the cursor is at an a(oa{sv}).
        if (int e = sd_bus_message_enter_container(m_, SD_BUS_TYPE_ARRAY, "(oa{sv})"); e < 0) {
            return sd_error(e, "entering a(oa{sv})");
        }
        int r = sd_bus_message_enter_container(m_, SD_BUS_TYPE_STRUCT, "oa{sv}");
        if (r < 0) return sd_error(r, "entering (oa{sv})");
        // An empty array gives no path.
        if (r == 0) return std::optional<ObjectPath>();
        const char* path = nullptr;
        if (int e = sd_bus_message_read_basic(m_, SD_BUS_TYPE_OBJECT_PATH, &path); e < 0) {
            return sd_error(e, "reading an object path");
        }
        // The cursor is left inside the first struct, right after its path, so the message cannot
        // be read further from here without a rewind.
        return std::optional<ObjectPath>(ObjectPath{path});
    }

  private:
    Result<Value> skip(std::string signature) {
        // Moves the cursor past one complete value of `signature`.
        if (int e = sd_bus_message_skip(m_, signature.c_str()); e < 0) {
            return sd_error(e, "skipping " + signature);
        }
        return Value(Unsupported{std::move(signature)});
    }

    sd_bus_message* m_;
};

// The string a variant holds, directly or inside one more variant, of which at most `limit`
// bytes are copied; nothing (and the value skipped) for anything else.
Result<std::optional<BoundedString>> read_string_in_variant(sd_bus_message* m, int depth,
                                                            std::size_t limit) {
    char type = 0;
    const char* contents = nullptr;
    // 0 means the end of the current container, reported as a missing variant.
    if (int r = sd_bus_message_peek_type(m, &type, &contents); r <= 0) {
        return r < 0 ? sd_error(r, "reading a variant") : Error("missing variant");
    }
    std::string_view inner = or_empty(contents);
    const bool text = inner == "s";
    // Nesting is followed only at depth 0, so v(v(s)) is read from depth 0, while v(v(v(s)))
    // reaches depth 1 with an inner "v" and gives nothing.
    const bool nested = inner == "v" && depth == 0;
    if (!text && !nested) {
        // Skipping "v" skips the whole variant, whatever it holds.
        if (int e = sd_bus_message_skip(m, "v"); e < 0) return sd_error(e, "skipping a variant");
        return std::optional<BoundedString>();
    }
    if (int e = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents); e < 0) {
        return sd_error(e, "entering a variant");
    }
    std::optional<BoundedString> out;
    if (text) {
        const char* s = nullptr;
        if (int e = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s); e < 0) {
            return sd_error(e, "reading s");
        }
        out = bounded(s, limit);
    } else {
        auto held = read_string_in_variant(m, depth + 1, limit);
        // A failure deeper in returns without leaving this variant.
        if (!held) return held;
        out = std::move(*held);
    }
    if (int e = sd_bus_message_exit_container(m); e < 0) return sd_error(e, "leaving a variant");
    return out;
}

// Appends Values to a message under construction. `value()` visits the Value's storage, and every
// alternative has a `write` overload.
class Writer {
  public:
    explicit Writer(sd_bus_message* m) : m_(m) {}

    Status value(const Value& v) {
        // The lambda picks the `write` overload for whichever alternative the Value holds.
        return std::visit([this](const auto& x) { return write(x); }, v.storage());
    }

  private:
    // Turns sd-bus's negative return into an error naming what was being written, e.g. "writing
    // a{sv}".
    Status check(int r, std::string_view what) {
        if (r < 0) return sd_error(r, "writing " + std::string(what));
        return {};
    }

    Status write(const std::string& s) {
        return check(sd_bus_message_append_basic(m_, SD_BUS_TYPE_STRING, s.c_str()), "s");
    }
    Status write(const ObjectPath& p) {
        return check(sd_bus_message_append_basic(m_, SD_BUS_TYPE_OBJECT_PATH, p.value.c_str()),
                     "o");
    }
    Status write(bool b) {
        // sd-bus takes a boolean as an int.
        int v = b ? 1 : 0;
        return check(sd_bus_message_append_basic(m_, SD_BUS_TYPE_BOOLEAN, &v), "b");
    }
    template <class T>
    requires std::is_arithmetic_v<T> Status write(T v) {
        // `signature_of<T>` supplies the signature; its first character is the type code sd-bus
        // needs.
        auto sig = signature_of<T>();
        return check(sd_bus_message_append_basic(m_, sig[0], &v), sig);
    }
    Status write(const Bytes& b) {
        // An ay is appended in one block straight from the Bytes buffer.
        return check(
            sd_bus_message_append_array(m_, SD_BUS_TYPE_BYTE, b.data.data(), b.data.size()), "ay");
    }
    Status write(const std::vector<std::int32_t>& ints) {
        // sd-bus takes the length in bytes, not elements.
        return check(sd_bus_message_append_array(m_, SD_BUS_TYPE_INT32, ints.data(),
                                                 ints.size() * sizeof(std::int32_t)),
                     "ai");
    }
    Status write(const std::vector<std::string>& strings) {
        if (auto s = check(sd_bus_message_open_container(m_, SD_BUS_TYPE_ARRAY, "s"), "as"); !s)
            return s;
        for (const auto& str : strings) {
            if (auto s = write(str); !s) return s;
        }
        return check(sd_bus_message_close_container(m_), "as");
    }
    Status write(const Dict& dict) {
        if (auto s = check(sd_bus_message_open_container(m_, SD_BUS_TYPE_ARRAY, "{sv}"), "a{sv}");
            !s) {
            return s;
        }
        // Every value is wrapped in a variant carrying its own signature, as a{sv} requires.
        for (const auto& [key, v] : dict) {
            if (auto s =
                    check(sd_bus_message_open_container(m_, SD_BUS_TYPE_DICT_ENTRY, "sv"), "{sv}");
                !s) {
                return s;
            }
            if (auto s = write(key); !s) return s;
            if (auto s = variant(v); !s) return std::move(s).context("writing the value of " + key);
            if (auto s = check(sd_bus_message_close_container(m_), "{sv}"); !s) return s;
        }
        return check(sd_bus_message_close_container(m_), "a{sv}");
    }
    Status write(const std::vector<Dict>& dicts) {
        if (auto s = check(sd_bus_message_open_container(m_, SD_BUS_TYPE_ARRAY, "a{sv}"), "aa{sv}");
            !s) {
            return s;
        }
        for (const auto& d : dicts) {
            if (auto s = write(d); !s) return s;
        }
        return check(sd_bus_message_close_container(m_), "aa{sv}");
    }
    // A Nested value is written as a variant around its inner value.
    Status write(const Nested& n) { return variant(n.inner()); }
    Status write(const Unsupported& u) {
        // Only the signature of an Unsupported value is known, so it cannot be written.
        return Error("cannot write a value of type " + u.signature);
    }

    // A variant holding `v`.
    Status variant(const Value& v) {
        // Opening a variant needs the signature of its contents, taken from the Value.
        std::string sig = v.signature();
        // An Unsupported value is refused before any container is opened.
        if (v.is<Unsupported>()) return Error("cannot write a value of type " + sig);
        if (auto s =
                check(sd_bus_message_open_container(m_, SD_BUS_TYPE_VARIANT, sig.c_str()), "v");
            !s) {
            return s;
        }
        if (auto s = value(v); !s) return s;
        return check(sd_bus_message_close_container(m_), "v");
    }

    sd_bus_message* m_;
};

}  // namespace

Result<BoundedString> Message::read_string(std::size_t limit) {
    if (m_ == nullptr) return Error("reading a null message");
    // A null message was already refused; an empty peek means the end of the arguments, reported
    // as "nothing".
    if (std::string next = peek_signature(); next != "s") {
        return Error("expected s but found " + (next.empty() ? "nothing" : next));
    }
    const char* s = nullptr;
    if (int e = sd_bus_message_read_basic(m_, SD_BUS_TYPE_STRING, &s); e < 0) {
        return sd_error(e, "reading s");
    }
    // At most `limit` bytes are copied, but the full length is still reported.
    return bounded(s, limit);
}

Result<std::optional<ObjectPath>> Message::read_first_object_path() {
    if (m_ == nullptr) return Error("reading a null message");
    // The whole signature must match, so a different array or struct shape is refused before any
    // reading.
    if (std::string next = peek_signature(); next != "a(oa{sv})") {
        return Error("expected a(oa{sv}) but found " + (next.empty() ? "nothing" : next));
    }
    return Reader(m_).first_object_path();
}

Result<StringEntries> Message::read_string_entries(const std::vector<WantedKey>& keys) {
    // No null check is needed here: `peek_signature` gives an empty string for a null message, so
    // this fails with "found nothing" before the Reader is built.
    if (std::string next = peek_signature(); next != "a{sv}") {
        return Error("expected a{sv} but found " + (next.empty() ? "nothing" : next));
    }
    return Reader(m_).string_entries(keys);
}

Message Message::ref(sd_bus_message* m) {
    // Adds a reference, so the caller keeps its own.
    return Message(sd_bus_message_ref(m));
}
Message Message::adopt(sd_bus_message* m) {
    // Takes over the caller's reference without adding one.
    return Message(m);
}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        // The old message's reference is released before the other's pointer is taken; the other
        // is left null.
        sd_bus_message_unref(m_);
        m_ = std::exchange(other.m_, nullptr);
    }
    return *this;
}

Message::~Message() {
    sd_bus_message_unref(m_);
}

MessageType Message::type() const {
    std::uint8_t t = 0;
    sd_bus_message_get_type(m_, &t);
    // Any type outside the three checked, including one that could not be read, is reported as
    // Signal.
    switch (t) {
        case SD_BUS_MESSAGE_METHOD_CALL:
            return MessageType::MethodCall;
        case SD_BUS_MESSAGE_METHOD_RETURN:
            return MessageType::MethodReturn;
        case SD_BUS_MESSAGE_METHOD_ERROR:
            return MessageType::MethodError;
        default:
            return MessageType::Signal;
    }
}

std::string_view Message::sender() const {
    return or_empty(sd_bus_message_get_sender(m_));
}
std::string_view Message::destination() const {
    return or_empty(sd_bus_message_get_destination(m_));
}
std::string_view Message::path() const {
    return or_empty(sd_bus_message_get_path(m_));
}
std::string_view Message::interface() const {
    return or_empty(sd_bus_message_get_interface(m_));
}
std::string_view Message::member() const {
    return or_empty(sd_bus_message_get_member(m_));
}
std::string Message::signature() const {
    // The second argument asks for the signature of the whole body, not of the current container.
    return std::string(or_empty(sd_bus_message_get_signature(m_, 1)));
}
bool Message::expects_reply() const {
    // Only a positive result counts, so an sd-bus error reads as false.
    return sd_bus_message_get_expect_reply(m_) > 0;
}

Status Message::set_expect_reply(bool expect) {
    if (int r = sd_bus_message_set_expect_reply(m_, expect ? 1 : 0); r < 0) {
        return sd_error(r, "setting the reply flag");
    }
    return {};
}

Status Message::set_auto_start(bool start) {
    if (int r = sd_bus_message_set_auto_start(m_, start ? 1 : 0); r < 0) {
        return sd_error(r, "setting the auto-start flag");
    }
    return {};
}

std::optional<Error> Message::error_reply() const {
    const sd_bus_error* e = sd_bus_message_get_error(m_);
    if (e == nullptr || e->name == nullptr) return std::nullopt;
    std::string text = e->name;
    // The result is "{error name}: {text}", or the name alone when the text is empty. A message
    // that is not an error gives nothing.
    if (e->message != nullptr && *e->message != '\0') text += std::string(": ") + e->message;
    return Error(std::move(text));
}

std::string_view Message::error_name() const {
    const sd_bus_error* e = sd_bus_message_get_error(m_);
    // An empty view both when the message is no error and when the error has no name.
    return e == nullptr ? std::string_view() : or_empty(e->name);
}

Status Message::append_value(const Value& value) {
    if (m_ == nullptr) return Error("writing to a null message");
    return Writer(m_).value(value);
}

Result<Value> Message::read_value() {
    if (m_ == nullptr) return Error("reading a null message");
    return Reader(m_).value();
}

Result<Value> Message::read_variant() {
    if (m_ == nullptr) return Error("reading a null message");
    return Reader(m_).variant();
}

std::string Message::peek_signature() const {
    char type = 0;
    const char* contents = nullptr;
    // Empty for a null message, at the end of the current container, or when peeking fails.
    if (m_ == nullptr || sd_bus_message_peek_type(m_, &type, &contents) <= 0) return {};
    return full_signature(type, contents);
}

bool Message::at_end() const {
    // A null message counts as being at its end.
    return m_ == nullptr || sd_bus_message_at_end(m_, 0) > 0;
}

Status Message::rewind() {
    // Rewinds to the start of the body, so the arguments can be read again from the first.
    if (int r = sd_bus_message_rewind(m_, 1); r < 0) return sd_error(r, "rewinding the message");
    return {};
}

Result<Value> Message::read_expecting(std::string_view signature) {
    std::string next = peek_signature();
    if (next.empty()) return Error("missing argument (expected " + std::string(signature) + ")");
    // Compared with the full signature, e.g. "as" or "a{sv}", so a container's element type must
    // match too.
    if (next != signature) {
        return Error("expected " + std::string(signature) + " but found " + next);
    }
    return read_value();
}

Result<std::vector<ObjectProperties>> Message::read_object_properties() {
    std::string next = peek_signature();
    // Unlike `read_first_object_path`, this reads every element; a different shape is refused
    // before any reading.
    if (next.empty()) return Error("missing argument (expected a(oa{sv}))");
    if (next != "a(oa{sv})") return Error("expected a(oa{sv}) but found " + next);
    return Reader(m_).object_properties();
}

}  // namespace quelmar::bus
