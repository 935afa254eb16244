// The strict JSON reader (every file and server message goes through it) and both writers.
// Property: whatever the reader accepts, each writer writes, and reading that back gives the same
// value, except that a number beyond the range of a double (read as an infinity) is written as
// null, as the writer promises. (No typed read takes a floating point number, so such a number
// never reaches a file or a decision.)
#include <cmath>

#include "fuzz.hpp"
#include "quelmar/json.hpp"

using namespace quelmar;

namespace {

// The value as the writers promise to write it: non-finite numbers as null.
json::Json as_written(const json::Json& v) {
    if (v.is_double() && !std::isfinite(v.get_double())) return nullptr;
    if (v.is_array()) {
        json::Array out;
        for (const auto& item : v.get_array()) out.push_back(as_written(item));
        return out;
    }
    if (v.is_object()) {
        json::Object out;
        for (const auto& [key, item] : v.get_object()) out[key] = as_written(item);
        return out;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(fuzz::text_of(data, size));
    if (!value) {
        FUZZ_CHECK(!value.error().to_string().empty());
        return 0;
    }
    (void)json::describe(*value);
    (void)json::compact_lossy(*value);
    for (auto* writer : {&json::pretty, &json::compact}) {
        auto text = (*writer)(*value);
        FUZZ_CHECK(static_cast<bool>(text));
        auto again = json::parse(*text);
        FUZZ_CHECK(static_cast<bool>(again));
        FUZZ_CHECK(*again == as_written(*value));
    }
    return 0;
}
