#pragma once
// The page's files, built into the binary (see embed_web.cmake).

#include <span>
#include <string_view>

namespace qm462::board {

struct WebAsset {
    std::string_view path;  // "/", "/app.js", ...
    std::string_view contentType;
    std::string_view body;
};

std::span<const WebAsset> WebAssets();

}  // namespace qm462::board
