/*
 * Tests the state file store and the in-memory State it holds: opening a missing, partial, damaged
 * or unreadable file, the exact bytes written, failed writes that leave memory and disk as they
 * were, and how session, provider and removal changes rewrite registrations. Each test works in
 * its own TempDir, which is removed with its contents afterwards. slurp and spit read and write
 * files byte for byte, reg builds a registration, and open_ok opens a store and records any
 * failure. LogCapture holds what the persist target logged, so that a test can require an exact
 * line or none at all.
 */
#include "store/state.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace quelmar {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Reads the whole file in binary mode, so the comparisons below see the exact bytes written; a
// file that cannot be opened yields an empty string.
std::string slurp(const persist::Path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binary mode and truncation make the file hold exactly `text`, with no newline translation and
// nothing left over from an earlier write.
void spit(const persist::Path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Endpoint is set only together with a channel, so reg(token) with no channel matches a
// registration after a reset has cleared its channel and endpoint.
Registration reg(std::string token, std::optional<std::string> channel = std::nullopt) {
    Registration r;
    r.token = std::move(token);
    r.service = "org.example.App";
    r.description = "An app";
    r.vapid = std::string(87, 'A');
    r.channel_id = channel;
    if (channel) r.endpoint = "https://push.example/wpush/" + *channel;
    r.version = UpVersion::V2;
    return r;
}

// Uses EXPECT rather than ASSERT so the error text is reported even though a helper returning a
// value cannot stop the test.
Store open_ok(const persist::Path& p) {
    auto s = Store::open(p);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return std::move(s).value();
}

TEST(StorePath, IsStateJsonInTheDataDirectory) {
    // The path is built from XDG_DATA_HOME as "<dir>/quelmar/state.json"; ScopedEnv restores the
    // old value when the test ends.
    ScopedEnv xdg("XDG_DATA_HOME", "/x");
    EXPECT_EQ(Store::default_path()->string(), "/x/quelmar/state.json");
}

TEST(Store, FirstStartIsEmptyAndWritesNothingUntilTheFirstChange) {
    TempDir tmp;
    auto path = tmp.path() / "quelmar" / "state.json";
    LogCapture logs(log::PERSIST);
    Store store = open_ok(path);
    EXPECT_EQ(store.state(), State{});
    EXPECT_TRUE(store.state().provider.is_autopush());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(logs.lines().empty());

    // Even a change that finds nothing to change creates the file.
    auto removed = store.remove_registration("nobody");
    // The outer result is the write's success; the inner optional is empty because no registration
    // had the token "nobody".
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->has_value());
    // The expected text has two-space indents and no trailing newline, and it has no "uaid" key
    // because none was set.
    EXPECT_EQ(
        slurp(path),
        "{\n  \"registrations\": [],\n  \"settings\": {\n    \"record_payloads\": false\n  },\n"
        "  \"provider\": {\n    \"kind\": \"autopush\"\n  }\n}");
}

TEST(Store, WritesKeysInOrderAndReadsBackByteForByte) {
    TempDir tmp;
    auto path = tmp.path() / "state.json";
    {
        Store store = open_ok(path);
        ASSERT_TRUE(store.store_registration(reg("tok-1", "chan-1")));
        Registration plain;
        plain.token = "tok-2";
        plain.service = "org.example.Other";
        ASSERT_TRUE(store.store_registration(plain));
        ASSERT_TRUE(store.set_session("ua-1", false));
        ASSERT_TRUE(store.set_record_payloads(true));
        ASSERT_TRUE(store.set_provider(
            autopush::Provider::ntfy({"https://ntfy.example", "me", "secret"}), true));
    }
    // Keys come in a fixed order, not alphabetically; tok-2 has no vapid, channel_id or endpoint
    // keys, but "description" is written even when empty and its version defaults to 1.
    const std::string expected =
        "{\n"
        "  \"uaid\": \"ua-1\",\n"
        "  \"registrations\": [\n"
        "    {\n"
        "      \"token\": \"tok-1\",\n"
        "      \"service\": \"org.example.App\",\n"
        "      \"description\": \"An app\",\n"
        "      \"vapid\": \"" +
        std::string(87, 'A') +
        "\",\n"
        "      \"channel_id\": \"chan-1\",\n"
        "      \"endpoint\": \"https://push.example/wpush/chan-1\",\n"
        "      \"version\": 2\n"
        "    },\n"
        "    {\n"
        "      \"token\": \"tok-2\",\n"
        "      \"service\": \"org.example.Other\",\n"
        "      \"description\": \"\",\n"
        "      \"version\": 1\n"
        "    }\n"
        "  ],\n"
        "  \"settings\": {\n"
        "    \"record_payloads\": true\n"
        "  },\n"
        "  \"provider\": {\n"
        "    \"kind\": \"ntfy\",\n"
        "    \"url\": \"https://ntfy.example\",\n"
        "    \"username\": \"me\",\n"
        "    \"password\": \"secret\"\n"
        "  }\n"
        "}";
    EXPECT_EQ(slurp(path), expected);

    // A second Store on the same path reads the file written above, checking the round trip
    // through parsing rather than through memory.
    Store reopened = open_ok(path);
    ASSERT_EQ(reopened.state().registrations.size(), 2U);
    EXPECT_EQ(reopened.state().registrations[0], reg("tok-1", "chan-1"));
    EXPECT_EQ(reopened.state().uaid, "ua-1");
    EXPECT_TRUE(reopened.state().settings.record_payloads);
    EXPECT_EQ(reopened.state().provider.ntfy_config().password, "secret");
    // Rewriting what was read gives the same bytes.
    ASSERT_TRUE(reopened.set_record_payloads(true));
    // Equal bytes mean that reading then writing loses no field and changes no order.
    EXPECT_EQ(slurp(path), expected);
}

TEST(Store, PartialFilesTakeDefaults) {
    TempDir tmp;
    auto path = tmp.path() / "state.json";
    // Covers an unknown key in a registration ("note"), an unknown top-level key ("future"), a
    // null uaid and absent settings and provider; all of these load without error.
    spit(path, R"({"registrations": [{"token": "t", "service": "a.b", "version": 1, "note": 1}],
                   "uaid": null, "future": {}})");
    Store store = open_ok(path);
    ASSERT_EQ(store.state().registrations.size(), 1U);
    EXPECT_EQ(store.state().registrations[0].description, "");
    EXPECT_FALSE(store.state().uaid);
    EXPECT_EQ(store.state().settings, Settings{});
    EXPECT_TRUE(store.state().provider.is_autopush());
}

