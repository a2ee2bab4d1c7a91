/*
 * Turns result columns into C++ values, whichever form the backend delivered them in. Each reader
 * accepts the native type or a text form, and throws DbError on NULL or on text that is not wholly
 * a number. PostgreSQL delivers every column this way.
 */
#include "results/db_connection.hpp"

#include <charconv>

namespace qm462::results {
namespace {

template <typename T>
T Parse(const std::string& text)
{
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12x" or "1 " throws instead of reading as 12 or 1.
    if (error != std::errc{} || end != text.data() + text.size()) {
        throw DbError("not a number in a result column: \"" + text + "\"");
    }
    return value;
}

}  // namespace

std::int64_t DbField::Int() const
{
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return *i;
    }
    if (const auto* d = std::get_if<double>(&value)) {
        // A double is truncated toward zero, so 2.9 reads as 2.
        return static_cast<std::int64_t>(*d);
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        // PostgreSQL booleans arrive as "t" / "f".
        if (*s == "t" || *s == "f") {
            // A boolean column then reads as 1 for "t" and 0 for "f".
            return *s == "t";
        }
        return Parse<std::int64_t>(*s);
    }
    throw DbError("NULL where a number was expected");
}

double DbField::Real() const
{
    if (const auto* d = std::get_if<double>(&value)) {
        return *d;
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*i);
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        // These are refused before from_chars, so no caller receives a NaN or an infinity.
        if (*s == "Infinity" || *s == "-Infinity" || *s == "NaN") {
            throw DbError("a non-finite number in the store: " + *s);
        }
        return Parse<double>(*s);
    }
    throw DbError("NULL where a number was expected");
}

std::string DbField::Text() const
{
    if (const auto* s = std::get_if<std::string>(&value)) {
        return *s;
    }
    // NULL reads as an empty text, but a number in a text column is an error.
    if (Null()) {
        return {};
    }
    throw DbError("a number where a text was expected");
}

}  // namespace qm462::results
