/*
 * Reads a limits file into per-channel limits in two passes. First, a SAX pass over
 * CountingIterator lets PositionReader note where each top-level key and value begins, plus the
 * first repeated key, the depth cap and any syntax error. Only after that pass succeeds does
 * Json::parse build the tree. Each key then maps to a Setter that checks one value and writes one
 * ChannelLimits field, either on every channel or, for a list, per channel. The first problem
 * found is returned as text with its line and column.
 */
#include "watch/limits_file.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "watch/number_range.hpp"

namespace qm462::watch {
namespace {

using Json = nlohmann::json;

// A character iterator that notes how far the parser has read, so that the
// events below know where in the text they are.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // m_read points at one counter shared by every copy, so whichever copy the parser advances,
    // the furthest offset reached is kept.
    CountingIterator(const char* at, const char* begin, std::size_t* read) : m_at(at), m_begin(begin), m_read(read) {}
    reference operator*() const { return *m_at; }
    CountingIterator& operator++()
    {
        // The maximum is kept, so a copy advanced from an older position cannot move the counter
        // back.
        ++m_at;
        *m_read = std::max(*m_read, static_cast<std::size_t>(m_at - m_begin));
        return *this;
    }
    CountingIterator operator++(int)
    {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return m_at == other.m_at; }

private:
    const char* m_at;
    const char* m_begin;
    std::size_t* m_read;
};

// Where each top-level key and each of its values (a list's items one by
// one) begins, as byte offsets; the first key given twice; where the text
// stopped being JSON.
struct Positions {
    struct Key {
        std::size_t at = 0;
        std::vector<std::size_t> values;
    };
    std::map<std::string, Key> keys;
    // Only the first repeat is kept, with the offset of its second occurrence.
    std::optional<std::pair<std::string, std::size_t>> repeated;
    std::optional<std::pair<std::size_t, std::string>> syntaxError;
    std::optional<std::size_t> tooDeep;
};

// Far deeper than a limits file goes; a value nested without end would
// overflow the stack of whatever writes it out in a message.
constexpr int kMaxDepth = 64;

class PositionReader : public nlohmann::json_sax<Json> {
public:
    // read is the counter the iterators advance, so m_read tells how far the parser has consumed
    // when each event arrives.
    PositionReader(std::string_view text, const std::size_t& read, Positions& out)
        : m_text(text), m_read(read), m_out(out)
    {}

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override { return Open(); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(); }
    bool end_array() override { return Close(); }
    bool key(string_t& name) override
    {
        // Depth 1 means directly inside the top-level object; keys of nested objects only move
        // m_lastEnd.
        const std::size_t at = TokenStart();
        if (m_depth == 1) {
            // emplace keeps the first entry, so a second key of the same name is noted as the
            // repeat, and only once.
            if (!m_out.keys.emplace(name, Positions::Key{at, {}}).second && !m_out.repeated) {
                m_out.repeated = {name, at};
            }
            m_key = name;
        }
        m_lastEnd = m_read;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override
    {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ...": the
        // place is said apart, the same way for every message.
        std::string what = error.what();
        // Where supplies the place itself, so both the bracketed id and the library's own line and
        // column are cut; a message without them stays whole.
        what.erase(0, what.find("] ") == std::string::npos ? 0 : what.find("] ") + 2);
        if (const std::size_t column = what.find("column "); what.rfind("parse error", 0) == 0 && column != what.npos) {
            what.erase(0, what.find(": ", column) == what.npos ? 0 : what.find(": ", column) + 2);
        }
        // One is taken off the position to give the offset of the last character read; position 0
        // stays 0.
        m_out.syntaxError = {position == 0 ? 0 : position - 1, what};
        return false;
    }

private:
    // The value or key that was just read began at the first character after
    // the blanks and separators that follow the previous token.
    std::size_t TokenStart() const
    {
        // m_lastEnd is where the previous token ended; skipping blanks, colons, commas and opening
        // brackets reaches the start of the next one.
        std::size_t at = m_lastEnd;
        while (at < m_text.size() && std::string_view(" \t\r\n:,[{").find(m_text[at]) != std::string_view::npos) {
            ++at;
        }
        return at;
    }
    bool Value()
    {
        // Offsets are kept for a top-level value and for each item of a top-level list, never for
        // anything nested deeper.
        if (m_depth == 1 || (m_depth == 2 && m_inList)) {
            m_out.keys[m_key].values.push_back(TokenStart());
        }
        m_lastEnd = m_read;
        return true;
    }
    bool Open()
    {
        // The cap is checked before the depth rises, so kMaxDepth levels may open and the next one
        // stops the parse.
        if (m_depth >= kMaxDepth) {
            m_out.tooDeep = m_read - 1;  // the bracket just read
            return false;
        }
        // An object or list used as a value gets its start recorded like any other value.
        if (m_depth == 1 || (m_depth == 2 && m_inList)) {
            Value();
        }
        // m_inList turns on for a container opened as a top-level value, whether object or list,
        // and stays on inside it.
        m_inList = m_inList || m_depth == 1;
        ++m_depth;
        m_lastEnd = m_read;
        return true;
    }
    bool Close()
    {
        --m_depth;
        m_inList = m_inList && m_depth > 1;
        m_lastEnd = m_read;
        return true;
    }

    std::string_view m_text;
    const std::size_t& m_read;
    Positions& m_out;
    int m_depth = 0;
    bool m_inList = false;  // inside a top-level key's list
    std::string m_key;
    std::size_t m_lastEnd = 0;
};

// "line 3, column 14: " for a byte offset.
std::string Where(std::string_view text, std::size_t offset)
{
    // An offset past the end is clamped, so the place is at most one past the last character.
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1) + ": ";
}

// What is wrong with one value of a key, or empty.
using Setter = std::function<std::string(const Json&, ChannelLimits&)>;

template <typename Field>
Setter NumberSetter(const std::string& key, Field ChannelLimits::*field, NumberRange range, std::string_view hint = {})
{
    // The type is checked first, then the range, and the field is written only if both pass, so a
    // rejected value leaves the channel unchanged.
    return [=](const Json& value, ChannelLimits& c) -> std::string {
        if (!value.is_number()) {
            return "\"" + key + "\": " + value.dump() + " is not a number";
        }
        if (std::string error = CheckNumber("\"" + key + "\"", value.get<double>(), range, hint); !error.empty()) {
            return error;
        }
        c.*field = value.get<double>();
        return {};
    };
}

Setter FlagSetter(const std::string& key, bool ChannelLimits::*field)
{
    return [=](const Json& value, ChannelLimits& c) -> std::string {
        if (!value.is_boolean()) {
            return "\"" + key + "\": " + value.dump() + " is not true or false";
        }
        c.*field = value.get<bool>();
        return {};
    };
}

Setter SetterFor(const std::string& key)
{
    // freq-tolerance is no Limit, so it is matched apart from the limit names.
    if (key == "freq-tolerance") {
        return NumberSetter(key, &ChannelLimits::freqTolerance, kFreqToleranceRange);
    }
    for (const Limit limit : kAllLimits) {
        if (key != LimitName(limit)) {
            continue;
        }
        switch (limit) {
        case Limit::MinRssi:
            return NumberSetter(key, &ChannelLimits::minRssi, *LimitRange(limit));
        case Limit::MinSnr:
            return NumberSetter(key, &ChannelLimits::minSnr, *LimitRange(limit));
        case Limit::MaxMultipath:
            return NumberSetter(key, &ChannelLimits::maxMultipath, *LimitRange(limit));
        case Limit::Freq:
            return NumberSetter(key, &ChannelLimits::freqMhz, *LimitRange(limit), kFreqHint);
        case Limit::RequireValid:
            return FlagSetter(key, &ChannelLimits::requireValid);
        case Limit::RequirePilot:
            return FlagSetter(key, &ChannelLimits::requirePilot);
        case Limit::RequireStereo:
            return FlagSetter(key, &ChannelLimits::requireStereo);
        }
    }
    return {};
}

}  // namespace