struct DamagedCase {
    const char* text;
    // Compared as a substring of the log line, in the parentheses after "is corrupt".
    const char* error;  // the reader's message inside the log line
};

// Each damaged case opens successfully with an empty state; the bad file is renamed to
// "<path>.corrupt" and exactly one error line is logged.
TEST(Store, DamagedFileIsQuarantinedAndTheStoreStartsEmpty) {
    const DamagedCase cases[] = {
        {R"({"registrations": [{"token": "t", "version": 1}, {"token": "u", "service": "a.b", "version": 1}]})",
         "missing field `service`"},
        {R"({"registrations": {}})", "invalid type for `registrations`: map, expected a sequence"},
        {R"({"provider": {"kind": "gotify"}})",
         "unknown variant `gotify`, expected `autopush` or `ntfy`"},
        {R"({"settings": {"record_payloads": 1}})",
         "invalid type for `record_payloads`: integer 1, expected a boolean"},
        {R"({"uaid": "a", "uaid": "b"})", "duplicate key `uaid` at line 1 column 20"},
        {R"([])", "invalid type: array, expected struct State"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh directory for each case, so a .corrupt file from one case cannot satisfy the
        // next.
        TempDir tmp;
        auto path = tmp.path() / "state.json";
        spit(path, c.text);
        LogCapture logs(log::PERSIST);
        Store store = open_ok(path);
        EXPECT_EQ(store.state(), State{});
        EXPECT_FALSE(std::filesystem::exists(path));
        // The quarantined file holds the original bytes, so the file was moved rather than
        // rewritten.
        EXPECT_EQ(slurp(tmp.path() / "state.json.corrupt"), c.text);
        ASSERT_EQ(logs.lines().size(), 1U);
        EXPECT_EQ(logs.lines()[0], "error quelmard::persist: " + path.string() + " is corrupt (" +
                                       c.error + "); moving it to " + path.string() +
                                       ".corrupt and starting empty. Registrations will have to be "
                                       "recreated.");
    }
}

// A stored provider passes the same checks as a submitted one, and no registration is lost.
TEST(Store, StoredProviderIsCheckedLikeASubmittedOne) {
    // One registration that holds a channel, an endpoint and a uaid, all tied to the stored
    // server; the cases show when they are kept.
    const std::string regs =
        R"("registrations": [{"token": "t", "service": "a.b", "version": 2, "channel_id": "abc",
                              "endpoint": "http://push.example/x/abc?up=1"}])";
    struct Case {
        std::string provider;
        autopush::Provider loaded;
        bool channels_kept;
        std::string log;  // after "{path}: "
    };
    const Case cases[] = {
        {R"({"kind": "ntfy", "url": "http://push.example/x\r\nX-Injected: 1", "password": "pw"})",
         autopush::Provider::autopush(), false,
         "error quelmard::persist: {}: the stored ntfy server address is not usable (The server "
         "address must not contain spaces or control characters); using the default push "
         "provider, and every app is registered again there"},
        {R"({"kind": "ntfy", "url": "http://127.0.0.256", "username": "me", "password": "pw"})",
         autopush::Provider::ntfy({"http://127.0.0.256", "me", ""}), true,
         "warning quelmard::persist: {}: the stored ntfy login is not used (A login is sent only "
         "over https://, or over http:// to this device (localhost)); give it again over https://"},
        {R"({"kind": "ntfy", "url": "https://push.example/x/ ", "password": "pw"})",
         autopush::Provider::ntfy({"https://push.example/x", "", "pw"}), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        TempDir tmp;
        auto path = tmp.path() / "state.json";
        spit(path, "{" + regs + R"(, "uaid": "u", "provider": )" + c.provider + "}");
        LogCapture logs(log::PERSIST);
        Store store = open_ok(path);
        EXPECT_EQ(store.state().provider, c.loaded);
        ASSERT_EQ(store.state().registrations.size(), 1U);
        const Registration& r = store.state().registrations[0];
        EXPECT_EQ(r.token, "t");
        EXPECT_EQ(r.channel_id.has_value(), c.channels_kept);
        EXPECT_EQ(r.endpoint.has_value(), c.channels_kept);
        EXPECT_EQ(store.state().uaid.has_value(), c.channels_kept);
        std::vector<std::string> expected;
        if (!c.log.empty()) {
            std::string line = c.log;
            line.replace(line.find("{}"), 2, path.string());
            expected.push_back(line);
        }
        EXPECT_EQ(logs.lines(), expected);
        // Nothing is written until the first change.
        EXPECT_FALSE(std::filesystem::exists(tmp.path() / "state.json.corrupt"));
    }
}

