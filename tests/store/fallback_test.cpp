// Every data file that breaks a reading rule reads as absent: each loader gives its fallback,
// and nothing is reported or moved by loading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>

#include "store/accounts.h"
#include "store/data_files.h"
#include "store/history.h"
#include "store/settings.h"
#include "store_fixture.h"

namespace store = quenby::store;
using quenby::test::StoreTest;

namespace {

class Fallback : public StoreTest {};

constexpr const char* kLegacy =
    R"({"displayName":"Old","username":"old","domain":"d","transport":"udp"})";
constexpr const char* kAccount =
    R"({"displayName":"A","username":"a","domain":"d","transport":"tcp","mediaEncryption":"optional"})";
constexpr const char* kMessage = R"({"peer":"p","outgoing":true,"text":"t","at":1})";
constexpr const char* kCall = R"({"remote":"r","direction":"in","startedAt":1,"answered":false,"durationSecs":0})";

struct Case {
    const char* file;
    const char* name;
    std::string text;
};

// A file the loaders must take, for each kind, to show the table's breakages are the cause.
const Case kGood[] = {
    {"settings.json", "good", R"({"ice": true})"},
    {"accounts.json", "good", std::string("[") + kAccount + "]"},
    {"contacts.json", "good", R"([{"name":"n","number":"1"}])"},
    {"messages.json", "good", std::string("[") + kMessage + "]"},
    {"call-log.json", "good", std::string("[") + kCall + "]"},
    // In settings only a known key may not repeat; an unknown member is skipped whatever it holds.
    {"settings.json", "unknown key twice", R"({"x": 1, "ice": true, "x": 2})"},
    {"settings.json", "repeated key inside an unknown member", R"({"x": {"a": 1, "a": 2}, "ice": true})"},
    {"settings.json", "repeated key deep in an unknown member", R"({"x": [[{"a": {"b": 1, "b": 1}}]], "ice": true})"},
    {"settings.json", "unknown key twice in a shortcut",
     R"({"ice": true, "shortcuts": [{"label": "a", "x": 1, "number": "1", "x": {"y": 1, "y": 2}, "action": "call"}]})"},
    {"settings.json", "same known key in different shortcuts",
     R"({"ice": true, "shortcuts": [{"label": "a", "number": "1", "action": "call"},
                                     {"label": "b", "number": "2", "action": "dtmf"}]})"},
    {"settings.json", "white space after the value", "{\"ice\": true} \t\r\n"},
};

// A valid text followed by a NUL byte and more.
std::string with_nul(std::string text, std::string_view after) {
    text += '\0';
    text += after;
    return text;
}

