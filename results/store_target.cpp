#include "results/store_target.hpp"

#include <cctype>

namespace qm462::results {
namespace {

std::string PercentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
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

void AddSecret(StoreTarget& target, std::string_view raw)
{
    if (raw.empty()) {
        return;
    }
    target.secrets.emplace_back(raw);
    const std::string decoded = PercentDecoded(raw);
    if (decoded != raw && !decoded.empty()) {
        target.secrets.push_back(decoded);
    }
}

}  // namespace

StoreTarget ParseStoreTarget(std::string_view text)
{
    StoreTarget target;
    target.location = std::string(text);
    target.shown = target.location;
    const bool postgres = text.starts_with("postgresql://") || text.starts_with("postgres://");
    if (!postgres) {
        return target;
    }
    target.backend = Backend::Postgres;
    std::string shown(text);
    // user:password@ before the host part.
    const std::size_t scheme = shown.find("://") + 3;
    const std::size_t hostEnd = shown.find_first_of("/?", scheme);
    const std::size_t at = shown.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at != std::string::npos && at >= scheme) {
        const std::size_t colon = shown.find(':', scheme);
        if (colon != std::string::npos && colon < at) {
            AddSecret(target, std::string_view(shown).substr(colon + 1, at - colon - 1));
            shown.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // ?password=... among the parameters.
    const std::size_t query = shown.find('?');
    if (query != std::string::npos) {
        for (std::size_t key = query + 1; key < shown.size();) {
            const std::size_t end = std::min(shown.find('&', key), shown.size());
            if (shown.compare(key, 9, "password=") == 0) {
                AddSecret(target, std::string_view(shown).substr(key + 9, end - key - 9));
                shown.replace(key + 9, end - key - 9, "***");
                key = key + 9 + 3 + 1;
            } else {
                key = end + 1;
            }
        }
    }
    target.shown = shown;
    return target;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets)
{
    for (const std::string& secret : secrets) {
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

}  // namespace qm462::results
