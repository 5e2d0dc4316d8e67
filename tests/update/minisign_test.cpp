// Minisign signatures made by the minisign tool, checked with libsodium: both algorithms, the
// trusted comment, and every way a signature can fail to hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "app_config.h"
#include "update/minisign.h"
#include "update_fixture.h"

namespace quenby::update {
namespace {

// libsodium's encoded length counts a terminating NUL: 3 bytes give 4 characters plus 1, so the
// string is cut back to 4.
std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Splits on '\n' without keeping it; a final newline adds no empty element ("a\nb\n" gives
// {"a","b"}), while blank lines inside stay ("a\n\nb" gives {"a","","b"}). When no newline is
// left, end is npos and substr takes the rest.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        out.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return out;
}

// Every part ends with a newline, so join(lines(t)) gives t back for text ending in exactly one
// newline.
std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += part + "\n";
    return text;
}

class MinisignTest : public test::UpdateTest {
protected:
    // An installer-sized body with every byte value in it.
    static std::string installer() {
        // 131 is odd, so (i * 131) & 0xFF runs through all 256 byte values in every block of 256
        // (1 gives 131, 2 gives 6), NUL and 0xFF included.
        std::string data;
        for (int i = 0; i < 200'000; ++i) data += static_cast<char>((i * 131) & 0xFF);
        return data;
    }

    // verify_minisign_file over `data` written to a file.
    Result<void> verify_file(const std::string& key, const std::string& signature, const std::string& data) const {
        // Each call overwrites the same file; EXPECT_GE is not fatal, so the check still runs when
        // open fails.
        const std::filesystem::path file = root() / "downloaded";
        write(file, data);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        Result<void> verified = verify_minisign_file(key, signature, fd);
        ::close(fd);
        return verified;
    }
};

TEST_F(MinisignTest, GoodSignaturesOfBothAlgorithmsHold) {
    const KeyPair key = make_key("release");
    const std::string data = installer();
    const std::string pub = key.public_text();
    // The same key three ways: the Base64 of its whole file, the file text itself, and the file's
    // second line alone.
    const std::vector<std::string> key_forms{base64(pub), pub, lines(pub).at(1)};
    // Legacy signs with minisign's -l; otherwise the tool makes a prehashed signature.
    for (const bool legacy : {false, true}) {
        const std::string signature = sign(key, data, legacy);
        ASSERT_TRUE(tool_accepts(key, data, signature));
        const auto parsed = parse_signature(signature);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->algorithm, legacy ? SignatureAlgorithm::Legacy : SignatureAlgorithm::Prehashed);
        // The trusted comment is the one sign uses by default.
        EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:installer");
        for (const std::string& form : key_forms) {
            const auto verified = verify_minisign(form, signature, data);
            EXPECT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
            const auto from_file = verify_file(form, signature, data);
            EXPECT_TRUE(from_file.ok()) << (legacy ? "legacy file: " : "prehashed file: ") << from_file.error();
        }
        // A signature handed over as the Base64 of its file holds the same.
        EXPECT_TRUE(verify_minisign(base64(pub), base64(signature), data).ok());
    }
    // An empty file can be signed and checked too.
    EXPECT_TRUE(verify_minisign(pub, sign(key, "", false), "").ok());
    // An empty body is also checked through a file descriptor, in both algorithms.
    EXPECT_TRUE(verify_file(pub, sign(key, "", false), "").ok());
    EXPECT_TRUE(verify_file(pub, sign(key, "", true), "").ok());
}

TEST_F(MinisignTest, TheConfiguredKeyIsABase64PublicKeyFile) {
    const std::string configured = config::kUpdatePublicKey;
    EXPECT_EQ(configured.size(), 152u);
    const auto key = parse_public_key(configured);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(key_id_text(key->key_id), "A79DC5948F490AFE");
}

TEST_F(MinisignTest, AnythingThatDoesNotHoldIsRefused) {
    const KeyPair key = make_key("release");
    const KeyPair other = make_key("other");
    const std::string data = installer();
    const std::string pub = key.public_text();

    for (const bool legacy : {false, true}) {
        const std::string good = sign(key, data, legacy);
        std::vector<std::string> tampered_comment = lines(good);
        tampered_comment[2] = "trusted comment: timestamp:1 file:installer-evil";
        std::vector<std::string> forged_global = lines(good);
        // A global signature by the same key, but over another signing, so it does not cover this
        // signature and trusted comment.
        forged_global[3] = lines(sign(key, "something else", legacy))[3];

        std::string flipped = data;
        // Flips the lowest bit of one byte well inside the 200000-byte body.
        flipped[123'456] = static_cast<char>(flipped[123'456] ^ 0x01);

        struct Case {
            const char* what;
            std::string data;
            std::string signature;
            std::string error;
        };
        const std::vector<Case> cases{
            {"another file", flipped, good, "the signature does not match the file"},
            {"truncated file", data.substr(0, data.size() - 1), good, "the signature does not match the file"},
            {"extended file", data + "x", good, "the signature does not match the file"},
            {"signed by another key", data, sign(other, data, legacy), "the signature was made with another key"},
            {"tampered trusted comment", data, join(tampered_comment), "the signature's trusted comment has been altered"},
            {"global signature of another signing", data, join(forged_global),
             "the signature's trusted comment has been altered"},
        };
        // Each case must fail in memory and from a file with the same error text, and minisign
        // itself must refuse it too; starts_with leaves room for detail after the expected text.
        for (const Case& c : cases) {
            const auto verified = verify_minisign(pub, c.signature, c.data);
            ASSERT_FALSE(verified.ok()) << c.what;
            EXPECT_TRUE(verified.error().starts_with(c.error)) << c.what << ": " << verified.error();
            const auto from_file = verify_file(pub, c.signature, c.data);
            ASSERT_FALSE(from_file.ok()) << c.what;
            EXPECT_EQ(from_file.error(), verified.error()) << c.what;
            EXPECT_FALSE(tool_accepts(key, c.data, c.signature)) << c.what;
        }
    }

