// The chat history and the call log.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "store/data_files.h"
#include "store/history.h"
#include "store/text.h"
#include "store_fixture.h"

namespace store = quenby::store;
using quenby::test::StoreTest;
using store::CallDirection;
using store::CallRecord;
using store::ChatMessage;
using store::Json;

namespace {

// No members are added; each test relies on the StoreTest helpers plant, contents, set_aside,
// names and block_data_folder.
class History : public StoreTest {};

// Builds `count` messages for one peer: even i are outgoing, texts run "m0", "m1", … and times
// 1000, 1001, …, so each entry is distinct. For example, i = 3 gives {peer, false, "m3", 1003}.
std::vector<ChatMessage> numbered_messages(std::size_t count, const std::string& peer = "bob") {
    std::vector<ChatMessage> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back({peer, i % 2 == 0, "m" + std::to_string(i), 1000 + i});
    return list;
}

// Builds `count` call records with remote "r<i>". Odd i are outgoing, startedAt and durationSecs
// are both i, and every third one (i = 0, 3, 6, …) is answered.
std::vector<CallRecord> numbered_calls(std::size_t count) {
    std::vector<CallRecord> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back({"r" + std::to_string(i), i % 2 ? CallDirection::Out : CallDirection::In, i, i % 3 == 0, i});
    }
    return list;
}

TEST_F(History, MessagesAreSavedInTheExactTextOldestFirst) {
    // With no file yet, the load fails rather than giving an empty list.
    EXPECT_FALSE(store::load_messages().ok());
    // The text holds a quote, a newline and an emoji. The expected file below shows the quote and
    // newline escaped and the emoji kept as raw UTF-8.
    ASSERT_TRUE(store::append_message({"bob", false, "Hi \"there\"\n😀", 1714557600123}).ok());
    // The clock went back: the later message still goes last.
    ASSERT_TRUE(store::append_message({"Bob", true, "", 5}).ok());
    // The indented style uses two spaces per level, keys in the order peer, outgoing, text, at,
    // and no newline after the closing bracket.
    EXPECT_EQ(contents("messages.json"),
              "[\n"
              "  {\n"
              "    \"peer\": \"bob\",\n"
              "    \"outgoing\": false,\n"
              "    \"text\": \"Hi \\\"there\\\"\\n😀\",\n"
              "    \"at\": 1714557600123\n"
              "  },\n"
              "  {\n"
              "    \"peer\": \"Bob\",\n"
              "    \"outgoing\": true,\n"
              "    \"text\": \"\",\n"
              "    \"at\": 5\n"
              "  }\n"
              "]");
    const auto loaded = store::load_messages();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->back(), (ChatMessage{"Bob", true, "", 5}));
    // In compact style the same message comes out with no white space, so load, to_json and
    // write_json reproduce the stored values.
    EXPECT_EQ(store::write_json(store::to_json(loaded->front()), store::JsonStyle::Compact),
              R"({"peer":"bob","outgoing":false,"text":"Hi \"there\"\n😀","at":1714557600123})");
}

TEST_F(History, CallsAreSavedInTheExactTextNewestFirst) {
    ASSERT_TRUE(store::append_call_record({"alice", CallDirection::In, 1000, false, 0}).ok());
    // startedAt is 2^64−1, the largest 64-bit value, so the file must hold and read back the exact
    // integer.
    ASSERT_TRUE(store::append_call_record({"bob", CallDirection::Out, 18446744073709551615u, true, 61}).ok());
    // The call log is newest first: bob, appended second, comes first.
    EXPECT_EQ(contents("call-log.json"),
              "[\n"
              "  {\n"
              "    \"remote\": \"bob\",\n"
              "    \"direction\": \"out\",\n"
              "    \"startedAt\": 18446744073709551615,\n"
              "    \"answered\": true,\n"
              "    \"durationSecs\": 61\n"
              "  },\n"
              "  {\n"
              "    \"remote\": \"alice\",\n"
              "    \"direction\": \"in\",\n"
              "    \"startedAt\": 1000,\n"
              "    \"answered\": false,\n"
              "    \"durationSecs\": 0\n"
              "  }\n"
              "]");
    const auto loaded = store::load_call_log();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->size(), 2u);
    EXPECT_EQ(loaded->front().startedAt, 18446744073709551615u);
    EXPECT_EQ(store::write_json(store::to_json(loaded->back()), store::JsonStyle::Compact),
              R"({"remote":"alice","direction":"in","startedAt":1000,"answered":false,"durationSecs":0})");
}