const Case kBroken[] = {
    // settings.json
    {"settings.json", "volume null", R"({"micVolume": null})"},
    {"settings.json", "flag as a string", R"({"ice": "true"})"},
    {"settings.json", "action in capitals", R"({"shortcuts":[{"label":"a","number":"1","action":"Call"}]})"},
    {"settings.json", "shortcut without action", R"({"shortcuts":[{"label":"a","number":"1"}]})"},
    {"settings.json", "duplicate key", R"({"ice": true, "ice": true})"},
    {"settings.json", "duplicate key in a shortcut",
     R"({"shortcuts":[{"label":"a","label":"b","number":"1","action":"call"}]})"},
    {"settings.json", "trailing text", R"({"ice": true} x)"},
    {"settings.json", "NUL and text after the value", with_nul(R"({"ice": true})", "x")},
    {"settings.json", "NUL after the value", with_nul(R"({"ice": true})", "")},
    {"settings.json", "NUL between the value and white space", with_nul(R"({"ice": true})", "\n")},
    {"settings.json", "known key twice beside unknown ones", R"({"x": 1, "ice": true, "x": 1, "ice": true})"},
    {"settings.json", "shortcut key twice beside unknown ones",
     R"({"shortcuts":[{"x":1,"number":"1","x":1,"number":"2","label":"a","action":"call"}]})"},
    {"settings.json", "empty file", ""},
    {"settings.json", "not JSON", "ice = true"},
    {"settings.json", "an array", "[]"},
    {"settings.json", "volume too large for a float", R"({"micVolume": 1e39})"},
    // accounts.json (the legacy file is there and must be used instead)
    {"accounts.json", "transport in capitals",
     R"([{"displayName":"A","username":"a","domain":"d","transport":"TLS"}])"},
    {"accounts.json", "without transport", R"([{"displayName":"A","username":"a","domain":"d"}])"},
    {"accounts.json", "name of wrong type", R"([{"displayName":1,"username":"a","domain":"d","transport":"udp"}])"},
    {"accounts.json", "duplicate key",
     R"([{"displayName":"A","username":"a","username":"b","domain":"d","transport":"udp"}])"},
    {"accounts.json", "one bad element", std::string("[") + kAccount + ",{}]"},
    {"accounts.json", "trailing text", std::string("[") + kAccount + "]]"},
    {"accounts.json", "empty file", ""},
    {"accounts.json", "NUL after the value", with_nul(std::string("[") + kAccount + "]", "]")},
    {"accounts.json", "repeated key in an unknown member",
     R"([{"displayName":"A","username":"a","domain":"d","transport":"tcp","x":{"y":1,"y":1}}])"},
    {"accounts.json", "unknown key twice",
     R"([{"displayName":"A","username":"a","domain":"d","transport":"tcp","x":1,"x":1}])"},
    {"accounts.json", "not JSON", "accounts"},
    {"accounts.json", "an object", kAccount},
    // contacts.json
    {"contacts.json", "without number", R"([{"name":"n"}])"},
    {"contacts.json", "number null", R"([{"name":"n","number":null}])"},
    {"contacts.json", "duplicate key", R"([{"name":"n","number":"1","number":"2"}])"},
    {"contacts.json", "trailing text", R"([] [])"},
    {"contacts.json", "empty file", ""},
    {"contacts.json", "NUL after the value", with_nul(R"([{"name":"n","number":"1"}])", "[]")},
    {"contacts.json", "repeated key in an unknown member", R"([{"name":"n","number":"1","x":[{"y":1,"y":1}]}])"},
    {"contacts.json", "not JSON", "[{name}]"},
    // messages.json
    {"messages.json", "at with a fraction", R"([{"peer":"p","outgoing":true,"text":"t","at":1.0}])"},
    {"messages.json", "at with an exponent", R"([{"peer":"p","outgoing":true,"text":"t","at":1e3}])"},
    {"messages.json", "at negative", R"([{"peer":"p","outgoing":true,"text":"t","at":-1}])"},
    {"messages.json", "at beyond 64 bits", R"([{"peer":"p","outgoing":true,"text":"t","at":18446744073709551616}])"},
    {"messages.json", "text null", R"([{"peer":"p","outgoing":true,"text":null,"at":1}])"},
    {"messages.json", "outgoing as a number", R"([{"peer":"p","outgoing":1,"text":"t","at":1}])"},
    {"messages.json", "without peer", R"([{"outgoing":true,"text":"t","at":1}])"},
    {"messages.json", "duplicate key", R"([{"peer":"p","peer":"p","outgoing":true,"text":"t","at":1}])"},
    {"messages.json", "trailing text", std::string("[") + kMessage + "],"},
    {"messages.json", "empty file", ""},
    {"messages.json", "NUL after the value", with_nul(std::string("[") + kMessage + "]", ",")},
    {"messages.json", "unknown key twice", R"([{"peer":"p","outgoing":true,"text":"t","at":1,"x":1,"x":2}])"},
    {"messages.json", "not JSON", "\x89PNG"},
    // call-log.json
    {"call-log.json", "direction in capitals",
     R"([{"remote":"r","direction":"IN","startedAt":1,"answered":false,"durationSecs":0}])"},
    {"call-log.json", "duration negative",
     R"([{"remote":"r","direction":"in","startedAt":1,"answered":false,"durationSecs":-1}])"},
    {"call-log.json", "without answered", R"([{"remote":"r","direction":"in","startedAt":1,"durationSecs":0}])"},
    {"call-log.json", "duplicate key",
     R"([{"remote":"r","direction":"in","direction":"in","startedAt":1,"answered":false,"durationSecs":0}])"},
    {"call-log.json", "trailing text", std::string("[") + kCall + "]\n\n0"},
    {"call-log.json", "empty file", ""},
    {"call-log.json", "NUL after the value", with_nul(std::string("[") + kCall + "]", "0")},
    {"call-log.json", "repeated key in an unknown member",
     R"([{"remote":"r","direction":"in","startedAt":1,"answered":false,"durationSecs":0,"x":{"a":1,"a":1}}])"},
    {"call-log.json", "not JSON", "null"},
};