TEST(Store, UnreadableFileFailsToOpen) {
    TempDir tmp;
    auto path = tmp.path() / "state.json";
    // A directory in the file's place makes opening itself fail with the system's error text,
    // instead of quarantining it.
    std::filesystem::create_directory(path);
    auto store = Store::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().to_string(),
              "reading " + path.string() + ": Is a directory");
}

TEST(Store, FailedWriteChangesNeitherDiskNorMemory) {
    TempDir tmp;
    auto path = tmp.path() / "state.json";
    Store store = open_ok(path);
    ASSERT_TRUE(store.store_registration(reg("tok-1", "chan-1")));
    const State before = store.state();
    const std::string on_disk = slurp(path);

    // The temporary file's name is taken by a directory, so the write fails for root too.
    std::filesystem::create_directory(tmp.path() / "state.json.tmp");
    // The failure names removing the ".tmp" path, the first step of a write, so every mutator
    // below fails at the same point.
    const std::string cause = "removing " + path.string() + ".tmp: Is a directory";

    auto stored = store.store_registration(reg("tok-2"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().to_string(), cause);
    auto removed = store.remove_registration("tok-1");
    ASSERT_FALSE(removed);
    EXPECT_FALSE(store.set_session("ua", true));
    EXPECT_FALSE(store.set_version("tok-1", UpVersion::V1));
    EXPECT_FALSE(store.set_provider(autopush::Provider::ntfy({"https://n", "", ""}), false));
    EXPECT_FALSE(store.set_record_payloads(true));
    // update hands its callback's return value back only when the write succeeds; here it fails,
    // so 5 is never seen.
    auto custom = store.update([](State& s) {
        s.registrations.clear();
        return 5;
    });
    ASSERT_FALSE(custom);

    // Neither memory nor disk has changed after seven failed writes, including the cleared
    // registrations inside update.
    EXPECT_EQ(store.state(), before);
    EXPECT_EQ(store.state().find("tok-1")->channel_id, "chan-1");
    EXPECT_EQ(slurp(path), on_disk);

    std::filesystem::remove(tmp.path() / "state.json.tmp");
    auto value = store.update([](State& s) {
        s.registrations.clear();
        return 5;
    });
    ASSERT_TRUE(value);
    // Once the blocking directory is gone, the same update writes and gives back 5.
    EXPECT_EQ(*value, 5);
    EXPECT_TRUE(open_ok(path).state().registrations.empty());
}

TEST(Store, NoDirectoryForTheFileMeansNoChange) {
    TempDir tmp;
    auto path = tmp.path() / "quelmar" / "state.json";
    Store store = open_ok(path);
    // A regular file where the data directory should be.
    spit(tmp.path() / "quelmar", "x");
    auto r = store.store_registration(reg("t"));
    ASSERT_FALSE(r);
    // Creating the parent directory fails because a regular file holds its name, and the
    // registration never reaches memory.
    EXPECT_EQ(r.error().to_string(),
              "creating " + (tmp.path() / "quelmar").string() + ": File exists");
    EXPECT_TRUE(store.state().registrations.empty());
}

TEST(State, UpsertRemoveAndLookups) {
    State s;
    s.upsert(reg("a", "ca"));
    s.upsert(reg("b"));
    s.upsert(reg("c", "cc"));
    Registration changed = reg("a", "new");
    changed.description = "changed";
    // Upserting an existing token replaces it at its index; new tokens are appended.
    s.upsert(changed);
    ASSERT_EQ(s.registrations.size(), 3U);
    EXPECT_EQ(s.registrations[0].description, "changed");  // kept its place
    EXPECT_EQ(s.registrations[2].token, "c");

    EXPECT_EQ(s.find_by_channel("cc")->token, "c");
    // "ca" no longer matches, because the upsert replaced token "a"'s channel with "new".
    EXPECT_EQ(s.find_by_channel("ca"), nullptr);
    EXPECT_EQ(s.find_by_channel(""), nullptr);  // "b" has no channel and never matches
    EXPECT_EQ(s.find("A"), nullptr);            // tokens compare byte for byte

    auto removed = s.remove("b");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->token, "b");
    EXPECT_EQ(s.registrations[1].token, "c");
    // Removing a token that is not there gives an empty result, not an error.
    EXPECT_FALSE(s.remove("b"));
}

