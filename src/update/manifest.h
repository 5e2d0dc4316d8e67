// The release manifest "latest.json" that the updater fetches:
//
//   {
//     "version": "0.2.0",
//     "notes": "What changed",            (optional; text or null)
//     "pub_date": "2026-12-01T10:00:00Z", (optional; text or null; not used)
//     "platforms": {
//       "windows-x86_64": { "url": "https://…/Quenby_0.2.0_x64-setup.exe", "signature": "…" },
//       "linux-x86_64":   { "url": "https://…/quenby_0.2.0_amd64.AppImage", "signature": "…" }
//     }
//   }
//
// `signature` is the installer's minisign signature file, as its text or as the Base64 of it.
// Unknown keys are skipped; a value of the wrong type makes the whole manifest unreadable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quenby::update {

// The manifest's key for the platform this program was built for.
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
inline constexpr std::string_view kPlatformKey = "windows-x86_64";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-aarch64";
#else
inline constexpr std::string_view kPlatformKey = "unsupported";
#endif

// A manifest is small; anything larger or deeper is not one.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxManifestDepth = 16;

// The most of a text from the manifest that an error quotes, and the most of its release notes
// that are passed on; both without control, text-direction and invisible characters (utf8::shown_text).
inline constexpr std::size_t kMaxQuotedChars = 64;
inline constexpr std::size_t kMaxNotesChars = 10000;

struct PlatformRelease {
    std::string url;
    std::string signature;
};

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::map<std::string, PlatformRelease, std::less<>> platforms;
};

// Reads a fetched manifest; fails with the updater's description of what is wrong. The notes
// come back as they may be shown: cut to kMaxNotesChars, line breaks kept.
Result<Manifest> parse_manifest(std::string_view text);

}  // namespace quenby::update
