// The application's fixed identity. Everything that needs one of these names takes it from here.
#pragma once

namespace quenby::config {

// Reverse-DNS identifier: names the data folder and the single-instance socket.
inline constexpr const char* kAppIdentifier = "org.quenby.softphone";
inline constexpr const char* kProductName = "Quenby";
// A semantic version; the updater offers only releases above it.
inline constexpr const char* kVersion = "0.1.3";

// The self-updater: the release manifest over HTTPS, and the public key that every downloaded
// installer's signature must verify against (the Base64 text of a minisign public-key file).
inline constexpr const char* kUpdateEndpoint =
    "https://github.com/orvane/quenby/releases/latest/download/latest.json";
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTc5REM1OTQ4RjQ5MEFGRQpSV1QrQ2ttUGxNV2Rw"
    "L2lwa1lpMjJ2NTZlTDgzaldzMkJsczROdWs1b3hMS01QbzhXSmJxSDJtbwo=";

}  // namespace quenby::config