TEST(Store, SessionAndProviderChanges) {
    TempDir tmp;
    Store store = open_ok(tmp.path() / "state.json");
    ASSERT_TRUE(store.store_registration(reg("a", "ca")));
    ASSERT_TRUE(store.store_registration(reg("b", "cb")));
    ASSERT_TRUE(store.set_session("ua-1", false));
    EXPECT_EQ(store.state().find("a")->channel_id, "ca");

    // No new id: the stored one stays; reset clears only channel and endpoint.
    ASSERT_TRUE(store.set_session(std::nullopt, true));
    EXPECT_EQ(store.state().uaid, "ua-1");
    for (const auto& r : store.state().registrations) {
        // After a reset each registration equals reg(token): only channel_id and endpoint were
        // cleared, the other fields are kept.
        Registration expected = reg(r.token);
        EXPECT_EQ(r, expected);
    }

    ASSERT_TRUE(store.set_version("a", UpVersion::V1));
    EXPECT_EQ(store.state().find("a")->version, UpVersion::V1);
    // An unknown token is no error; the write still succeeds.
    ASSERT_TRUE(store.set_version("zzz", UpVersion::V1));

    // In this sequence, switching to autopush with true keeps the uaid, while switching to ntfy
    // with false clears it.
    ASSERT_TRUE(store.set_provider(autopush::Provider::autopush(), true));
    EXPECT_EQ(store.state().uaid, "ua-1");
    ASSERT_TRUE(store.set_provider(autopush::Provider::ntfy({"https://n", "", ""}), false));
    EXPECT_FALSE(store.state().uaid);
    EXPECT_TRUE(store.state().provider.is_ntfy());
}