// 2000 messages is the cap. One more append drops the oldest ("m0") and puts the new message last,
// even though its time 1 is earlier than all the others.
TEST_F(History, The2001stMessagePushesOutTheOldest) {
    const auto start = numbered_messages(2000);
    ASSERT_TRUE(store::save_messages(start).ok());
    const ChatMessage newest{"carol", true, "new", 1};
    ASSERT_TRUE(store::append_message(newest).ok());
    const auto loaded = store::load_messages();
    ASSERT_TRUE(loaded.ok());
    std::vector<ChatMessage> expected(start.begin() + 1, start.end());
    expected.push_back(newest);
    EXPECT_EQ(*loaded, expected);
}

// 500 records is the call-log cap. The new record goes to the front and the last planted one,
// "r499", falls off.
TEST_F(History, The501stCallRecordPushesOutTheOldest) {
    const auto start = numbered_calls(500);
    plant("call-log.json", store::write_json(store::to_json(start), store::JsonStyle::Indented));
    // Planting the writer's own indented text and loading it back gives the same records, so
    // writer and loader agree.
    ASSERT_EQ(*store::load_call_log(), start);
    const CallRecord newest{"new", CallDirection::Out, 7, true, 3};
    ASSERT_TRUE(store::append_call_record(newest).ok());
    std::vector<CallRecord> expected{newest};
    expected.insert(expected.end(), start.begin(), start.end() - 1);
    EXPECT_EQ(*store::load_call_log(), expected);
}

TEST_F(History, ClearingAPeerComparesExactlyAndAlwaysWrites) {
    // Clearing with no file still writes an empty list rather than leaving the file absent.
    ASSERT_TRUE(store::clear_messages("nobody").ok());
    EXPECT_EQ(contents("messages.json"), "[]");

    const std::vector<ChatMessage> list{{"Bob", false, "1", 1}, {"bob", true, "2", 2}, {"bob ", false, "3", 3},
                                        {"alice", false, "4", 4}, {"bob", false, "5", 5}};
    ASSERT_TRUE(store::save_messages(list).ok());
    // Only exact matches go: "Bob" and "bob " differ by case and a space and stay, leaving indexes
    // 0, 2 and 3.
    ASSERT_TRUE(store::clear_messages("bob").ok());
    EXPECT_EQ(*store::load_messages(), (std::vector<ChatMessage>{list[0], list[2], list[3]}));
}

// Unlike clearing a peer, clearing the call log deletes the file. That succeeds when there is no
// file, and a later load fails as for a missing file.
TEST_F(History, ClearingTheCallLogDeletesItAndAMissingOneIsNoError) {
    EXPECT_TRUE(store::clear_call_log().ok());
    ASSERT_TRUE(store::append_call_record({"a", CallDirection::In, 1, false, 0}).ok());
    ASSERT_TRUE(store::clear_call_log().ok());
    // contents gives nothing when the file does not exist.
    EXPECT_FALSE(contents("call-log.json"));
    EXPECT_FALSE(store::load_call_log().ok());
}

// The unknown members "id" and "meta" are skipped on load. The next append rewrites the file from
// the loaded records, so those members vanish and the keys come out in standard order.
TEST_F(History, UnknownKeysReadNormallyAndAreDroppedByTheNextChange) {
    plant("messages.json", R"([{"id":7,"at":1,"text":"t","outgoing":false,"peer":"p","meta":{"x":null}}])");
    const auto loaded = store::load_messages();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, (std::vector<ChatMessage>{{"p", false, "t", 1}}));
    ASSERT_TRUE(store::append_message({"q", true, "u", 2}).ok());
    EXPECT_EQ(store::write_json(store::parse_json_text(*contents("messages.json")).value(), store::JsonStyle::Compact),
              R"([{"peer":"p","outgoing":false,"text":"t","at":1},{"peer":"q","outgoing":true,"text":"u","at":2}])");
}