std::string ReadLimitsJson(std::string_view json, Limits& limits)
{
    Positions positions;
    std::size_t read = 0;
    PositionReader reader(json, read, positions);
    const CountingIterator begin(json.data(), json.data(), &read);
    const CountingIterator end(json.data() + json.size(), json.data(), &read);
    // sax_parse drives PositionReader over the counting iterators; a false result means the reader
    // or the parser stopped it.
    if (!Json::sax_parse(begin, end, &reader)) {
        if (positions.tooDeep) {
            return Where(json, *positions.tooDeep) + "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        }
        if (positions.syntaxError) {
            return Where(json, positions.syntaxError->first) + "not valid JSON: " + positions.syntaxError->second;
        }
        return "not valid JSON";
    }
    // A repeated key is refused before any limit is set.
    if (positions.repeated) {
        return Where(json, positions.repeated->second) + "\"" + positions.repeated->first + "\" is given twice";
    }
    // The SAX pass accepted this same text, so this parse reads valid JSON.
    const Json root = Json::parse(json);
    if (!root.is_object()) {
        return "the top level must be an object";
    }

    // Keys are applied in the object's sorted key order, and the first error returns at once, so
    // limits may already hold the keys before it.
    for (const auto& [key, value] : root.items()) {
        const Positions::Key& at = positions.keys[key];
        // values[0] is the key's own value and a list's items follow from index 1; a missing
        // offset falls back to the key's.
        const auto valueAt = [&](std::size_t i) { return i < at.values.size() ? at.values[i] : at.at; };
        const Setter set = SetterFor(key);
        if (!set) {
            return Where(json, at.at) + "unknown key \"" + key + "\"";
        }
        // A single value is set on every channel; the error comes from the first channel it fails
        // on.
        if (!value.is_array()) {
            for (ChannelLimits& channel : limits.channels) {
                if (std::string error = set(value, channel); !error.empty()) {
                    return Where(json, valueAt(0)) + error;
                }
            }
            continue;
        }
        // A list must hold one item per channel; a null item leaves that channel's limit as it
        // was.
        if (value.size() != limits.channels.size()) {
            return Where(json, valueAt(0)) + "\"" + key + "\": a list needs exactly 4 values, one per channel";
        }
        for (std::size_t i = 0; i < limits.channels.size(); ++i) {
            if (value[i].is_null()) {
                continue;
            }
            if (std::string error = set(value[i], limits.channels[i]); !error.empty()) {
                // Item i sits at values[i + 1], after the offset of the list itself.
                return Where(json, valueAt(i + 1)) + error + " for channel " + std::to_string(i + 1);
            }
        }
    }
    return {};
}

}  // namespace qm462::watch
