// The updater's decisions on fetched bytes: the manifest, the platform entry, the download's
// status and signature, and the private installer file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "update/semver.h"
#include "update/updater.h"
#include "update_fixture.h"

namespace quenby::update {
namespace {
namespace fs = std::filesystem;

std::string manifest(const std::string& version, const std::string& platforms,
                     const std::string& notes = R"("Fixes")") {
    return R"({"version":")" + version + R"(","notes":)" + notes +
           R"(,"pub_date":"2026-12-01T10:00:00Z","platforms":)" + platforms + "}";
}

std::string platforms_with(const std::string& key, const std::string& url, const std::string& signature = "sig") {
    return R"({")" + key + R"(":{"url":")" + url + R"(","signature":")" + signature + R"("}})";
}

const std::string kLinuxUrl = "https://example.org/releases/download/v0.2.0/quenby_0.2.0_amd64.AppImage";

// The default platform key is pinned first, because every call below without a third argument
// relies on it choosing the linux entry from a table that also holds a windows one.
TEST(Manifest, NewerReleaseForThisPlatform) {
    EXPECT_EQ(kPlatformKey, "linux-x86_64");
    // The linux entry carries an extra field, so fields an entry does not use are accepted rather
    // than refused.
    const std::string both =
        R"({"windows-x86_64":{"url":"https://example.org/Quenby_0.2.0_x64-setup.exe","signature":"w"},)"
        R"("linux-x86_64":{"url":")" + kLinuxUrl + R"(","signature":"l","extra":1}})";
    // The second argument is the running version; 0.2.0 is above 0.1.3, so the result is ok and
    // holds a release built from the matching platform entry.
    const auto release = newer_release(manifest("0.2.0", both), "0.1.3");
    ASSERT_TRUE(release.ok()) << release.error();
    ASSERT_TRUE(release->has_value());
    EXPECT_EQ((*release)->version, "0.2.0");
    EXPECT_EQ((*release)->notes, "Fixes");
    EXPECT_EQ((*release)->url, kLinuxUrl);
    EXPECT_EQ((*release)->signature, "l");
    // info() carries only the version and the notes; the url and the signature stay out of what is
    // written as JSON.
    EXPECT_EQ(store::write_json(to_json((*release)->info()), store::JsonStyle::Compact),
              R"({"version":"0.2.0","notes":"Fixes"})");

    const auto windows = newer_release(manifest("0.2.0", both), "0.1.3", "windows-x86_64");
    ASSERT_TRUE(windows.ok() && windows->has_value());
    EXPECT_EQ((*windows)->signature, "w");

    // Passing the raw JSON null as notes gives empty notes, written back as null and not as an
    // empty string.
    const auto no_notes = newer_release(manifest("0.2.0", both, "null"), "0.1.3");
    ASSERT_TRUE(no_notes.ok() && no_notes->has_value());
    EXPECT_EQ(store::write_json(to_json((*no_notes)->info()), store::JsonStyle::Compact),
              R"({"version":"0.2.0","notes":null})");
}

TEST(Manifest, SameOrOlderVersionIsNoUpdate) {
    const std::string platforms = platforms_with("linux-x86_64", kLinuxUrl);
    // These cases only hold if the default running version is 0.1.3 or above: a pre-release sorts
    // below its release and build metadata is ignored, so none of them counts as newer.
    for (const char* version : {"0.1.3", "0.1.2", "0.1.3-rc.1", "0.1.3+rebuilt", "0.0.9"}) {
        const auto release = newer_release(manifest(version, platforms));
        ASSERT_TRUE(release.ok()) << version << ": " << release.error();
        EXPECT_FALSE(release->has_value()) << version;
    }
    // Not newer: no need for an entry of this platform either.
    const auto elsewhere = newer_release(manifest("0.1.3", platforms_with("windows-x86_64", "https://x/y.exe")));
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_FALSE(elsewhere->has_value());
}

TEST(Manifest, UnusableManifestsAreCheckFailures) {
    const std::string linux_entry = platforms_with("linux-x86_64", kLinuxUrl);
    // Each text must fail with the generic prefix: no JSON at all, a non-object, trailing text, a
    // repeated key, wrong types, an entry without a signature or not an object, deep nesting and a
    // document over kMaxManifestBytes. Only some cases pin the detail after the prefix, which is
    // why the check below uses starts_with.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "the update manifest could not be read"},
        {"<html>Not found</html>", "the update manifest could not be read"},
        {"[]", "the update manifest could not be read"},
        {manifest("0.2.0", linux_entry) + " x", "the update manifest could not be read"},
        {R"({"version":"0.2.0","version":"0.3.0","platforms":{}})", "the update manifest could not be read"},
        {R"({"platforms":)" + linux_entry + "}", "the update manifest could not be read: it names no version"},
        {R"({"version":2,"platforms":)" + linux_entry + "}", "the update manifest could not be read"},
        {manifest("0.2", linux_entry), "the update manifest's version \"0.2\" is not a semantic version"},
        {manifest("0.2.0", linux_entry, "7"), "the update manifest could not be read"},
        {R"({"version":"0.2.0"})", "the update manifest could not be read: it has no platforms table"},
        {manifest("0.2.0", R"({"linux-x86_64":{"url":"https://x/y"}})"), "the update manifest could not be read"},
        {manifest("0.2.0", R"({"linux-x86_64":"https://x/y"})"), "the update manifest could not be read"},
        {manifest("0.2.0", platforms_with("windows-x86_64", "https://x/y.exe")),
         "the update manifest has no release for this platform (linux-x86_64)"},
        {manifest("0.2.0", platforms_with("linux-x86_64", "http://example.org/quenby.AppImage")),
         "the update's download address is not an https address"},
        {manifest("0.2.0", platforms_with("linux-x86_64", "file:///etc/passwd")),
         "the update's download address is not an https address"},
        {std::string(100'000, '[') + std::string(100'000, ']'), "the update manifest could not be read"},
        {R"({"version":"0.2.0","notes":")" + std::string(kMaxManifestBytes, 'n') + R"(","platforms":{}})",
         "the update manifest could not be read"},
    };
    for (const auto& [text, error] : cases) {
        // check_for_update takes the fetch's own Result, so a failed fetch and an unusable body
        // leave through one path with one prefix.
        const auto checked = check_for_update(Result<std::string>(text));
        ASSERT_FALSE(checked.ok()) << text.substr(0, 200);
        EXPECT_TRUE(checked.error().starts_with("Could not check for updates: " + error))
            << text.substr(0, 200) << "\n" << checked.error().substr(0, 300);
    }
    // A fetch that failed keeps the network layer's text.
    const auto offline = check_for_update(Result<std::string>(Error{"Host example.org not found"}));
    // Exact equality here: the network layer's text passes through whole, with no "could not be
    // read" part.
    EXPECT_EQ(offline.error(), "Could not check for updates: Host example.org not found");
}

// What the page shows of the manifest: versions no longer than a real one, and no text that
// steers its direction or hides control characters.
TEST(ManifestTexts, ServerTextsAreShownCleanAndShort) {
    const std::string entry = platforms_with("linux-x86_64", kLinuxUrl);
    // "0.2.0-" is six characters, so this version is exactly kMaxVersionLength long; adding one
    // more letter is refused.
    const std::string longest = "0.2.0-" + std::string(kMaxVersionLength - 6, 'a');
    const auto accepted = newer_release(manifest(longest, entry), "0.1.3");
    ASSERT_TRUE(accepted.ok() && accepted->has_value()) << accepted.error();
    EXPECT_EQ((*accepted)->version, longest);

    // A valid pre-release of 200,000 characters, a key that turns text around, notes with
    // control characters and isolates.
    const std::vector<std::pair<std::string, std::string>> refused{
        {manifest(longest + "a", entry),
         "the update manifest's version \"0.2.0-" + std::string(57, 'a') + "\u2026\" is not a semantic version"},
        {manifest("0.2.0-" + std::string(200'000, 'a'), entry),
         "the update manifest's version \"0.2.0-" + std::string(57, 'a') + "\u2026\" is not a semantic version"},
        {manifest("0.2.0", R"({"\u202Eexe.\u0007\u200Fkey\u2066":"x"})"),
         "the update manifest could not be read: platform \"exe.key\" is not an object"},
        {manifest("0.2.0\u202E", entry), "the update manifest's version \"0.2.0\" is not a semantic version"},
        {manifest("0.2.0\u200B\uFEFF\U000E0041", entry),
         "the update manifest's version \"0.2.0\" is not a semantic version"},
    };
    // The key and versions are cleaned only for the message: "0.2.0" with hidden characters after
    // it is still refused, though it is quoted as a plain "0.2.0".
    for (const auto& [text, error] : refused) {
        const auto checked = check_for_update(Result<std::string>(text));
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), "Could not check for updates: " + error);
    }
    // The reader's own words may quote the server at length: the answer stays short and clean.
    const auto quoting = check_for_update(
        Result<std::string>(R"({"version":"0.2.0","notes":")" + std::string(100'000, 'n') + "\u202E\x01\"}"));
    ASSERT_FALSE(quoting.ok());
    // The bound is in bytes, three per allowed character, because the cleaned text is UTF-8 and
    // the ellipsis alone takes three bytes.
    EXPECT_LE(quoting.error().size(), kMaxErrorChars * 3);
    EXPECT_EQ(quoting.error().find("\u202E"), std::string::npos);
    EXPECT_EQ(quoting.error().find('\x01'), std::string::npos);
    // The escape byte is dropped but the "[31m" after it stays as plain visible text; the override
    // marks around "eman" go without reordering it.
    EXPECT_EQ(install_failed("bad \u202Eeman\u202C\x1b[31m"), "The update could not be installed: bad eman[31m");
    // Zero-width characters, the word joiner, the tags, the line separator and the byte-order mark
    // all vanish; only the visible space between "pal" and "ok" stays.
    EXPECT_EQ(install_failed("pay\u200Bpal\u2060 \U000E0049\U000E0047\u2028ok\uFEFF"),
              "The update could not be installed: paypal ok");

    // Notes keep line breaks: "\r\n" becomes "\n", while embedding marks, the tab, U+0085 and the
    // Arabic letter mark are dropped, giving "Fixes\nline two" before the 20,000 letters.
    const auto notes = newer_release(
        manifest("0.2.0", entry, R"("Fixes\r\n\u202Bline\u202C two\t\u0085\u061C)" + std::string(20'000, 'n') + "\""),
        "0.1.3");
    ASSERT_TRUE(notes.ok() && notes->has_value()) << notes.error();
    const std::string shown = *(*notes)->notes;
    EXPECT_TRUE(shown.starts_with("Fixes\nline twonnn")) << shown.substr(0, 40);
    // Cleaning again with a limit one higher changes nothing, so the notes already fit
    // kMaxNotesChars and hold nothing more to strip; the ellipsis shows they were cut.
    EXPECT_EQ(utf8::shown_text(shown, kMaxNotesChars + 1, true), shown);  // nothing more to leave out
    EXPECT_TRUE(shown.ends_with("n\u2026"));
}

TEST(ManifestTexts, ShownText) {
    // Each case is text, limit in characters, whether line breaks stay, and the expected result.
    // The ellipsis counts toward the limit: "one too many" at 11 keeps ten characters plus the
    // ellipsis, and four two-byte letters at 3 keep two. Removed characters count for nothing, so
    // three overrides before "abc" at 2 still give "a…". An invalid byte becomes U+FFFD, and the
    // visible hair, narrow and no-break spaces stay.
    const std::vector<std::tuple<std::string, std::size_t, bool, std::string>> cases{
        {"plain", 10, false, "plain"},
        {"exactly ten", 11, false, "exactly ten"},
        {"one too many", 11, false, "one too ma\u2026"},
        {"\u00e9\u00e8\u00ea\u00eb", 3, false, "\u00e9\u00e8\u2026"},
        {"a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", 20, false, "abcdef"},
        {"a\u2066b\u2067c\u2068d\u2069e\u200Ef\u200Fg\u061Ch", 20, false, "abcdefgh"},
        {std::string("nul\0tab\tdel\x7f", 13) + "c1\u0080\u009f", 20, false, "nultabdelc1"},
        {"line\r\nbreak\n", 20, false, "linebreak"},
        {"line\r\nbreak\n", 20, true, "line\nbreak\n"},
        {"bad \xff utf-8", 20, false, "bad \uFFFD utf-8"},
        {"\u202E\u202E\u202Eabc", 2, false, "a\u2026"},
        // Invisible characters: zero-width ones, the byte-order mark, the line and paragraph
        // separators (even where line breaks stay) and the tags; visible spaces beside them stay.
        {"zero\u200Bwidth\u200C non\u200Djoiner\u2060!", 30, false, "zerowidth nonjoiner!"},
        {"\uFEFFbom\uFEFF", 20, false, "bom"},
        {"line\u2028sep\u2029para", 20, false, "lineseppara"},
        {"line\u2028sep\nbreak", 20, true, "linesep\nbreak"},
        {"tag\U000E0001\U000E0041\U000E0062\U000E007F end", 20, false, "tag end"},
        {"hair\u200Aspace\u202Fnarrow\u00A0nbsp", 30, false, "hair\u200Aspace\u202Fnarrow\u00A0nbsp"},
        {"\u200B\u200D\U000E0020\u2060\uFEFFabc", 2, false, "a\u2026"},
        {"", 5, false, ""},
    };
    for (const auto& [text, max, lines, shown] : cases) EXPECT_EQ(utf8::shown_text(text, max, lines), shown) << text;
}

// The last path segment, without its query and fragment, becomes the file name only when it
// passes; a dot name, percent escapes, backslashes, a blank, an empty segment or 200 characters
// all fall back to the fixed name.
TEST(InstallerName, OnlyASafeLastSegment) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {kLinuxUrl, "quenby_0.2.0_amd64.AppImage"},
        {"https://example.org/a/Quenby_0.2.0_x64-setup.exe?token=abc#frag", "Quenby_0.2.0_x64-setup.exe"},
        {"https://example.org/a/..", "quenby-update-installer"},
        {"https://example.org/a/.hidden", "quenby-update-installer"},
        {"https://example.org/a/%2e%2e%2fpasswd", "quenby-update-installer"},
        {"https://example.org/a/b\\..\\c", "quenby-update-installer"},
        {"https://example.org/", "quenby-update-installer"},
        {"https://example.org/a/name with blank", "quenby-update-installer"},
        {"https://example.org/" + std::string(200, 'a'), "quenby-update-installer"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(installer_file_name(url), name) << url;
}

// Each test signs with a fresh key and checks against its public text, so signatures made here
// match only this key.
class DownloadTest : public test::UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        key_ = make_key("release");
        public_key_ = key_.public_text();
    }
    // The signature covers exactly `data`, so any other bytes in the file must fail the check.
    Release release_for(const std::string& data) const {
        return Release{"0.2.0", std::nullopt, kLinuxUrl, sign(key_, data, false)};
    }
    // `data` as a download brings it into the installer's private file.
    static PrivateFile downloaded(const std::string& data) {
        Result<PrivateFile> file = PrivateFile::create("quenby_0.2.0_amd64.AppImage");
        EXPECT_TRUE(file.ok()) << file.error();
        // Two appends split the data in halves, so the signature is checked over bytes that
        // reached the file in more than one write.
        EXPECT_TRUE(file->append(data.substr(0, data.size() / 2)).ok());
        EXPECT_TRUE(file->append(data.substr(data.size() / 2)).ok());
        return std::move(*file);
    }
    KeyPair key_;
    std::string public_key_;
};

TEST_F(DownloadTest, AVerifiedInstallerIsWrittenForTheUserAlone) {
    const std::string data = "#!/bin/sh\necho installing\n" + std::string(70'000, 'x');
    // accept_download takes the release, the HTTP status, the filled file and the public key, and
    // on success gives the installer's final path.
    const auto path = accept_download(release_for(data), 200, downloaded(data), public_key_);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path->filename(), "quenby_0.2.0_amd64.AppImage");
    EXPECT_EQ(read(*path), data);

    struct stat file{};
    struct stat folder{};
    ASSERT_EQ(::lstat(path->c_str(), &file), 0);
    ASSERT_EQ(::lstat(path->parent_path().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    // While it fills the file is 0600 (see the unkept-download test); once accepted it is 0700,
    // runnable by the owner alone, inside a folder closed to others.
    EXPECT_EQ(file.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // The download's folder is made directly in the temporary directory, which this fixture places
    // at root/tmp.
    EXPECT_TRUE(std::filesystem::equivalent(path->parent_path().parent_path(), root() / "tmp"));

    // A second download gets a folder of its own.
    const auto again = accept_download(release_for(data), 204, downloaded(data), public_key_);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->parent_path(), path->parent_path());
}

TEST_F(DownloadTest, NothingIsWrittenUnlessStatusAndSignatureHold) {
    const std::string data = "installer bytes";
    const Release release = release_for(data);
    const KeyPair other = make_key("other");

    struct Case {
        int status;
        std::string body;
        Release release;
        std::string error;
    };
    Release wrong_signer = release;
    wrong_signer.signature = sign(other, data, false);
    Release garbage = release;
    garbage.signature = "not a signature";
    // Statuses 199 and 300 are refused, so only the 2xx range passes; a cut body, another signer
    // and an unreadable signature each get their own reason, which may be followed by more detail.
    const std::vector<Case> cases{
        {404, data, release, "The update could not be installed: Download request failed with status: 404"},
        {500, data, release, "The update could not be installed: Download request failed with status: 500"},
        {199, data, release, "The update could not be installed: Download request failed with status: 199"},
        {300, data, release, "The update could not be installed: Download request failed with status: 300"},
        {200, data.substr(0, 10), release, "The update could not be installed: the signature does not match the file"},
        {200, data, wrong_signer, "The update could not be installed: the signature was made with another key"},
        {200, data, garbage, "The update could not be installed: the signature is not a minisign signature"},
    };
    for (const Case& c : cases) {
        const auto path = accept_download(c.release, c.status, downloaded(c.body), public_key_);
        ASSERT_FALSE(path.ok()) << c.error;
        EXPECT_TRUE(path.error().starts_with(c.error)) << path.error();
    }
    // The configured key is not the test's: the real key refuses the test's signature.
    EXPECT_FALSE(accept_download(release, 200, downloaded(data)).ok());
    // Every refused download, and each file made by downloaded(), left nothing behind in the
    // temporary directory.
    EXPECT_TRUE(temp_entries().empty());

    EXPECT_EQ(install_failed("Connection refused"), "The update could not be installed: Connection refused");
}

TEST_F(DownloadTest, WriteFailsWithTheSystemsText) {
    // Names that would climb out of the private folder are refused.
    EXPECT_FALSE(PrivateFile::create("../escape").ok());
    EXPECT_FALSE(PrivateFile::create("..").ok());
    ::setenv("TMPDIR", (root() / "missing-folder").c_str(), 1);
    const auto file = PrivateFile::create("installer");
    ASSERT_FALSE(file.ok());
    EXPECT_FALSE(file.error().empty());
}

// The file is the user's alone while it fills, and gone with its folder unless kept.
TEST_F(DownloadTest, AnUnkeptDownloadLeavesNothing) {
    {
        Result<PrivateFile> file = PrivateFile::create("installer");
        ASSERT_TRUE(file.ok()) << file.error();
        ASSERT_TRUE(file->append("bytes").ok());
        struct stat status{};
        ASSERT_EQ(::lstat(file->path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(file->size(), 5u);
        // The two entries are the private folder and the file inside it.
        EXPECT_EQ(temp_entries().size(), 2u);
        // Handed on, then dropped.
        PrivateFile moved = std::move(*file);
        EXPECT_EQ(read(moved.path()), "bytes");
    }
    EXPECT_TRUE(temp_entries().empty());
}

// A process of the test's, ended (and waited for) when this goes.
struct Child {
    // -1 marks a child that never started or has already been ended, so end() can run more than
    // once.
    pid_t pid = -1;
    // Runs `program` with `args`; with `open_file`, the file is its descriptor 3 as well.
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& open_file = {}) {
        pid = ::fork();
        if (pid == 0) {
            // The file is opened in the child and placed on descriptor 3, so the process holds it
            // open without running it; a failed open or dup2 exits with 126.
            if (!open_file.empty()) {
                const int fd = ::open(open_file.c_str(), O_RDONLY);
                if (fd < 0 || ::dup2(fd, 3) < 0) std::_Exit(126);
            }
            // execv does no PATH search, so `program` must be a full path; it is also passed as
            // argv[0].
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            // _Exit is reached only if execv failed, and skips the parent's atexit handlers and
            // destructors in the forked copy.
            std::_Exit(127);
        }
    }
    ~Child() { end(); }
    void end() {
        // SIGKILL cannot be caught, and waitpid reaps the child, so a scan after end() no longer
        // sees it running or holding files.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Waits until the process `pid` runs `program` (its exec is done).
bool runs(pid_t pid, const fs::path& program) {
    // fork returns before the child's exec is done, and until then /proc/<pid>/exe still names the
    // test binary; this polls every 10 ms for up to about five seconds, and the error_code form
    // keeps a missing entry from throwing.
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (fs::equivalent(fs::path("/proc/" + std::to_string(pid) + "/exe"), program, ec)) return true;
        ::usleep(10000);
    }
    return false;
}

// A folder as an earlier update left it: mode 0700, with `files` (path below it, content).
fs::path left_behind(const fs::path& parent, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // The folder and every file are given owner-only permissions, so they look like a folder that
    // belongs to the user alone.
    const fs::path folder = parent / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    for (const auto& [file, content] : files) {
        fs::create_directories((folder / file).parent_path());
        // The temporary stream writes and closes at the end of this statement, before the
        // permissions are set.
        std::ofstream(folder / file, std::ios::binary) << content;
        fs::permissions(folder / file, fs::perms::owner_all);
    }
    return folder;
}

// Installers of earlier updates go, with whatever they extracted, once no process runs them, has
// them open or maps them; only real folders of the user's alone with the installers' name form
// are looked at, nothing is followed through a link, and this process's own downloads stay.
TEST_F(DownloadTest, InstallersOfEarlierUpdatesGoOnceNothingRunsFromThem) {
    // Both parents are scanned; the cache chain is made owner-only like the folders inside it.
    const fs::path tmp = root() / "tmp";
    const fs::path cache = root() / "cache" / "quenby";
    fs::create_directories(cache);
    fs::permissions(root() / "cache", fs::perms::owner_all);
    fs::permissions(cache, fs::perms::owner_all);
    const std::vector<fs::path> parents{tmp, cache};

    const fs::path idle = left_behind(tmp, "quenby-update-Old001", {{"quenby_0.2.0_amd64.AppImage", "installer"}});
    const fs::path extracted = left_behind(cache, "quenby-update-Old002", {{"setup", "installer"}, {"payload/lib/libx.so", "x"}});
    const fs::path running = left_behind(cache, "quenby-update-Run001", {});
    // A copy of /bin/sleep lives in this folder, so a process started from it has its executable
    // there.
    fs::copy_file("/bin/sleep", running / "installer");
    fs::permissions(running / "installer", fs::perms::owner_all);
    const fs::path open = left_behind(tmp, "quenby-update-Opn001", {{"installer", "installer"}});
    // Not an earlier update's folder, or not one of the user's alone: left as they are.
    const fs::path target = left_behind(root(), "elsewhere", {{"keep", "kept"}});
    // A link with the right name form leads to another folder: it must not be followed, and the
    // link itself stays.
    fs::create_directory_symlink(target, tmp / "quenby-update-Lnk001");
    const fs::path shared = left_behind(tmp, "quenby-update-Shr001", {{"installer", "x"}});
    // Group bits make this folder not the user's alone, so it is left untouched.
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const fs::path long_name = left_behind(tmp, "quenby-update-Old0001", {{"installer", "x"}});
    const fs::path other_name = left_behind(tmp, "quenby-upgrade-Old001", {{"installer", "x"}});
    std::optional<fs::path> foreign;
    // Giving a folder another owner needs root, so this case runs only then.
    if (::geteuid() == 0) {
        foreign = left_behind(tmp, "quenby-update-Frn001", {{"installer", "x"}});
        ASSERT_EQ(::chown(foreign->c_str(), 65534, 65534), 0);
    }
    // This process's own download, under way.
    Result<PrivateFile> download = PrivateFile::create("installer");
    ASSERT_TRUE(download.ok()) << download.error();
    ASSERT_TRUE(download->append("part").ok());
    const fs::path own = download->path().parent_path();

    // Both children must have finished exec before the scan, or the running one would not yet be
    // seen as using its folder.
    Child installer((running / "installer").string(), {"60"});
    ASSERT_TRUE(runs(installer.pid, running / "installer"));
    Child reader("/bin/sleep", {"60"}, (open / "installer").string());
    ASSERT_TRUE(runs(reader.pid, "/bin/sleep"));

    // The removed folders come back in no fixed order, so both lists are sorted before comparing.
    std::vector<fs::path> removed = remove_earlier_installers(parents);
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected{idle, extracted};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_FALSE(fs::exists(idle));
    EXPECT_FALSE(fs::exists(extracted));
    for (const fs::path& kept : {running / "installer", open / "installer", target / "keep", shared / "installer",
                                 long_name / "installer", other_name / "installer", download->path()}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(tmp / "quenby-update-Lnk001"));
    if (foreign) {
        EXPECT_TRUE(fs::exists(*foreign / "installer"));
    }

    // Once the installer has ended and the file is closed, they go too; the download stays.
    installer.end();
    reader.end();
    removed = remove_earlier_installers(parents);
    std::sort(removed.begin(), removed.end());
    expected = {running, open};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(fs::exists(download->path()));
    EXPECT_EQ(read(download->path()), "part");
}

// At the application's end a download still under way goes, file and folder, even while its
// task still holds it; an installer kept to be started stays.
TEST_F(DownloadTest, AtTheEndAPartialDownloadGoesAndAKeptInstallerStays) {
    const std::string data = "#!/bin/sh\necho installing\n";
    // The installer from accept_download is kept to be started, while the PrivateFile below is
    // still filling.
    const auto kept = accept_download(release_for(data), 200, downloaded(data), public_key_);
    ASSERT_TRUE(kept.ok()) << kept.error();
    Result<PrivateFile> download = PrivateFile::create("installer");
    ASSERT_TRUE(download.ok()) << download.error();
    ASSERT_TRUE(download->append("part").ok());
    const fs::path partial = download->path();

    // The partial file and its folder go even though the Result still holds them open.
    remove_partial_downloads();
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(partial.parent_path()));
    EXPECT_EQ(read(*kept), data);
    // The task ends later: its file is gone already, and nothing else goes with it.
    *download = PrivateFile::create("other").value();
    EXPECT_EQ(read(*kept), data);
}

// User-facing texts and the download's Accept value are pinned word for word.
TEST(UpdateTexts, TheFixedTexts) {
    EXPECT_EQ(kAlreadyUpToDate, "Quenby is already up to date");
    EXPECT_EQ(download_status_error(404), "Download request failed with status: 404");
    EXPECT_EQ(kDownloadAccept, "application/octet-stream");
    EXPECT_EQ(kRingtoneDialogTitle, "Choose a ringtone");
    EXPECT_EQ(kRingtoneFilterName, "WAV audio");
    EXPECT_EQ(kRingtoneFilterExtension, "wav");
}

}  // namespace
}  // namespace quenby::update
