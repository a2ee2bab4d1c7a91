#pragma once
// Reading values out of a unit's compact JSON text without parsing JSON:
// a plain search for the quoted key, as the units' firmware writes it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qm462 {

// The value of the first occurrence of "key": the character after the closing
// quote is skipped (the colon), a value starting with '[' ends before the first
// ']', any other before the first ',' or '}'. Every '"' and '[' inside the value
// is removed. Empty text when the key or the end of its value is missing.
std::wstring GetJsonField(std::wstring_view text, std::wstring_view key);

using ChannelItems = std::array<std::wstring, 4>;

// The first four comma-separated items of a list value, in channel order;
// missing items are empty, further items are ignored, blanks are kept.
ChannelItems SplitChannelList(std::wstring_view value);

// The items of the list under `key` that are there, by the two rules above.
// An absent key, a value without its end and an empty value have no items;
// "[1,,3]" has an empty second item and no fourth.
using ChannelList = std::array<std::optional<std::wstring>, 4>;
ChannelList GetChannelList(std::wstring_view text, std::wstring_view key);

}  // namespace qm462
