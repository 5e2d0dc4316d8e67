/*
 * Reads minisign public keys and signature files and checks a signature over bytes in memory or
 * over an open file. Texts go through lines_of and the strict decode_base64 into fixed-size
 * arrays. Verification compares key ids first, then checks the Ed25519 signature over the data
 * itself (Legacy) or over its BLAKE2b digest (Prehashed), then the global signature over that
 * signature plus the trusted comment. verify_minisign and verify_minisign_file parse both texts
 * and verify in one call.
 */
#include "update/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace quenby::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Far above any real key or signature file; keeps a hostile text from costing anything.
constexpr std::size_t kMaxText = 8192;

const char* kNotAKey = "the public key is not a minisign public key";
const char* kNotASignature = "the signature is not a minisign signature";

// The static is initialised once, so sodium_init runs at most once; a failure is kept, and every
// later check fails with it.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict Base64 (standard alphabet, with padding); nullopt for anything else.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    // Padded Base64 always has a length that is a multiple of 4; the room is 3 bytes per 4
    // characters, so the 56 characters of a key line give room for its 42 bytes.
    if (text.empty() || text.size() > kMaxText || text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With no ignored characters, any character outside the alphabet stops decoding; requiring
    // `end` to reach the text's end turns such a stop into a failure instead of a shorter result.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    // Padding makes the result shorter than the room: a 74-byte record is 100 characters, which
    // gives room for 75 bytes.
    bytes.resize(length);
    return bytes;
}

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

// Splits a file's text into lines; a final line break is optional and blank lines at the end
// are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t at = text.find('\n');
        // With no line break left, substr takes the rest of the text; a '\r' before a line break
        // stays on its line.
        lines.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    while (!lines.empty() && trim_line_end(lines.back()).empty()) lines.pop_back();
    return lines;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

Result<MinisignPublicKey> key_from_line(std::string_view line) {
    const auto bytes = decode_base64(trim(line));
    // "Ed", the 8-byte key id, the 32-byte Ed25519 key.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return Error{kNotAKey};
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Result<MinisignPublicKey> key_from_file(std::string_view text) {
    const std::vector<std::string_view> lines = lines_of(text);
    // Exactly an untrusted comment and then the key line; a blank line between them is refused.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return Error{kNotAKey};
    return key_from_line(lines[1]);
}

Result<MinisignSignature> signature_from_file(std::string_view text) {
    const std::vector<std::string_view> lines = lines_of(text);
    // Minisign's order: untrusted comment, signature record, trusted comment, global signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
        return Error{kNotASignature};
    }
    const auto record = decode_base64(trim(lines[1]));
    const auto global = decode_base64(trim(lines[3]));
    // The record is 2 algorithm bytes, the 8-byte key id and the 64-byte signature: 74 bytes; the
    // global signature is 64 bytes alone.
    if (!record || record->size() != 74 || !global || global->size() != 64) return Error{kNotASignature};
    MinisignSignature signature;
    // "Ed" signs the file itself, "ED" the digest of it; the case of the second letter is the only
    // difference.
    if ((*record)[0] == 'E' && (*record)[1] == 'd') {
        signature.algorithm = SignatureAlgorithm::Legacy;
    } else if ((*record)[0] == 'E' && (*record)[1] == 'D') {
        signature.algorithm = SignatureAlgorithm::Prehashed;
    } else {
        return Error{"the signature uses an unknown algorithm"};
    }
    std::memcpy(signature.key_id.data(), record->data() + 2, 8);
    std::memcpy(signature.signature.data(), record->data() + 10, 64);
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    // The trusted comment is signed byte for byte; only the line break is not part of it.
    std::string_view comment = lines[2].substr(kTrustedPrefix.size());
    if (comment.ends_with('\r')) comment.remove_suffix(1);
    signature.trusted_comment = std::string(comment);
    return signature;
}

}  // namespace