// True when the loader of `file` took what was planted; false when it fell back.
bool taken(const std::string& file) {
    if (file == "settings.json") {
        const store::Settings loaded = store::load_settings();
        if (loaded == store::Settings{}) return false;
        EXPECT_TRUE(loaded.ice);
        return true;
    }
    if (file == "accounts.json") {
        const auto loaded = store::load_accounts();
        EXPECT_EQ(loaded.size(), 1u);
        if (loaded.size() != 1u) return false;
        if (loaded[0].username == "old") return false;  // the legacy fallback
        EXPECT_EQ(loaded[0].mediaEncryption, store::MediaEncryptionMode::Optional);
        return true;
    }
    if (file == "contacts.json") return !store::load_contacts().empty();
    if (file == "messages.json") return store::load_messages().ok();
    if (file == "call-log.json") return store::load_call_log().ok();
    ADD_FAILURE() << file;
    return false;
}

// True when the loader that reads `file` gives its fallback (no legacy account file planted).
bool falls_back(const std::string& file) {
    if (file == "settings.json") return store::load_settings() == store::Settings{};
    if (file == "accounts.json" || file == "account.json") return store::load_accounts().empty();
    if (file == "contacts.json") return store::load_contacts().empty();
    if (file == "messages.json") return !store::load_messages().ok();
    if (file == "call-log.json") return !store::load_call_log().ok();
    ADD_FAILURE() << file;
    return false;
}

TEST_F(Fallback, AGoodFileOfEachKindIsTaken) {
    plant("account.json", kLegacy);
    for (const Case& c : kGood) {
        plant(c.file, c.text);
        EXPECT_TRUE(taken(c.file)) << c.file << ": " << c.name;
    }
}

TEST_F(Fallback, ASaveOverAGoodFileSetsNothingAside) {
    for (const Case& c : kGood) {
        if (std::string_view(c.file) != "settings.json") continue;
        plant(c.file, c.text);
        ASSERT_TRUE(store::save_settings(store::Settings{}).ok()) << c.name;
        EXPECT_TRUE(set_aside(c.file).empty()) << c.name;
        std::filesystem::remove_all(folder());
    }
}

TEST_F(Fallback, ABrokenFileReadsAsAbsent) {
    plant("account.json", kLegacy);
    for (const Case& c : kBroken) {
        plant(c.file, c.text);
        EXPECT_FALSE(taken(c.file)) << c.file << ": " << c.name;
        EXPECT_EQ(contents(c.file), c.text) << "a load never changes the file";
    }
    EXPECT_EQ(names(), (std::set<std::string>{"account.json", "settings.json", "accounts.json", "contacts.json",
                                              "messages.json", "call-log.json"}));
}

// Runs `change` with the process limit `resource` lowered to `value`, then restores it.
store::Result<void> under_limit(int resource, rlim_t value, const std::function<store::Result<void>()>& change) {
    rlimit old_limit{};
    EXPECT_EQ(::getrlimit(resource, &old_limit), 0);
    rlimit low = old_limit;
    low.rlim_cur = value;
    EXPECT_EQ(::setrlimit(resource, &low), 0);
    store::Result<void> result = change();
    EXPECT_EQ(::setrlimit(resource, &old_limit), 0);
    return result;
}

// The lowest free descriptor: as the limit it leaves no descriptor to open.
rlim_t no_more_descriptors() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return static_cast<rlim_t>(fd);
}

struct Save {
    const char* file;
    const char* name;
    std::function<store::Result<void>()> run;
};

const Save kSaves[] = {
    {"settings.json", "save_settings", [] { return store::save_settings(store::Settings{}); }},
    {"accounts.json", "save_accounts", [] { return store::save_accounts({}); }},
    {"contacts.json", "save_contacts", [] { return store::save_contacts({}); }},
    {"messages.json", "append_message", [] { return store::append_message({"q", true, "u", 2}); }},
    {"messages.json", "clear_messages", [] { return store::clear_messages("p"); }},
    {"messages.json", "save_messages", [] { return store::save_messages({}); }},
    {"call-log.json", "append_call_record",
     [] { return store::append_call_record({"a", store::CallDirection::Out, 1, false, 0}); }},
};

const std::string& good_text(std::string_view file) {
    for (const Case& c : kGood) {
        if (c.file == file) return c.text;
    }
    static const std::string none;
    ADD_FAILURE() << file;
    return none;
}

