/*
 * Finds the built-in page files and names their content types. find binary-searches table(), which
 * relies on the table being sorted by path.
 */
#include "lib/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quenby::assets {

const Asset* find(std::string_view request_path) {
    if (request_path == "/") request_path = "/index.html";
    const auto files = table();
    auto it = std::lower_bound(files.begin(), files.end(), request_path,
                               [](const Asset& asset, std::string_view path) { return asset.path < path; });
    // lower_bound gives the first path not less than the request; it is a hit only when that path
    // is equal.
    if (it == files.end() || it->path != request_path) return nullptr;
    return &*it;
}

std::string_view content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kinds = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".woff2", "font/woff2"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain"},
        {".ico", "image/x-icon"},
    }};
    // Suffixes are matched case-sensitively at the path's end, in array order, so "/app.JS" or a
    // path without a known suffix gets application/octet-stream.
    for (const auto& [suffix, type] : kinds) {
        if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix) return type;
    }
    return "application/octet-stream";
}

}  // namespace quenby::assets
