// The page's files, built into the executable by the build (generated assets table).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quenby::assets {

struct Asset {
    std::string_view path;  // begins with "/"
    const unsigned char* data;
    std::size_t size;
};

// Every built-in file, sorted by path.
std::span<const Asset> table();

// The file for a request path; "/" is "/index.html". Null when there is none.
const Asset* find(std::string_view request_path);

// The content type of a file by its kind; "application/octet-stream" for an unknown kind.
std::string_view content_type(std::string_view path);

}  // namespace quenby::assets
