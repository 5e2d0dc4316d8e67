// The application's fixed identity. Everything that needs one of these names takes it from here.
#pragma once

namespace quenby::config {

// Reverse-DNS identifier: names the data folder and the single-instance socket.
inline constexpr const char* kAppIdentifier = "org.quenby.softphone";
inline constexpr const char* kProductName = "Quenby";
inline constexpr const char* kVersion = "0.1.0";

}  // namespace quenby::config