    // Another key's id pasted onto a signature: the key id matches, the signature does not.
    const auto other_signature = parse_signature(sign(other, data, false));
    auto mine = parse_public_key(pub);
    ASSERT_TRUE(other_signature.ok() && mine.ok());
    MinisignSignature relabelled = *other_signature;
    relabelled.key_id = mine->key_id;
    EXPECT_EQ(verify_signature(*mine, relabelled, data).error(), "the signature does not match the file");
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreRefused) {
    const KeyPair key = make_key("release");
    const std::string pub = key.public_text();
    const std::string good = sign(key, "data", false);
    // g holds the four lines of a good prehashed signature, so each bad case changes a single
    // thing.
    const std::vector<std::string> g = lines(good);

    // Besides the marked cases: a first line that is not an untrusted comment, a fifth line, and a
    // single long run of Base64 characters.
    const std::vector<std::string> bad_signatures{
        "",
        "not a signature",
        join({g[0], g[1], g[2]}),                                          // no global signature
        join({g[0], g[1].substr(0, g[1].size() - 4), g[2], g[3]}),         // short record
        join({g[0], g[1] + "AAAA", g[2], g[3]}),                           // long record
        join({g[0], g[1], "untrusted comment: x", g[3]}),                  // no trusted comment
        join({"comment: x", g[1], g[2], g[3]}),
        join({g[0], g[1], g[2], g[3], "extra line"}),
        join({g[0], std::string(g[1]).replace(0, 1, "!"), g[2], g[3]}),    // not Base64
        join({g[0], base64("Ex" + std::string(72, 'a')), g[2], g[3]}),     // unknown algorithm
        std::string(10000, 'A'),
    };
    // Each must fail to parse, and the full check must refuse it too.
    for (const std::string& signature : bad_signatures) {
        EXPECT_FALSE(parse_signature(signature).ok()) << signature;
        EXPECT_FALSE(verify_minisign(pub, signature, "data").ok()) << signature;
    }

    const std::vector<std::string> p = lines(pub);
    // Among these: a 42-byte record with algorithm "Ed" missing its last byte, only the comment
    // line, a third line, and a run of padding characters.
    const std::vector<std::string> bad_keys{
        "",
        "RWQ",
        p[1].substr(0, 55),
        base64("Ed" + std::string(39, 'k')),
        base64("ED" + std::string(40, 'k')),                // a key's algorithm is "Ed"
        join({p[0]}),
        join({p[0], p[1], "extra"}),
        base64("not a key file"),
        std::string(200, '='),
    };
    // Each key must fail to parse, and must also fail against a good signature.
    for (const std::string& text : bad_keys) {
        EXPECT_FALSE(parse_public_key(text).ok()) << text;
        EXPECT_FALSE(verify_minisign(text, good, "data").ok()) << text;
    }
}

}  // namespace
}  // namespace quenby::update
