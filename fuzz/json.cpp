// The strict JSON reader (every file and server message goes through it) and both writers.
// Property: whatever the reader accepts, each writer writes, and reading that back gives the same
// value.
#include "fuzz.hpp"
#include "quelmar/json.hpp"

using namespace quelmar;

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
        FUZZ_CHECK(*again == *value);
    }
    return 0;
}