// A save whose read of the old file fails (here for want of a descriptor) and whose write then
// fails too leaves the file where it was: nothing is set aside, nothing is lost.
TEST_F(Fallback, ASaveThatCannotReadTheOldFileLeavesItInPlace) {
    for (const Save& save : kSaves) {
        plant(save.file, good_text(save.file));
        const auto saved = under_limit(RLIMIT_NOFILE, no_more_descriptors(), save.run);
        ASSERT_FALSE(saved.ok()) << save.name;
        EXPECT_EQ(saved.error(), "Too many open files") << save.name;
        EXPECT_EQ(contents(save.file), good_text(save.file)) << save.name;
        EXPECT_EQ(names(), std::set<std::string>{save.file}) << save.name;
        std::filesystem::remove(file(save.file));
    }
}

// A file that is not valid is set aside only once its replacement is complete: a write that
// fails on the way leaves it under its own name.
TEST_F(Fallback, ASaveThatFailsToWriteLeavesAnInvalidFileInPlace) {
    std::signal(SIGXFSZ, SIG_IGN);
    for (const Save& save : kSaves) {
        plant(save.file, "{");
        const auto saved = under_limit(RLIMIT_FSIZE, 1, save.run);
        ASSERT_FALSE(saved.ok()) << save.name;
        EXPECT_EQ(saved.error(), "File too large") << save.name;
        EXPECT_EQ(contents(save.file), "{") << save.name;
        EXPECT_EQ(names(), std::set<std::string>{save.file}) << save.name;

        // Once the write succeeds, the invalid file is kept beside the new one.
        ASSERT_TRUE(save.run().ok()) << save.name;
        const auto aside = set_aside(save.file);
        ASSERT_EQ(aside.size(), 1u) << save.name;
        EXPECT_EQ(contents(*aside.begin()), "{") << save.name;
        std::filesystem::remove_all(folder());
    }
}

// Runs `work` on another thread; when it has not ended within a few seconds (it blocks on the
// named pipe at `pipe`), the test fails and the pipe is opened for writing until the work ends.
template <class Work>
auto without_blocking(const std::filesystem::path& pipe, Work work) {
    using namespace std::chrono_literals;
    auto future = std::async(std::launch::async, work);
    if (future.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on " << pipe;
        while (future.wait_for(50ms) != std::future_status::ready) {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    return future.get();
}

// A named pipe (or anything else that is not a regular file) in place of a data file reads as
// absent at once, and the next save puts a file in its place.
TEST_F(Fallback, ANamedPipeReadsAsAbsentWithoutBlocking) {
    for (const char* name : {"settings.json", "accounts.json", "account.json", "contacts.json", "messages.json",
                             "call-log.json"}) {
        std::filesystem::create_directories(folder());
        const std::filesystem::path pipe = file(name);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << name;
        EXPECT_TRUE(without_blocking(pipe, [&] { return falls_back(name); })) << name;
        EXPECT_TRUE(std::filesystem::is_fifo(pipe)) << "a load never changes the file";
        std::filesystem::remove(pipe);
    }
}

TEST_F(Fallback, ASaveReplacesANamedPipe) {
    for (const Save& save : kSaves) {
        std::filesystem::create_directories(folder());
        const std::filesystem::path pipe = file(save.file);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << save.name;
        const auto saved = without_blocking(pipe, save.run);
        ASSERT_TRUE(saved.ok()) << save.name << ": " << saved.error();
        EXPECT_TRUE(std::filesystem::is_regular_file(pipe)) << save.name;
        EXPECT_TRUE(set_aside(save.file).empty()) << save.name;
        std::filesystem::remove(pipe);
    }
    // The legacy account file is deleted by a save of the accounts like a regular file.
    ASSERT_EQ(::mkfifo(file("account.json").c_str(), 0600), 0);
    ASSERT_TRUE(without_blocking(file("account.json"), [] { return store::save_accounts({}); }).ok());
    EXPECT_EQ(names(), std::set<std::string>{"accounts.json"});
}

TEST_F(Fallback, AccountsFallBackToNothingWithoutALegacyFile) {
    plant("accounts.json", "[{}]");
    EXPECT_TRUE(store::load_accounts().empty());
    plant("account.json", R"({"displayName":"Old","username":"old","domain":"d","transport":"Udp"})");
    EXPECT_TRUE(store::load_accounts().empty());
}

namespace fs = std::filesystem;

// Every entry below `dir`, by its path relative to it: its kind and, for a file, its bytes, for
// a link, its target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string name = fs::relative(path, dir).string();
        if (fs::is_symlink(fs::symlink_status(path))) {
            entries[name] = "link to " + fs::read_symlink(path).string();
        } else if (fs::is_directory(fs::symlink_status(path))) {
            entries[name] = "folder";
        } else {
            std::ifstream in(path, std::ios::binary);
            entries[name] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return entries;
}

// A data file that is a symbolic link leading to no valid data file: loading falls back, and a
// save moves the link itself aside and puts a regular file in its place, so nothing outside the
// data folder is moved or written. A link to a valid file is written through.
TEST_F(Fallback, ALinkThatLeadsToNoValidFileIsSetAsideAndNothingOutsideChanges) {
    struct Link {
        const char* name;
        const char* target;  // below root()/outside, or "" for the link itself
    };
    const Link kLinks[] = {
        {"to a file that is not JSON", "passwd"},
        {"to a folder", "folder"},
        {"dangling", "missing.json"},
        {"to a link to it (a loop)", ""},
    };
    const fs::path outside = root() / "outside";
    for (const Save& save : kSaves) {
        for (const Link& link : kLinks) {
            fs::create_directories(outside / "folder");
            std::ofstream(outside / "passwd") << "root:x:0:0:root:/root:/bin/bash\n";
            std::ofstream(outside / "folder" / "kept.txt") << "kept";
            fs::create_directories(folder());
            const fs::path entry = file(save.file);
            const fs::path target = *link.target ? outside / link.target : entry;
            fs::create_symlink(target, entry);
            const auto before = snapshot(outside);
            const std::string what = std::string(save.name) + ", link " + link.name;

            EXPECT_TRUE(falls_back(save.file)) << what;
            const auto saved = save.run();
            ASSERT_TRUE(saved.ok()) << what << ": " << saved.error();

            EXPECT_EQ(snapshot(outside), before) << what;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry))) << what;
            const auto aside = set_aside(save.file);
            ASSERT_EQ(aside.size(), 1u) << what;
            const fs::path kept = file(*aside.begin());
            ASSERT_TRUE(fs::is_symlink(fs::symlink_status(kept))) << what;
            EXPECT_EQ(fs::read_symlink(kept), target) << what;
            // The next save finds a regular file and sets nothing more aside.
            ASSERT_TRUE(save.run().ok()) << what;
            EXPECT_EQ(set_aside(save.file).size(), 1u) << what;
            fs::remove_all(folder());
            fs::remove_all(outside);
        }
    }
}