// The user's removal: one write moves the registration to the removals (only one with a channel
// is kept there); the file carries "removals" only while there are any, so files without one
// still load and files without a removal stay as they were; the end of a removal, a new identity
// and another server each take it off.
TEST(Store, RemovalsAreKeptUntilTheServerHasRevokedThem) {
    TempDir tmp;
    const auto path = tmp.path() / "state.json";
    Store store = open_ok(path);
    ASSERT_TRUE(store.store_registration(reg("a", "ca")));
    ASSERT_TRUE(store.store_registration(reg("b", "cb")));
    ASSERT_TRUE(store.store_registration(reg("no-channel")));
    EXPECT_EQ(slurp(path).find("removals"), std::string::npos);

    auto removed = store.begin_removal("a");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, reg("a", "ca"));
    // A registration with no channel leaves the registrations but is not added to the removals, as
    // the next check shows.
    ASSERT_TRUE(store.begin_removal("no-channel"));
    EXPECT_EQ(store.state().removals, std::vector<Registration>{reg("a", "ca")});
    // The removals reach disk in the same write, since a reopened store sees the same state.
    EXPECT_EQ(open_ok(path).state(), store.state());
    EXPECT_EQ(store.state().registrations, std::vector<Registration>{reg("b", "cb")});

    // Another channel of the same token is not this removal; the right one ends it.
    ASSERT_TRUE(store.end_removal("a", std::string("other")));
    EXPECT_EQ(store.state().removals.size(), 1u);
    ASSERT_TRUE(store.end_removal("a", std::string("ca")));
    EXPECT_TRUE(open_ok(path).state().removals.empty());
    EXPECT_EQ(slurp(path).find("removals"), std::string::npos);

    ASSERT_TRUE(store.begin_removal("b"));
    ASSERT_TRUE(store.set_session("ua-2", true));
    EXPECT_TRUE(open_ok(path).state().removals.empty());
    ASSERT_TRUE(store.store_registration(reg("c", "cc")));
    ASSERT_TRUE(store.begin_removal("c"));
    ASSERT_TRUE(store.set_provider(autopush::Provider::ntfy({"https://n", "", ""}), false));
    EXPECT_TRUE(open_ok(path).state().removals.empty());

    // Removals of the wrong type make the file damaged, like any other key.
    spit(path, R"({"registrations": [], "removals": {}})");
    EXPECT_EQ(open_ok(path).state(), State{});
    // A bad "removals" value is quarantined like any other key, leaving the store empty.
    EXPECT_TRUE(std::filesystem::exists(path.string() + ".corrupt"));
}

}  // namespace
}  // namespace quelmar
