#include "codec/json_field.hpp"

#include <algorithm>

namespace qm462 {
namespace {

// The value under `key`; none when the key or the end of its value is missing.
std::optional<std::wstring> FindJsonField(std::wstring_view text, std::wstring_view key)
{
    std::wstring pattern;
    pattern.reserve(key.size() + 2);
    pattern.append(1, L'"').append(key).append(1, L'"');

    const std::size_t match = text.find(pattern);
    if (match == std::wstring_view::npos) {
        return std::nullopt;
    }
    const std::size_t start = match + pattern.size() + 1;  // past the pattern and the colon
    const std::wstring_view rest = start < text.size() ? text.substr(start) : std::wstring_view{};

    const std::size_t end = (!rest.empty() && rest.front() == L'[') ? rest.find(L']') : rest.find_first_of(L",}");
    if (end == std::wstring_view::npos) {
        return std::nullopt;
    }
    std::wstring value(rest.substr(0, end));
    std::erase(value, L'"');
    std::erase(value, L'[');
    return value;
}

}  // namespace

std::wstring GetJsonField(std::wstring_view text, std::wstring_view key)
{
    return FindJsonField(text, key).value_or(std::wstring());
}

ChannelItems SplitChannelList(std::wstring_view value)
{
    // Cutting at each comma of the value with one comma appended.
    ChannelItems items;
    std::wstring_view rest = value;
    bool atEnd = false;
    for (std::wstring& item : items) {
        if (atEnd) {
            break;
        }
        const std::size_t comma = rest.find(L',');
        if (comma == std::wstring_view::npos) {
            item.assign(rest);  // the last item, ended by the appended comma
            atEnd = true;
        } else {
            item.assign(rest.substr(0, comma));
            rest.remove_prefix(comma + 1);
        }
    }
    return items;
}

ChannelList GetChannelList(std::wstring_view text, std::wstring_view key)
{
    ChannelList list;
    const std::optional<std::wstring> value = FindJsonField(text, key);
    if (!value || value->empty()) {
        return list;
    }
    const ChannelItems items = SplitChannelList(*value);
    const auto present = std::min<std::size_t>(std::count(value->begin(), value->end(), L',') + 1, list.size());
    for (std::size_t channel = 0; channel < present; ++channel) {
        list[channel] = items[channel];
    }
    return list;
}

}  // namespace qm462
