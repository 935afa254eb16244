// Strict base64 codecs (RFC 4648). Decoders accept only the canonical form: the right alphabet,
// padding exactly where the variant wants it, and zero leftover bits in the last character, so
// that every byte string has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "quelmar/error.hpp"

namespace quelmar::base64 {

// Bytes are carried in std::string.
std::string encode_standard(std::string_view bytes);        // "+/" alphabet, "=" padding
std::string encode_url_unpadded(std::string_view bytes);    // "-_" alphabet, no padding

Result<std::string> decode_standard(std::string_view text);      // "+/", canonical padding required
Result<std::string> decode_url_unpadded(std::string_view text);  // "-_", any "=" is an error
Result<std::string> decode_url_padded(std::string_view text);    // "-_", canonical padding required

}  // namespace quelmar::base64
