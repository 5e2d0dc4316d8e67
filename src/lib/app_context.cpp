#include "lib/app_context.h"

#include "app_config.h"

namespace quenby {

AppContext build_app_context() {
    AppContext context;
    context.product_name = config::kProductName;
    context.version = config::kVersion;
    context.identifier = config::kAppIdentifier;
    context.package_name = config::kPackageName;
    context.author = config::kPackageAuthor;
    context.description = config::kPackageDescription;
    context.window.label = config::kMainWindowLabel;
    // "/" is answered with "/index.html"; the page's router knows its one route as "/".
    context.window.url = std::string(kAppScheme) + "://" + kAppHost + "/";
    context.window.title = config::kProductName;
    context.window.width = config::kMainWindowWidth;
    context.window.height = config::kMainWindowHeight;
    context.page_capabilities = {"commands", "event:listen", "event:unlisten"};
    context.updater.endpoints = {config::kUpdateEndpoint};
    context.updater.pubkey = config::kUpdatePublicKey;
    context.updater.install_mode = config::kUpdateInstallMode;
    // Sizes go in ascending order, as the header's smallest-first rule needs; 16 gives
    // ":/icons/quenby-16.png".
    for (int size : {16, 24, 32, 48, 64, 256}) {
        context.icon_resources.push_back(":/icons/quenby-" + std::to_string(size) + ".png");
    }
    return context;
}

}  // namespace quenby
