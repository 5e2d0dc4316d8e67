/*
 * Turns a fetched manifest's text into a Manifest. The text is parsed as JSON within
 * kMaxManifestBytes and kMaxManifestDepth, then the top-level version, notes and pub_date are read
 * as optional texts, and each entry of the platforms object must be an object with text url and
 * signature. Each failure becomes one error text beginning with kUnreadable, except a version that
 * parse_semver rejects, which gets its own message quoting the version.
 */
#include "update/manifest.h"

#include "common/utf8.h"
#include "store/json_limits.h"
#include "update/semver.h"

namespace quenby::update {
namespace {

using store::Json;

const char* kUnreadable = "the update manifest could not be read";

// A text of the manifest as an error quotes it.
std::string quote_of(std::string_view text) { return "\"" + utf8::shown_text(text, kMaxQuotedChars) + "\""; }

// Absent and null both give nullopt and leave wrong_type alone; any other non-text value sets
// wrong_type. The flag is never cleared here, so several reads can share one flag and be checked
// once afterwards.
std::optional<std::string> text_member(const Json& object, const char* key, bool& wrong_type) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        wrong_type = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    Result<store::Json> json = store::parse_json_bounded(text, kMaxManifestBytes, kMaxManifestDepth);
    if (!json) return Error{std::string(kUnreadable) + ": " + json.error()};
    if (!json->is_object()) return Error{std::string(kUnreadable) + ": expected an object"};

    Manifest manifest;
    // Shared by the three top-level reads and tested once after them; pub_date is read only so
    // that a wrong type there is refused too.
    bool wrong_type = false;
    const auto version = text_member(*json, "version", wrong_type);
    manifest.notes = text_member(*json, "notes", wrong_type);
    // Cut to kMaxNotesChars with line breaks kept, so the notes can be shown as they are.
    if (manifest.notes) manifest.notes = utf8::shown_text(*manifest.notes, kMaxNotesChars, true);
    (void)text_member(*json, "pub_date", wrong_type);
    if (wrong_type) return Error{std::string(kUnreadable) + ": a value has the wrong type"};
    if (!version) return Error{std::string(kUnreadable) + ": it names no version"};
    // The version is quoted through quote_of, so a hostile value shows at most kMaxQuotedChars
    // visible characters in the error.
    if (!parse_semver(*version)) return Error{"the update manifest's version " + quote_of(*version) + " is not a semantic version"};
    manifest.version = *version;

    const auto platforms = json->find("platforms");
    if (platforms == json->end() || !platforms->is_object()) {
        return Error{std::string(kUnreadable) + ": it has no platforms table"};
    }
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
        if (!it.value().is_object()) return Error{std::string(kUnreadable) + ": platform " + quote_of(it.key()) + " is not an object"};
        const auto url = text_member(it.value(), "url", wrong_type);
        const auto signature = text_member(it.value(), "signature", wrong_type);
        // wrong_type was false on entering the loop, so a set flag here comes from this platform,
        // and it gets the same message as a missing url or signature.
        if (wrong_type || !url || !signature) {
            return Error{std::string(kUnreadable) + ": platform " + quote_of(it.key()) + " needs a url and a signature"};
        }
        manifest.platforms.emplace(it.key(), PlatformRelease{*url, *signature});
    }
    return manifest;
}

}  // namespace quenby::update