TEST_F(Fallback, ALinkToAValidFileIsWrittenThrough) {
    const fs::path outside = root() / "outside";
    for (const Save& save : kSaves) {
        fs::create_directories(outside);
        fs::create_directories(folder());
        const fs::path target = outside / save.file;
        std::ofstream(target) << good_text(save.file);
        fs::create_symlink(target, file(save.file));
        EXPECT_TRUE(taken(save.file)) << save.name;
        ASSERT_TRUE(save.run().ok()) << save.name;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file(save.file)))) << save.name;
        EXPECT_NE(read(target), good_text(save.file)) << save.name;
        EXPECT_EQ(names(), std::set<std::string>{save.file}) << save.name;
        fs::remove_all(folder());
        fs::remove_all(outside);
    }
}

// A folder in place of a data file reads as absent; a save sets it aside whole, with what it
// holds, and writes the file, and every later save works too.
TEST_F(Fallback, AFolderInPlaceOfADataFileIsSetAsideWhole) {
    for (const Save& save : kSaves) {
        fs::create_directories(file(save.file) / "inner");
        std::ofstream(file(save.file) / "inner" / "kept.txt") << "kept";
        EXPECT_TRUE(falls_back(save.file)) << save.name;
        const auto saved = save.run();
        ASSERT_TRUE(saved.ok()) << save.name << ": " << saved.error();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file(save.file)))) << save.name;
        const auto aside = set_aside(save.file);
        ASSERT_EQ(aside.size(), 1u) << save.name;
        EXPECT_EQ(read(file(*aside.begin()) / "inner" / "kept.txt"), "kept") << save.name;
        ASSERT_TRUE(save.run().ok()) << save.name;
        fs::remove_all(folder());
    }
    // A folder in place of the legacy account file does not fail every save of the accounts.
    fs::create_directories(file("account.json") / "inner");
    ASSERT_TRUE(store::save_accounts({}).ok());
    ASSERT_TRUE(store::save_accounts({}).ok());
    const auto aside = set_aside("account.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_directory(file(*aside.begin()) / "inner"));
}

