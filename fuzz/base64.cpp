// The strict base64 codecs (Autopush payloads, ntfy bodies, the login header).
// Properties: every decoder accepts exactly the canonical text of some bytes, so a decoded text
// encodes back to itself; and encoding any bytes decodes back to them.
#include "base/base64.hpp"
#include "fuzz.hpp"

using namespace quelmar;

namespace {

std::string url_padded(std::string_view bytes) {
    std::string s = base64::encode_url_unpadded(bytes);
    while (s.size() % 4 != 0) s.push_back('=');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);

    if (auto bytes = base64::decode_standard(input)) {
        FUZZ_CHECK(base64::encode_standard(*bytes) == input);
    }
    if (auto bytes = base64::decode_url_unpadded(input)) {
        FUZZ_CHECK(base64::encode_url_unpadded(*bytes) == input);
    }
    if (auto bytes = base64::decode_url_padded(input)) {
        FUZZ_CHECK(url_padded(*bytes) == input);
    }

    auto standard = base64::decode_standard(base64::encode_standard(input));
    FUZZ_CHECK(static_cast<bool>(standard) && *standard == input);
    auto unpadded = base64::decode_url_unpadded(base64::encode_url_unpadded(input));
    FUZZ_CHECK(static_cast<bool>(unpadded) && *unpadded == input);
    auto padded = base64::decode_url_padded(url_padded(input));
    FUZZ_CHECK(static_cast<bool>(padded) && *padded == input);
    return 0;
}