TEST_F(History, AnUnreadableFileIsSetAsideByTheNextChangeNotByALoad) {
    // 1.5 is not a whole number for "at", and "[" is not complete JSON: both loads fail, and a
    // load sets nothing aside.
    const std::string broken = R"([{"peer":"p","outgoing":false,"text":"t","at":1.5}])";
    plant("messages.json", broken);
    plant("call-log.json", "[");
    EXPECT_FALSE(store::load_messages().ok());
    EXPECT_FALSE(store::load_call_log().ok());
    EXPECT_TRUE(set_aside("messages.json").empty());

    // The append starts from an empty list, and the broken file is kept byte for byte under a
    // set-aside name.
    ASSERT_TRUE(store::append_message({"q", true, "u", 2}).ok());
    EXPECT_EQ(*store::load_messages(), (std::vector<ChatMessage>{{"q", true, "u", 2}}));
    auto aside = set_aside("messages.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contents(*aside.begin()), broken);

    ASSERT_TRUE(store::append_call_record({"a", CallDirection::In, 1, false, 0}).ok());
    aside = set_aside("call-log.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contents(*aside.begin()), "[");

    // The same holds for clearing a peer.
    plant("messages.json", "{}");
    // Clearing a peer over the invalid "{}" writes "[]" and sets it aside. Together with the
    // earlier broken file, that makes two set-aside messages files.
    ASSERT_TRUE(store::clear_messages("x").ok());
    EXPECT_EQ(contents("messages.json"), "[]");
    EXPECT_EQ(set_aside("messages.json").size(), 2u);
}

// Eight threads each append 25 messages and 25 call records at once. The totals of 200 each stay
// under both caps, so nothing is pushed out and any missing entry points to racing writes.
TEST_F(History, ConcurrentAppendsLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string peer = "peer" + std::to_string(t);
                EXPECT_TRUE(store::append_message({peer, false, std::to_string(i), 0}).ok());
                EXPECT_TRUE(store::append_call_record({peer, CallDirection::In, static_cast<std::uint64_t>(i), false, 0}).ok());
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto messages = store::load_messages();
    const auto calls = store::load_call_log();
    ASSERT_TRUE(messages.ok() && calls.ok());
    ASSERT_EQ(messages->size(), static_cast<std::size_t>(kThreads * kEach));
    ASSERT_EQ(calls->size(), static_cast<std::size_t>(kThreads * kEach));
    // Each thread's entries are all there, in the order that thread added them.
    std::vector<int> next_message(kThreads, 0), last_call(kThreads, kEach);
    for (const ChatMessage& m : *messages) {
        // Peers are named "peer<t>", so substr(4) yields the thread number.
        const int t = std::stoi(m.peer.substr(4));
        EXPECT_EQ(m.text, std::to_string(next_message[t]++));
    }
    for (const CallRecord& r : *calls) {
        const int t = std::stoi(r.remote.substr(4));
        EXPECT_EQ(r.startedAt, static_cast<std::uint64_t>(--last_call[t]));
    }
    // No temporary or set-aside file is left behind by the concurrent writes.
    EXPECT_EQ(names(), (std::set<std::string>{"messages.json", "call-log.json"}));
}

TEST_F(History, AFailedSaveGivesTheSystemsTextAndKeepsTheFile) {
    ASSERT_TRUE(store::save_messages(numbered_messages(3)).ok());
    const std::string before = *contents("messages.json");

    // Ignoring SIGXFSZ makes a write past the size limit fail with "File too large" instead of
    // ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // The limit equals the current file's size, so the rewrite carrying 1000 extra characters
    // cannot fit, and the old file must survive unchanged.
    small.rlim_cur = before.size();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto appended = store::append_message({"x", true, std::string(1000, 'y'), 9});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_EQ(appended.error(), "File too large");
    EXPECT_EQ(contents("messages.json"), before);

    // Once the data folder is blocked, each change returns only the system's error text, with no
    // prefix. A load still just fails.
    block_data_folder();
    EXPECT_EQ(store::append_message({"x", true, "y", 9}).error(), "Not a directory");
    EXPECT_EQ(store::append_call_record({"x", CallDirection::In, 1, false, 0}).error(), "Not a directory");
    EXPECT_EQ(store::clear_messages("x").error(), "Not a directory");
    EXPECT_EQ(store::clear_call_log().error(), "Not a directory");
    EXPECT_FALSE(store::load_messages().ok());
}

TEST(ChatMessageClock, StampsTheCurrentTimeInWholeMilliseconds) {
    using namespace std::chrono;
    // Milliseconds since the epoch from the system clock; the stamp must fall between the readings
    // taken just before and just after.
    const auto ms = [] { return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()); };
    const std::uint64_t before = ms();
    const ChatMessage message = store::new_chat_message("peer", true, "text");
    const std::uint64_t after = ms();
    EXPECT_GE(message.at, before);
    EXPECT_LE(message.at, after);
    EXPECT_EQ(message.peer, "peer");
    EXPECT_TRUE(message.outgoing);
    EXPECT_EQ(message.text, "text");
}

TEST(FailureSentences, AreWrittenAsOneLine) {
    // Each prefix ends in ": " so report_failure can append the system's text directly, and it
    // writes the result to stderr followed by one newline.
    EXPECT_EQ(store::kMessageSaveFailure, "could not save a message: ");
    EXPECT_EQ(store::kCallLogSaveFailure, "could not save the call log: ");
    ::testing::internal::CaptureStderr();
    quenby::store::report_failure(store::kCallLogSaveFailure, "No space left on device");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "could not save the call log: No space left on device\n");
}

}  // namespace
