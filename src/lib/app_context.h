// The configuration the desktop shell starts the application with: identity, the one window,
// what the page may reach, the updater's settings and the icon set.
#pragma once

#include <string>
#include <vector>

namespace quenby {

struct WindowConfig {
    std::string label;
    std::string url;  // the page, under the application's own scheme
    std::string title;
    int width = 0;    // inner size in logical pixels
    int height = 0;
    bool resizable = false;
    bool maximizable = false;
    bool visible = false;  // when created
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public-key file
    std::string install_mode;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string author;
    std::string description;
    WindowConfig window;
    // What the page reaches besides nothing: the application's commands and the event
    // subscription. The shell exposes no other facility to it.
    std::vector<std::string> page_capabilities;
    UpdaterConfig updater;
    std::vector<std::string> icon_resources;  // PNG files of the icon set, smallest first
};

// The page's scheme and origin: quenby://app/
inline constexpr const char* kAppScheme = "quenby";
inline constexpr const char* kAppHost = "app";

AppContext build_app_context();

}  // namespace quenby
