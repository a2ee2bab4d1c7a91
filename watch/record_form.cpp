/*
 * Puts a unit's text into record form by walking its bytes one UTF-8 sequence at a time. A whole
 * valid sequence is copied as it is; otherwise only the current byte is escaped and the walk goes
 * on at the next byte. The wide overload first turns the text into bytes in a way that depends on
 * the platform, and RecordedUnitId picks which text of a unit's reply is passed through.
 */
#include "watch/record_form.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "watch/utf8.hpp"

namespace qm462::watch {

std::string RecordForm(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // Stray continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and lead bytes above 0xF4 get length
        // 0, so they are always escaped.
        const std::size_t length = b < 0x80                   ? 1
                                   : (b >= 0xC2 && b <= 0xDF) ? 2
                                   : (b >= 0xE0 && b <= 0xEF) ? 3
                                   : (b >= 0xF0 && b <= 0xF4) ? 4
                                                              : 0;
        // A sequence cut off by the end of the input counts as invalid; for example, a lone
        // trailing 0xE2 becomes \xE2.
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (valid && length >= 3) {
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            // No overlong forms, no surrogates, nothing above U+10FFFF.
            valid = !(b == 0xE0 && second < 0xA0) && !(b == 0xED && second >= 0xA0) && !(b == 0xF0 && second < 0x90) &&
                    !(b == 0xF4 && second >= 0x90);
        }
        if (valid && b != 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // The buffer holds four characters plus the terminator. The continuation bytes after
            // an escaped lead byte are visited again on their own and are escaped as well.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            out += escaped;
            ++i;
        }
    }
    return out;
}

std::string RecordForm(std::wstring_view text)
{
#ifdef _WIN32
    return RecordForm(Utf8(text));
#else
    std::string bytes;
    bytes.reserve(text.size());
    // Off Windows each wchar_t holds one byte as it was read, so its low 8 bits are that byte.
    for (const wchar_t c : text) {
        bytes += static_cast<char>(static_cast<unsigned char>(c & 0xFF));
    }
    return RecordForm(bytes);
#endif
}

std::string RecordedUnitId(const UnitInfo& info)
{
    // Passing false makes parse return a discarded value instead of throwing on bad JSON; in that
    // case the monitor's reading is used.
    const nlohmann::json reply = nlohmann::json::parse(info.datagram, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        return RecordForm(info.unitId);
    }
    const auto id = reply.find("unit_id");
    // A valid reply object that has no unit_id gives an empty id, not the fallback.
    if (id == reply.end()) {
        return {};
    }
    // An id that is not a string is recorded as its JSON text; for example, 42 becomes "42".
    return RecordForm(id->is_string() ? id->get<std::string>() : id->dump());
}

}  // namespace qm462::watch
