// Minisign public keys and signatures, checked with libsodium (Ed25519; BLAKE2b-512 for the
// pre-hashed form).
//
// A signature file has four lines: an untrusted comment, the Base64 signature record
// (algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512 digest; then the signer's 8-byte
// key id and the 64-byte signature), the trusted comment, and the Base64 global signature over
// the signature bytes followed by the trusted comment. Both signatures must hold.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quenby::update {

struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

enum class SignatureAlgorithm { Legacy, Prehashed };  // "Ed", "ED"

struct MinisignSignature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// Takes a public key in any of its usual forms: the Base64 text of a whole public-key file (how
// the application's configuration holds it), the file's text itself, or its bare key line.
Result<MinisignPublicKey> parse_public_key(std::string_view text);

// Takes a signature file's text, or the Base64 text of that file.
Result<MinisignSignature> parse_signature(std::string_view text);

// Checks that `signature` was made by `key` over `data`, and that its trusted comment is the
// one the signer wrote. Fails with a short description of what did not hold.
Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::string_view data);

// The same for the whole of an open file, read from its start. The pre-hashed form is read
// piece by piece; the legacy form, which signs the file itself, is mapped into memory whole (the
// file's pages, which the system can drop again, not memory of the process's own).
Result<void> verify_file_signature(const MinisignPublicKey& key, const MinisignSignature& signature, int fd);

// The three steps above in one: parse both texts, then verify.
Result<void> verify_minisign(std::string_view public_key_text, std::string_view signature_text,
                             std::string_view data);
Result<void> verify_minisign_file(std::string_view public_key_text, std::string_view signature_text, int fd);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, most significant first.
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

}  // namespace quenby::update
