// The application's fixed identity. Everything that needs one of these names takes it from here.
#pragma once

namespace quenby::config {

// Reverse-DNS identifier: names the data folder and the single-instance socket.
inline constexpr const char* kAppIdentifier = "org.quenby.softphone";
inline constexpr const char* kProductName = "Quenby";
inline constexpr const char* kVersion = "0.1.3";
inline constexpr const char* kPackageName = "quenby";
inline constexpr const char* kPackageAuthor = "Orvane";
inline constexpr const char* kPackageDescription = "Quenby by Orvane - a lightweight open-source SIP softphone";

// The one window.
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr int kMainWindowWidth = 320;
inline constexpr int kMainWindowHeight = 568;

// The updater: where the manifest of the latest release lives and the minisign public key
// (Base64 of the key file, 152 characters) that checks every downloaded installer. Both are
// build settings (QUENBY_UPDATE_ENDPOINT, QUENBY_UPDATE_PUBKEY in CMake).
#ifndef QUENBY_UPDATE_ENDPOINT
#error "QUENBY_UPDATE_ENDPOINT is set by the build"
#endif
#ifndef QUENBY_UPDATE_PUBKEY
#error "QUENBY_UPDATE_PUBKEY is set by the build"
#endif
inline constexpr const char* kUpdateEndpoint = QUENBY_UPDATE_ENDPOINT;
inline constexpr const char* kUpdatePublicKey = QUENBY_UPDATE_PUBKEY;
inline constexpr const char* kUpdateInstallMode = "passive";

}  // namespace quenby::config
