/*
 * Turns the text given as a store into a StoreTarget: a path is made absolute, and a PostgreSQL
 * URL is checked, masked and read. A URL's password is checked before libpq reads the URL. It
 * counts as certain only with at most one "@" and no "/", "?" or "#" before it. Each spelling of
 * the password, as written, percent-decoded and as libpq reads it, goes into `secrets`, so Redact
 * can strip it from any later message. The place name joins the host, port, user and database,
 * with gaps filled from libpq's defaults, and is made into one file name.
 */
#include "results/store_target.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

namespace qm462::results {
namespace {

constexpr std::string_view kEncodeHint =
    "write each of them percent-encoded (@ as %40, / as %2F, ? as %3F, # as %23, % as %25)";

// libpq's reading of a connection string, keyword -> value (those given).
using Conninfo = std::map<std::string, std::string>;

// Lets a unique_ptr free the option arrays that PQconndefaults and PQconninfoParse return.
struct ConninfoFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

Conninfo ConninfoOf(PQconninfoOption* options)
{
    Conninfo found;
    // The array ends at an entry whose keyword is null. Options without a value are skipped, so
    // the map holds only what was given or defaulted.
    for (const PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (o->val) {
            found[o->keyword] = o->val;
        }
    }
    return found;
}

// What libpq itself would connect to where the URL is silent: its PG*
// variables, then its built-in defaults.
std::string Effective(const Conninfo& given, const Conninfo& defaults, const std::string& key,
                      const std::string& fallback)
{
    // The URL's own value comes first, then libpq's defaults. An empty value counts as absent, so
    // the search moves on.
    for (const Conninfo* from : {&given, &defaults}) {
        if (const auto found = from->find(key); found != from->end() && !found->second.empty()) {
            return found->second;
        }
    }
    return fallback;
}

// One folder name: letters, digits and ._@,- as they are, the rest %XX.
std::string FileNameOf(std::string_view text)
{
    std::string name;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Any other byte becomes "%" and two upper-case hex digits. For example "/tmp" gives
        // "%2Ftmp" and a space gives "%20", so a socket path cannot open subfolders.
        if (std::isalnum(byte) || c == '.' || c == '_' || c == '@' || c == ',' || c == '-') {
            name += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            name += hex;
        }
    }
    // Percent-encoding can triple the length, so a long name is cut to 180 characters. A "-" and
    // 16 hex digits of a 64-bit hash of the whole text follow, making 197 characters in all.
    if (name.size() > 200) {
        // Long names end in a hash of the whole, so two still differ.
        std::uint64_t hash = 14695981039346656037ull;
        for (const char c : text) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        char tail[20];
        std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
        name = name.substr(0, 180) + tail;
    }
    return name;
}

std::string PlaceOf(const Conninfo& given)
{
    Conninfo defaults;
    if (const std::unique_ptr<PQconninfoOption, ConninfoFree> options{PQconndefaults()}) {
        defaults = ConninfoOf(options.get());
    }
    // The host is taken from host, then hostaddr, then "local". The database defaults to the user,
    // as libpq does. For example, with user qa and host db given and no port, the place is
    // "postgresql-qa@db-5432-qa".
    const std::string host = Effective(given, defaults, "host", Effective(given, defaults, "hostaddr", "local"));
    const std::string user = Effective(given, defaults, "user", "");
    std::string place = "postgresql-" + user + "@" + host + "-" + Effective(given, defaults, "port", "5432") + "-" +
                        Effective(given, defaults, "dbname", user);
    // Only a service named in the URL itself is added, so two services on one server get different
    // places.
    if (const auto service = given.find("service"); service != given.end()) {
        place += "-service-" + service->second;
    }
    return FileNameOf(place);
}

// Where the user information ends: the last "@" between "://" and the
// host's end, which a URL does not hold in a raw password.
struct UserInfo {
    std::size_t begin = 0;  // after "://"
    std::size_t at = std::string::npos;
};

UserInfo UserInfoOf(std::string_view url)
{
    UserInfo info;
    // Assumes "://" is present; both callers pass only postgres URLs. An "@" found before it is
    // not user information and is dropped below.
    info.begin = url.find("://") + 3;
    info.at = url.rfind('@');
    if (info.at != std::string_view::npos && info.at < info.begin) {
        info.at = std::string_view::npos;
    }
    return info;
}

std::string PercentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a well-formed %XX is decoded. For example "p%40ss" gives "p@ss", while "%4" or
        // "%zz" stays as written.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// As written and as decoded.
void AddSecret(StoreTarget& target, std::string_view secret)
{
    // An empty secret is not kept, since searching for an empty string matches at every position.
    // The decoded form is added only when it differs, so libpq messages that quote either form get
    // redacted.
    if (!secret.empty()) {
        target.secrets.emplace_back(secret);
        if (std::string decoded = PercentDecoded(secret); decoded != secret && !decoded.empty()) {
            target.secrets.push_back(std::move(decoded));
        }
    }
}

// The URL with the password after "user:" and any password= parameter as "***".
std::string Masked(std::string url)
{
    const UserInfo info = UserInfoOf(url);
    if (info.at != std::string::npos) {
        // The first ":" after "://" and before the last "@" ends the user name; whatever lies
        // between it and the "@" is the password.
        const std::size_t colon = url.find(':', info.begin);
        if (colon != std::string::npos && colon < info.at) {
            url.replace(colon + 1, info.at - colon - 1, "***");
        }
    }
    const std::size_t query = url.find('?');
    if (query != std::string::npos) {
        for (std::size_t key = query + 1; key < url.size();) {
            const std::size_t end = std::min(url.find('&', key), url.size());
            // Each query parameter is checked in turn. For example "?a=b&password=x&c=d" becomes
            // "?a=b&password=***&c=d", and the scan resumes just past "***&".
            if (url.compare(key, 9, "password=") == 0) {
                url.replace(key + 9, end - key - 9, "***");
                key = key + 9 + 3 + 1;
            } else {
                key = end + 1;
            }
        }
    }
    return url;
}

}  // namespace