// The bytes are walked from last to first, two upper-case digits each, so 8 bytes give 16
// characters: bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    // minisign stores the id little-endian and prints it as one number.
    for (std::size_t i = key_id.size(); i-- > 0;) {
        text += kHex[key_id[i] >> 4];
        text += kHex[key_id[i] & 0x0F];
    }
    return text;
}

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
    // The size is checked before trimming, so leading or trailing space counts toward the limit
    // too.
    if (text.size() > kMaxText) return Error{kNotAKey};
    text = trim(text);
    // Three forms: a whole key file, a bare key line (56 characters, 42 bytes), or the Base64 of a
    // whole key file, which is decoded and must then read as a key file.
    if (text.starts_with(kUntrustedPrefix)) return key_from_file(text);
    if (text.size() == 56) return key_from_line(text);
    const auto file = decode_base64(text);
    if (!file) return Error{kNotAKey};
    return key_from_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<MinisignSignature> parse_signature(std::string_view text) {
    if (text.size() > kMaxText) return Error{kNotASignature};
    // Two forms only: the signature file itself or the Base64 of it; a decoded text is held to the
    // same four-line format.
    if (trim(text).starts_with(kUntrustedPrefix)) return signature_from_file(trim(text));
    const auto file = decode_base64(trim(text));
    if (!file) return Error{kNotASignature};
    return signature_from_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

namespace {

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// Every verify path starts here, so libsodium is started before any signature call; a mismatch
// reports both ids instead of a failed signature.
Result<void> check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
    if (!sodium_ready()) return Error{"the signature library could not be started"};
    if (signature.key_id != key.key_id) {
        return Error{"the signature was made with another key (key id " + key_id_text(signature.key_id) +
                     ", expected " + key_id_text(key.key_id) + ")"};
    }
    return {};
}

// The signature over `message` (the file itself, or the digest of the pre-hashed form), then the
// trusted comment's.
Result<void> check_signatures(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const unsigned char* message, std::size_t length) {
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
        return Error{"the signature does not match the file"};
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, so an
    // edited comment, or one taken from another signature, fails here.
    std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0) {
        return Error{"the signature's trusted comment has been altered"};
    }
    return {};
}

Result<void> check_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                          crypto_generichash_state& state) {
    // The digest size must match the one set at crypto_generichash_init, and both use
    // crypto_generichash_BYTES_MAX.
    Digest digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return check_signatures(key, signature, digest.data(), digest.size());
}

Error read_error(int code) { return Error{"the downloaded file could not be read: " + std::system_category().message(code)}; }

}  // namespace

Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::string_view data) {
    if (Result<void> same = check_key_id(key, signature); !same) return same;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (signature.algorithm == SignatureAlgorithm::Legacy) return check_signatures(key, signature, bytes, data.size());
    crypto_generichash_state state;
    // Unkeyed, with the full 64-byte output, as the pre-hashed form requires.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    crypto_generichash_update(&state, bytes, data.size());
    return check_digest(key, signature, state);
}

Result<void> verify_file_signature(const MinisignPublicKey& key, const MinisignSignature& signature, int fd) {
    if (Result<void> same = check_key_id(key, signature); !same) return same;
    struct stat file{};
    // The size comes from fstat, so for a Legacy signature the bytes checked are the file's length
    // at that moment.
    if (::fstat(fd, &file) != 0) return read_error(errno);
    const auto size = static_cast<std::size_t>(file.st_size);
    if (signature.algorithm == SignatureAlgorithm::Legacy) {
        // mmap refuses a length of zero, so an empty file is checked with no bytes and no mapping.
        if (size == 0) return check_signatures(key, signature, nullptr, 0);
        // A Legacy signature covers the whole file in one call, so the file is mapped read-only
        // whole, and unmapped whatever the result.
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) return read_error(errno);
        Result<void> verified = check_signatures(key, signature, static_cast<const unsigned char*>(mapped), size);
        ::munmap(mapped, size);
        return verified;
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Prehashed files are hashed in 64 KiB pieces with pread from offset 0, so the file is never
    // held whole and the descriptor's own position is neither used nor moved.
    std::vector<unsigned char> piece(64 * 1024);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, piece.data(), piece.size(), at);
        // A read interrupted by a signal is tried again at the same offset.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return read_error(errno);
        // Reading stops only at end of file, so the digest covers what the file holds then,
        // whatever fstat reported.
        if (got == 0) break;
        crypto_generichash_update(&state, piece.data(), static_cast<std::size_t>(got));
        at += got;
    }
    return check_digest(key, signature, state);
}

namespace {

// Both texts parsed, then `verify` with them.
template <class Verify>
Result<void> with_parsed(std::string_view public_key_text, std::string_view signature_text, Verify verify) {
    // The key is parsed first, so a bad key is reported even when the signature is bad too.
    Result<MinisignPublicKey> key = parse_public_key(public_key_text);
    if (!key) return Error{key.error()};
    Result<MinisignSignature> signature = parse_signature(signature_text);
    if (!signature) return Error{signature.error()};
    return verify(*key, *signature);
}

}  // namespace

Result<void> verify_minisign(std::string_view public_key_text, std::string_view signature_text,
                             std::string_view data) {
    return with_parsed(public_key_text, signature_text, [&](const MinisignPublicKey& key, const MinisignSignature& signature) {
        return verify_signature(key, signature, data);
    });
}

// The descriptor is only read here; it stays open and belongs to the caller.
Result<void> verify_minisign_file(std::string_view public_key_text, std::string_view signature_text, int fd) {
    return with_parsed(public_key_text, signature_text, [&](const MinisignPublicKey& key, const MinisignSignature& signature) {
        return verify_file_signature(key, signature, fd);
    });
}

}  // namespace quenby::update