// Nesting deeper than any record holds is refused as the file is read: such a file reads as
// absent and a save sets it aside. In settings a member that is not read is skipped whatever
// its nesting; in the other files every member counts.
TEST_F(Fallback, NestingDeeperThanAnyRecordReadsAsAbsent) {
    const auto nested = [](std::size_t depth, std::string_view inner = "1") {
        return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
    };
    const std::size_t limit = store::kMaxDataFileDepth;
    // A record at depth 2 (in its list) whose unknown member "x" holds `depth` more levels.
    const auto record_with = [&](std::string_view record, std::size_t depth) {
        std::string text = "[" + std::string(record);
        text.pop_back();
        return text + R"(,"x":)" + nested(depth) + "}]";
    };
    const std::string unterminated(1 << 20, '[');
    const Case kDeep[] = {
        {"settings.json", "unterminated", unterminated},
        {"accounts.json", "unterminated", unterminated},
        {"contacts.json", "unterminated", unterminated},
        {"messages.json", "unterminated", unterminated},
        {"call-log.json", "unterminated", unterminated},
        {"settings.json", "closed", nested(limit + 1)},
        {"accounts.json", "member beyond the limit", record_with(kAccount, limit - 1)},
        {"contacts.json", "member beyond the limit", record_with(R"({"name":"n","number":"1"})", limit - 1)},
        {"messages.json", "member beyond the limit", record_with(kMessage, limit - 1)},
        {"call-log.json", "member beyond the limit", record_with(kCall, limit - 1)},
        {"settings.json", "known member beyond the limit", R"({"ice":true,"codecs":)" + nested(limit) + "}"},
    };
    const Case kTaken[] = {
        {"accounts.json", "member at the limit", record_with(kAccount, limit - 2)},
        {"contacts.json", "member at the limit", record_with(R"({"name":"n","number":"1"})", limit - 2)},
        {"messages.json", "member at the limit", record_with(kMessage, limit - 2)},
        {"call-log.json", "member at the limit", record_with(kCall, limit - 2)},
        {"settings.json", "unknown member far deeper", R"({"x":)" + nested(100'000) + R"(,"ice":true})"},
    };
    plant("account.json", kLegacy);
    for (const Case& c : kTaken) {
        plant(c.file, c.text);
        EXPECT_TRUE(taken(c.file)) << c.file << ": " << c.name;
    }
    for (const Case& c : kDeep) {
        plant(c.file, c.text);
        EXPECT_FALSE(taken(c.file)) << c.file << ": " << c.name;
    }
    fs::remove(file("account.json"));
    for (const Save& save : kSaves) {
        for (const Case& c : kDeep) {
            if (c.file != std::string_view(save.file)) continue;
            plant(c.file, c.text);
            ASSERT_TRUE(save.run().ok()) << save.name << ": " << c.name;
            const auto aside = set_aside(save.file);
            ASSERT_EQ(aside.size(), 1u) << save.name << ": " << c.name;
            EXPECT_EQ(contents(*aside.begin()), c.text) << save.name << ": " << c.name;
            fs::remove_all(folder());
        }
    }
}

// A long genuine call log is read whole, every record in its place.
TEST_F(Fallback, ALargeCallLogLoadsWhole) {
    constexpr std::uint64_t kRecords = 20'000;
    std::string text = "[";
    for (std::uint64_t i = 0; i < kRecords; ++i) {
        if (i > 0) text += ",";
        text += R"({"remote":"sip:)" + std::to_string(i) + R"(@example.org","direction":")" +
                (i % 2 ? "in" : "out") + R"(","startedAt":)" + std::to_string(i) + R"(,"answered":true,"durationSecs":)" +
                std::to_string(i * 3) + "}";
    }
    text += "]";
    plant("call-log.json", text);
    const auto loaded = store::load_call_log();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(loaded->size(), kRecords);
    for (std::uint64_t i = 0; i < kRecords; i += 997) {
        const store::CallRecord& r = (*loaded)[i];
        EXPECT_EQ(r.remote, "sip:" + std::to_string(i) + "@example.org");
        EXPECT_EQ(r.direction, i % 2 ? store::CallDirection::In : store::CallDirection::Out);
        EXPECT_EQ(r.startedAt, i);
        EXPECT_EQ(r.durationSecs, i * 3);
    }
}

}  // namespace