StoreTarget ParseStoreTarget(std::string_view text)
{
    StoreTarget target;
    target.location = std::string(text);
    target.shown = target.location;
    const bool postgres = text.starts_with("postgresql://") || text.starts_with("postgres://");
    if (!postgres) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(text), error);
        // If the absolute path cannot be made, the text is used as given, so a path never fails
        // here.
        target.place = (error ? std::filesystem::path(text) : absolute.lexically_normal()).string();
        return target;
    }
    target.backend = Backend::Postgres;
    const UserInfo info = UserInfoOf(text);
    const std::string_view scheme = text.substr(0, info.begin);
    // Nothing after "://" up to the last "@" is shown: it may all be password.
    if (text.find('@') != info.at) {
        // The first and last "@" differ only when there are two or more. The message shows only
        // the scheme and an ellipsis, because anything after it may be password.
        throw StoreTargetError("--store: " + std::string(scheme) +
                               "…: the URL holds more than one \"@\", so its password cannot be told apart; " +
                               std::string(kEncodeHint));
    }
    // Without this check, libpq would read a "/", "?" or "#" inside a raw password as the end of
    // the host part.
    if (info.at != std::string_view::npos &&
        text.substr(info.begin, info.at - info.begin).find_first_of("/?#") != std::string_view::npos) {
        throw StoreTargetError("--store: " + std::string(scheme) +
                               "…: the URL holds a \"/\", \"?\" or \"#\" before its \"@\", so its user and "
                               "password cannot be told apart; " +
                               std::string(kEncodeHint));
    }
    target.shown = Masked(target.location);
    if (info.at != std::string_view::npos) {
        const std::size_t colon = text.find(':', info.begin);
        if (colon != std::string_view::npos && colon < info.at) {
            AddSecret(target, text.substr(colon + 1, info.at - colon - 1));
        }
    }
    // Every "password=" in the text is kept up to the next "&" or the end of the text, even where
    // it is not a real parameter. This errs toward hiding more.
    for (std::size_t key = text.find("password="); key != std::string_view::npos;
         key = text.find("password=", key + 1)) {
        AddSecret(target, text.substr(key + 9, text.find('&', key) - key - 9));
    }
    char* why = nullptr;
    // PQconninfoParse reports why it failed in a string that must be freed with PQfreemem. A null
    // string with no options means it ran out of memory. The message is redacted because it may
    // quote the URL.
    const std::unique_ptr<PQconninfoOption, ConninfoFree> options{PQconninfoParse(target.location.c_str(), &why)};
    if (!options) {
        std::string message = why ? why : "out of memory";
        PQfreemem(why);
        while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
            message.pop_back();
        }
        throw StoreTargetError("--store: cannot read " + target.shown + ": " + Redact(message, target.secrets) + "; " +
                               std::string(kEncodeHint));
    }
    const Conninfo given = ConninfoOf(options.get());
    // libpq's own reading of the password, already decoded, is added too, so the form it would
    // print is known.
    if (const auto password = given.find("password"); password != given.end()) {
        AddSecret(target, password->second);
    }
    target.place = PlaceOf(given);
    return target;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets)
{
    for (const std::string& secret : secrets) {
        // The search resumes past the "***" just inserted, so a secret found inside the
        // replacement is never matched again.
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    // A URL quoted whole (also one with another password than ours).
    for (std::size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const std::size_t begin = scheme + 3;
        // A quoted URL ends at whitespace or a quote. Its password is taken as lying between the
        // first ":" after "://" and the last "@" before that end, and a password already masked is
        // left alone.
        const std::size_t end = std::min(text.find_first_of(" \t\n\"'", begin), text.size());
        const std::size_t at = text.rfind('@', end - 1);
        const std::size_t colon = text.find(':', begin);
        if (at != std::string::npos && at >= begin && at < end && colon < at &&
            text.compare(colon + 1, at - colon - 1, "***") != 0) {
            text.replace(colon + 1, at - colon - 1, "***");
        }
    }
    return text;
}

}  // namespace qm462::results
