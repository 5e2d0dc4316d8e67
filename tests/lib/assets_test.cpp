/*
 * Checks the application's built-in file table through lookups by path: the root and the index are
 * one entry, the favicon is the mark's bytes, only exact known paths are found, and the table is
 * sorted by path with each file's content type taken from its kind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/assets.h"

namespace quenby {
namespace {

// A null asset gives an empty string, so a failed lookup fails the comparison instead of crashing.
std::string bytes(const assets::Asset* asset) {
    return asset ? std::string(reinterpret_cast<const char*>(asset->data), asset->size) : std::string();
}

TEST(Assets, RootIsTheIndexAndTheMarkIsTheFavicon) {
    const assets::Asset* root = assets::find("/");
    ASSERT_NE(root, nullptr);
    // The same pointer: "/" is the index's own entry, not a copy.
    EXPECT_EQ(root, assets::find("/index.html"));
    const std::string html = bytes(root);
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(html.find("<title>Quenby</title>"), std::string::npos);
    ASSERT_NE(assets::find("/favicon.png"), nullptr);
    EXPECT_EQ(bytes(assets::find("/favicon.png")), bytes(assets::find("/brand/mark.png")));
    // Every PNG file opens with byte 0x89 followed by "PNG".
    EXPECT_TRUE(bytes(assets::find("/favicon.png")).starts_with("\x89PNG"));
    EXPECT_NE(assets::find("/_app/version.json"), nullptr);
}

TEST(Assets, UnknownPathsAreNotServed) {
    EXPECT_EQ(assets::find(""), nullptr);
    EXPECT_EQ(assets::find("/index.htm"), nullptr);
    // No path is normalised: "..", a missing leading slash and a near-miss extension all find
    // nothing.
    EXPECT_EQ(assets::find("/../index.html"), nullptr);
    EXPECT_EQ(assets::find("index.html"), nullptr);
}

TEST(Assets, TableIsSortedWithContentTypesByKind) {
    const auto files = assets::table();
    ASSERT_FALSE(files.empty());
    int scripts = 0, styles = 0, fonts = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(files[i].path.starts_with("/"));
        if (i > 0) {
            // Strictly less, so the table holds no duplicate paths.
            EXPECT_LT(files[i - 1].path, files[i].path);
        }
        // The lookup returns the table's own element.
        EXPECT_EQ(assets::find(files[i].path), &files[i]);
        const std::string_view type = assets::content_type(files[i].path);
        // No file may get the generic application/octet-stream type.
        EXPECT_NE(type, "application/octet-stream") << files[i].path;
        scripts += type == "text/javascript";
        styles += type == "text/css";
        fonts += type == "font/woff2";
    }
    EXPECT_GT(scripts, 0);
    EXPECT_GT(styles, 0);
    EXPECT_EQ(fonts, 3);  // latin, latin-ext and vietnamese
    EXPECT_EQ(assets::content_type("/index.html"), "text/html");
    EXPECT_EQ(assets::content_type("/_app/version.json"), "application/json");
}

}  // namespace
}  // namespace quenby
