/*
 * Converts wide text to UTF-8: Utf8 first joins each UTF-16 surrogate pair into one code point,
 * then Append encodes every code point in one to four bytes, turning anything that is no Unicode
 * scalar value into U+FFFD.
 */
#include "watch/utf8.hpp"

#include <cstdint>
#include <type_traits>

namespace qm462::watch {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Worked example: U+00E9 is below 0x800 and gives two bytes, 0xC3 then 0xA9.
void Append(std::string& out, char32_t c)
{
    if (c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) {
        c = kReplacement;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string Utf8(std::wstring_view text)
{
    std::string out;
    // At least one byte per wide character; longer encodings grow the string as needed.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // wchar_t is 16 bits on Windows (pairs of surrogates), 32 elsewhere.
        char32_t c = static_cast<std::make_unsigned_t<wchar_t>>(text[i]);
        // A high surrogate at the end of the text or not followed by a low one goes to Append
        // alone and becomes U+FFFD. D800 followed by DC00 gives 0x10000.
        if (IsHighSurrogate(c) && i + 1 < text.size()) {
            const char32_t next = static_cast<std::make_unsigned_t<wchar_t>>(text[i + 1]);
            if (IsLowSurrogate(next)) {
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        Append(out, c);
    }
    return out;
}

}  // namespace qm462::watch
