/*
 * Encodes bytes as base64 with a chosen alphabet and padding rule, and decodes only canonical text
 * back to bytes. The public functions pick one of two 64-symbol alphabets and a padding rule, then
 * pass them to the shared encode and decode. Decoding first checks every symbol and the padding
 * against the length. It then packs six bits per symbol into bytes and refuses any leftover bits
 * that are not zero.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace quelmar::base64 {
namespace {

constexpr std::string_view STANDARD =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Padding { Required, Forbidden };

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Four symbols for each started group of three bytes is the padded length; the unpadded form
    // needs no more than that.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    // Each whole three-byte group makes 24 bits, split into four six-bit indices, high bits first.
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes left give two or three symbols, with the unused low bits zero: the single
    // byte 0x4D gives n = 0x4D0000, indices 19 and 16, "TQ", then "==" when padded.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = at(i) << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

Error invalid_symbol(std::size_t offset, unsigned char byte) {
    return Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
                 ".");
}

// Accepts exactly the text that `encode` would produce for some bytes: only symbols of the
// alphabet, "=" padding only at the end and exactly as much as the length needs (or none at all
// when padding is forbidden), and no bits set in the last symbol beyond the encoded bytes.
Result<std::string> decode(std::string_view text, std::string_view alphabet, Padding padding) {
    // Symbol-to-index table: every byte outside the alphabet keeps -1, which marks it invalid.
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k)
        value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);

    // Everything before the first "=" is data, and whatever follows it must be padding alone.
    std::size_t data_len = text.find('=');
    if (data_len == std::string_view::npos) data_len = text.size();
    for (std::size_t k = 0; k < data_len; ++k) {
        auto b = static_cast<unsigned char>(text[k]);
        if (value[b] < 0) return invalid_symbol(k, b);
    }
    for (std::size_t k = data_len; k < text.size(); ++k) {
        // Padding in the middle: the first "=" is the offending symbol.
        if (text[k] != '=') return invalid_symbol(data_len, '=');
    }
    std::size_t pad = text.size() - data_len;
    if (padding == Padding::Forbidden && pad != 0) return Error("Invalid padding");
    // A lone symbol after whole groups carries only six bits, too few for a byte, so encode never
    // produces such a length.
    if (data_len % 4 == 1) return Error("Invalid input length: " + std::to_string(text.size()));
    // Padding must fill the last group to four symbols: 6 data symbols need 2 "=", 7 need 1, 8
    // need none.
    if (padding == Padding::Required && pad != (4 - data_len % 4) % 4)
        return Error("Invalid padding");

    std::string out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    // Bits are shifted into an accumulator masked to 24 bits, and a byte is taken whenever eight
    // are waiting.
    for (std::size_t k = 0; k < data_len; ++k) {
        acc = (acc << 6 | static_cast<std::uint32_t>(value[static_cast<unsigned char>(text[k])])) &
              0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // Leftover bits must be zero. In "TR==", 12 bits yield one byte and the last four bits of R
    // (17) are 0001, so it is refused, while "TQ==" passes.
    if (bits > 0 && (acc & ((1U << bits) - 1)) != 0) {
        std::size_t last = data_len - 1;
        return Error("Invalid last symbol " +
                     std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                     std::to_string(last) + ".");
    }
    return out;
}

}  // namespace

std::string encode_standard(std::string_view bytes) {
    return encode(bytes, STANDARD, true);
}
std::string encode_url_unpadded(std::string_view bytes) {
    return encode(bytes, URL_SAFE, false);
}

Result<std::string> decode_standard(std::string_view text) {
    return decode(text, STANDARD, Padding::Required);
}
Result<std::string> decode_url_unpadded(std::string_view text) {
    return decode(text, URL_SAFE, Padding::Forbidden);
}
Result<std::string> decode_url_padded(std::string_view text) {
    return decode(text, URL_SAFE, Padding::Required);
}

}  // namespace quelmar::base64
