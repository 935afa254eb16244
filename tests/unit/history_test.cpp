#include "store/history.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "log_capture.hpp"

namespace quelmar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// After 2038, so that any 32-bit narrowing of times shows; an exact hour.
constexpr std::int64_t T0 = 4102444800;
constexpr std::int64_t H0 = T0 / 3600;
constexpr std::int64_t HOUR = 3600;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

MessageRecord record(std::int64_t at, std::string id, std::string channel, std::uint32_t size,
                     bool delivered = false, std::optional<std::string> payload = std::nullopt) {
    MessageRecord r;
    r.received_at = at;
    r.id = std::move(id);
    r.channel_id = std::move(channel);
    r.size = size;
    r.delivered = delivered;
    r.payload = std::move(payload);
    return r;
}

class HistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/history_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "messages";
    }
    void TearDown() override {
        fs::remove_all(root_);
    }

    MessageHistory open(bool record_payloads = true) {
        return MessageHistory::open(dir_, record_payloads, [this] { return now_; });
    }
    fs::path file(std::string_view token) const { return MessageHistory::path_for(dir_, token); }
    fs::path h_path(std::string_view token, std::uint64_t number) const {
        return MessageHistory::payload_path(dir_, token, number);
    }
    void put(std::string_view token, const MessageLog& log) {
        fs::create_directories(dir_);
        write_file(file(token), json::pretty(log.to_json()).value());
    }
    // Makes every later write into the history directory fail, whoever runs the test: the
    // directory becomes a regular file.
    void break_dir() {
        fs::remove_all(dir_);
        write_file(dir_, "not a directory");
    }
    // "level message" lines since the last clear_log().
    std::string logged() const {
        std::string out;
        const std::string target = " " + std::string(log::HISTORY) + ":";
        for (auto line : logs_->lines()) {
            if (auto at = line.find(target); at != std::string::npos) line.erase(at, target.size());
            out += line + "\n";
        }
        return out;
    }
    void clear_log() { logs_.emplace(log::HISTORY); }

    fs::path root_;
    fs::path dir_;
    std::int64_t now_ = T0;
    std::optional<testing::LogCapture> logs_{std::in_place, log::HISTORY};
};

TEST_F(HistoryTest, PathIsLowercaseHexOfTokenBytes) {
    EXPECT_EQ(MessageHistory::path_for(dir_, "ab"), dir_ / "6162.json");
    EXPECT_EQ(MessageHistory::path_for(dir_, "\xC3\xA9/Z"), dir_ / "c3a92f5a.json");
}

TEST_F(HistoryTest, DefaultDirIsUnderDataDir) {
    const char* old = std::getenv("XDG_DATA_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    auto dir = MessageHistory::default_dir();
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, root_ / "quelmar" / "messages");
}

TEST_F(HistoryTest, RecordsAreWrittenInKeyOrderAndReloadIdentically) {
    auto h = open();
    EXPECT_EQ(h.log_count(), 0u);  // the directory does not exist yet
    ASSERT_TRUE(h.record_received("ab", "ch1", "m1", "hi"));
    now_ += 5;
    ASSERT_TRUE(h.record_received("ab", "ch1", "m2", ""));
    ASSERT_EQ(h.mark_delivered("ab", "ch1", "m1").value(), true);

    EXPECT_EQ(read_file(file("ab")),
              R"({
  "total": 2,
  "records": [
    {
      "id": "m1",
      "channel_id": "ch1",
      "received_at": 4102444800,
      "size": 2,
      "delivered": true,
      "payload_file": 0
    },
    {
      "id": "m2",
      "channel_id": "ch1",
      "received_at": 4102444805,
      "size": 0,
      "delivered": false
    }
  ],
  "hourly": [
    {
      "hour": 1139568,
      "count": 2
    }
  ],
  "next_payload_file": 1
})");
    // What the app took is kept apart from the log.
    EXPECT_EQ(read_file(TakenLedger::segment_path(dir_, "ab", 0)),
              taken_key("ch1", "m1") + " " + std::to_string(T0 + 5) + "\n");
    // The payload lies in a file of its own, as the text the log held before.
    EXPECT_EQ(read_file(h.payload_path(dir_, "ab", 0)), payload_line(h.log("ab")->records[0], "aGk"));

    auto again = open();
    ASSERT_NE(again.log("ab"), nullptr);
    EXPECT_EQ(*again.log("ab"), *h.log("ab"));
    EXPECT_EQ(again.counts("ab"), (std::pair<std::size_t, std::uint64_t>{2, 2}));
    EXPECT_EQ(again.last_received("ab"), T0 + 5);
    EXPECT_THAT(again.list("ab"), ElementsAre(MessageSummary{T0 + 5, "m2", "ch1", 0, false, false},
                                              MessageSummary{T0, "m1", "ch1", 2, true, true}));
}

TEST_F(HistoryTest, QueriesWithoutLogAreEmpty) {
    auto h = open();
    EXPECT_EQ(h.counts("x"), (std::pair<std::size_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(h.last_received("x"), std::nullopt);
    EXPECT_TRUE(h.list("x").empty());
    EXPECT_EQ(h.payload("x", "m").kind, Payload::Kind::Missing);
    EXPECT_EQ(h.mark_delivered("x", "c", "m").value(), false);
    EXPECT_EQ(h.activity(), std::vector<std::uint32_t>(24, 0));
}

TEST_F(HistoryTest, KeepsNewestFiftyRecordsButCountsAll) {
    auto h = open();
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(h.record_received("t", "c", std::to_string(i), "x"));
    const MessageLog& log = *h.log("t");
    EXPECT_EQ(log.total, 51u);
    ASSERT_EQ(log.records.size(), 50u);
    EXPECT_EQ(log.records.front().id, "1");
    EXPECT_EQ(log.records.back().id, "50");
}

TEST_F(HistoryTest, WhatAServerSendsCannotGrowALogBeyondItsBound) {
    auto h = open();
    // Ids of 256 KiB ending in two-byte characters, and payloads beyond what Web Push allows.
    std::string huge_id = std::string(124, 'a');
    while (huge_id.size() < 256 * 1024) huge_id += "\u00e9";
    for (int i = 0; i < 60; ++i) {
        const std::string id = huge_id + std::to_string(i);
        const std::string payload(i % 2 == 0 ? PAYLOAD_KEPT_LIMIT : 64 * 1024, 'p');
        ASSERT_TRUE(h.record_received("t", "c", id, payload));
        // The full id still finds its record.
        ASSERT_TRUE(h.mark_delivered("t", "c", id).value());
    }
    const MessageLog& log = *h.log("t");
    ASSERT_EQ(log.records.size(), RECORD_LIMIT);
    for (const auto& r : log.records) {
        // A prefix cut before the character that straddles its limit, not inside it, then a
        // hash of the whole id: 109 + 3 + 16 bytes.
        EXPECT_EQ(r.id.substr(0, 112), std::string(109, 'a') + "\u2026");
        EXPECT_EQ(r.id.size(), ID_LIMIT);
        EXPECT_TRUE(r.delivered);
        EXPECT_EQ(r.has_payload(), r.size == PAYLOAD_KEPT_LIMIT);
    }
    EXPECT_EQ(stored_id("short"), "short");
    // The log without the payloads, and everything with them.
    EXPECT_LT(fs::file_size(file("t")), RECORD_LIMIT * (ID_LIMIT + 320) + 4096);
    std::uintmax_t all = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) all += entry.file_size();
    EXPECT_LT(all, RECORD_LIMIT * (ID_LIMIT + PAYLOAD_KEPT_LIMIT * 4 / 3 + 256) + 4096);
}

TEST_F(HistoryTest, CountersSaturateAndTimeBefore1970IsZero) {
    put("t", MessageLog{std::numeric_limits<std::uint64_t>::max(),
                        {},
                        {{H0, std::numeric_limits<std::uint32_t>::max()}}});
    auto h = open();
    ASSERT_TRUE(h.record_received("t", "c", "m", ""));
    EXPECT_EQ(h.log("t")->total, std::numeric_limits<std::uint64_t>::max());
    EXPECT_THAT(h.log("t")->hourly,
                ElementsAre(HourlyCount{H0, std::numeric_limits<std::uint32_t>::max()}));
    EXPECT_EQ(h.activity()[23], std::numeric_limits<std::uint32_t>::max());

    now_ = -5000;
    ASSERT_TRUE(h.record_received("u", "c", "m", ""));
    EXPECT_EQ(h.log("u")->records.back().received_at, 0);
    EXPECT_THAT(h.log("u")->hourly, ElementsAre(HourlyCount{0, 1}));
}

// Each push counts in its hour; hours 24 or more before it go, later hours stay.
TEST_F(HistoryTest, HourlyBuckets) {
    struct Case {
        std::vector<HourlyCount> before;
        std::int64_t at;
        std::vector<HourlyCount> after;
    };
    const Case cases[] = {
        {{{H0, 1}}, T0 + HOUR - 1, {{H0, 2}}},
        {{{H0, 1}}, T0 + HOUR, {{H0, 1}, {H0 + 1, 1}}},
        {{{H0 - 23, 4}, {H0, 1}}, T0, {{H0 - 23, 4}, {H0, 2}}},
        {{{H0 - 24, 4}, {H0 - 1, 1}}, T0, {{H0 - 1, 1}, {H0, 1}}},
        // Only the last entry is the "current" one; a future hour stays.
        {{{H0, 3}, {H0 + 5, 1}}, T0, {{H0, 3}, {H0 + 5, 1}, {H0, 1}}},
        {{{std::numeric_limits<std::int64_t>::min(), 1}}, T0, {{H0, 1}}},
    };
    for (const auto& c : cases) {
        put("t", MessageLog{1, {record(0, "old", "c", 0)}, c.before});
        now_ = c.at;
        auto h = open();
        ASSERT_TRUE(h.record_received("t", "c", "m", ""));
        EXPECT_EQ(h.log("t")->hourly, c.after) << "push at " << c.at;
    }
}

TEST_F(HistoryTest, PayloadKinds) {
    struct Case {
        bool recording;
        std::string bytes;
        Payload expected;
    };
    const Case cases[] = {
        {true, "hello", {Payload::Kind::Text, "hello"}},
        {true, "h\xC3\xA9", {Payload::Kind::Text, "h\xC3\xA9"}},
        {true, "", {Payload::Kind::Empty, ""}},
        {false, "", {Payload::Kind::Empty, ""}},
        {false, "hello", {Payload::Kind::Missing, ""}},
        {true, std::string("\xFF\x00\xC3", 3), {Payload::Kind::Encrypted, ""}},
    };
    for (const auto& c : cases) {
        auto h = open(c.recording);
        ASSERT_TRUE(h.record_received("t", "c", "m", c.bytes));
        const MessageRecord& r = h.log("t")->records.back();
        EXPECT_EQ(r.size, c.bytes.size());
        EXPECT_EQ(r.has_payload(), c.recording && !c.bytes.empty());
        EXPECT_EQ(h.payload("t", "m"), c.expected) << c.bytes;
        EXPECT_EQ(h.payload("t", "other").kind, Payload::Kind::Missing);
        ASSERT_TRUE(h.clear("t"));
    }
}

TEST_F(HistoryTest, PayloadPrefersNewestRecordHoldingOne) {
    put("t", MessageLog{5,
                        {record(T0, "a", "c", 2, false, "aGk"), record(T0, "a", "c", 3),
                         record(T0, "b", "c", 0, false, "aGk"), record(T0, "d", "c", 1, false, "!"),
                         record(T0, "e", "c", 4, false, "aGk=")},
                        {}});
    auto h = open();
    EXPECT_EQ(h.payload("t", "a"), (Payload{Payload::Kind::Text, "hi"}));
    EXPECT_EQ(h.payload("t", "b").kind, Payload::Kind::Empty);  // size 0 wins over stored text
    EXPECT_EQ(h.payload("t", "d").kind, Payload::Kind::Encrypted);
    EXPECT_EQ(h.payload("t", "e").kind, Payload::Kind::Encrypted);  // padding is not ours
}

TEST_F(HistoryTest, MarkDeliveredMarksExactlyItsOwnPush) {
    auto h = open();
    ASSERT_TRUE(h.record_received("t", "c1", "m1", ""));
    ASSERT_TRUE(h.record_received("t", "c1", "m2", ""));
    ASSERT_TRUE(h.record_received("t", "c1", "m1", ""));
    ASSERT_TRUE(h.record_received("t", "c2", "m3", ""));
    auto delivered = [&] {
        std::vector<bool> out;
        for (const auto& r : h.log("t")->records) out.push_back(r.delivered);
        return out;
    };

    EXPECT_EQ(h.mark_delivered("t", "c1", "m1").value(), true);  // newest with the id
    EXPECT_THAT(delivered(), ElementsAre(false, false, true, false));
    EXPECT_EQ(h.mark_delivered("t", "c1", "m1").value(), true);  // next undelivered with the id
    EXPECT_THAT(delivered(), ElementsAre(true, false, true, false));
    EXPECT_EQ(open().log("t")->records, h.log("t")->records);

    // A report whose push has no record marks no other push of its channel: that one's next copy
    // from the server would be acknowledged although no app took it.
    EXPECT_EQ(h.mark_delivered("t", "c1", "zz").value(), false);
    EXPECT_EQ(h.mark_delivered("t", "c1", "m3").value(), false);  // m3 is on c2
    EXPECT_TRUE(h.stage_delivered("t", "c1", "m2"));
    EXPECT_FALSE(h.stage_delivered("t", "c1", "zz"));
    EXPECT_TRUE(h.flush().empty());
    EXPECT_THAT(delivered(), ElementsAre(true, true, true, false));

    // Nothing left to mark: false, and no write is attempted (it would fail here).
    break_dir();
    EXPECT_EQ(h.mark_delivered("t", "c1", "m1").value(), false);
    // A push without a record is still remembered as taken: that is a write, failing here.
    EXPECT_FALSE(h.mark_delivered("t", "c9", "m3"));
    EXPECT_THAT(delivered(), ElementsAre(true, true, true, false));
}

TEST_F(HistoryTest, APushSentAgainIsRecognisedWhateverTheLengthOfItsId) {
    // An Autopush message id is a Fernet token of about 200 characters; an ntfy id has 12.
    std::string fernet = "gAAAAABl";
    while (fernet.size() < 200) fernet += "Zk9xM2tQ_-";
    const std::string other = fernet.substr(0, 190) + "different!";
    auto h = open();
    ASSERT_TRUE(h.record_received("t", "c", fernet, "x"));
    ASSERT_TRUE(h.record_received("t", "c", "Ab3dEf6hIj9k", "y"));
    EXPECT_EQ(h.taken("t", "c", fernet), std::optional<bool>(false));
    ASSERT_TRUE(h.mark_delivered("t", "c", fernet).value());
    ASSERT_TRUE(h.mark_delivered("t", "c", "Ab3dEf6hIj9k").value());
    // Also from the file, as a restarted daemon reads it.
    const MessageHistory reopened = open();
    for (const MessageHistory* history : {static_cast<const MessageHistory*>(&h), &reopened}) {
        EXPECT_EQ(history->taken("t", "c", fernet), std::optional<bool>(true));
        EXPECT_EQ(history->taken("t", "c", "Ab3dEf6hIj9k"), std::optional<bool>(true));
        EXPECT_EQ(history->taken("t", "other-channel", fernet), std::nullopt);
    }
    // Ids that share what a record keeps of them are still two pushes: the stored form ends in
    // a hash of the whole id.
    EXPECT_EQ(h.taken("t", "c", other), std::nullopt);
    EXPECT_NE(stored_id(fernet), stored_id(other));
    EXPECT_LE(stored_id(fernet).size(), ID_LIMIT);
    ASSERT_TRUE(h.record_received("t", "c", other, "z"));
    EXPECT_EQ(h.taken("t", "c", other), std::optional<bool>(false));
}

TEST_F(HistoryTest, WhatAnAppTookOutlivesItsRecordsAndItsClearedLogForAWeek) {
    auto h = open();
    ASSERT_TRUE(h.record_received("t", "c", "first", "x"));
    ASSERT_TRUE(h.mark_delivered("t", "c", "first").value());
    // A report whose record was pushed out already still remembers the push as taken.
    EXPECT_FALSE(h.mark_delivered("t", "c", "gone").value());
    // More than any count a held-back ntfy position could outrun in a day (the old list kept
    // 512), marked in turns as the engine does.
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "m" + std::to_string(i);
        h.stage_received("t", "c", id, "");
        (void)h.stage_delivered("t", "c", id);
        if (i % 40 == 39) {
            ASSERT_TRUE(h.flush().empty());
        }
    }
    ASSERT_TRUE(h.flush().empty());
    now_ += HOUR;
    // The user clears the history: what the server may send again is still known.
    ASSERT_TRUE(h.clear("t"));
    EXPECT_EQ(h.log("t"), nullptr);
    const MessageHistory reopened = open();
    for (const MessageHistory* history : {static_cast<const MessageHistory*>(&h), &reopened}) {
        EXPECT_EQ(history->log("t"), nullptr);
        for (const char* id : {"first", "gone", "m0", "m1500", "m2999"}) {
            EXPECT_EQ(history->taken("t", "c", id), std::optional<bool>(true)) << id;
        }
        EXPECT_EQ(history->taken("t", "other", "first"), std::nullopt);
        EXPECT_EQ(history->taken("t", "c", "never"), std::nullopt);
        EXPECT_EQ(history->ledger().size("t"), 3002U);
    }
    // Appended in segments, not rewritten: a few files of whole lines.
    EXPECT_TRUE(fs::exists(TakenLedger::segment_path(dir_, "t", 2)));
    EXPECT_FALSE(fs::exists(TakenLedger::segment_path(dir_, "t", 3)));

    // A week later the server has long forgotten them: they go, with their files, at the next
    // write; the newest stays.
    now_ += TakenLedger::KEPT_FOR;
    ASSERT_TRUE(h.record_received("t", "c", "late", ""));
    ASSERT_TRUE(h.mark_delivered("t", "c", "late").value());
    auto later = open();
    EXPECT_EQ(later.taken("t", "c", "first"), std::nullopt);
    EXPECT_EQ(later.taken("t", "c", "late"), std::optional<bool>(true));
    EXPECT_EQ(later.ledger().size("t"), 1U);
    for (std::uint64_t n = 0; n < 3; ++n) {
        EXPECT_FALSE(fs::exists(TakenLedger::segment_path(dir_, "t", n))) << n;
    }

    // The registration ends: what its app took goes with it.
    ASSERT_TRUE(later.forget("t"));
    EXPECT_EQ(later.taken("t", "c", "late"), std::nullopt);
    EXPECT_EQ(open().taken("t", "c", "late"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(HistoryTest, TheLedgerReadsOlderTakenListsAndSkipsWhatACrashCut) {
    // An older log kept what its app took inside.
    MessageLog old;
    old.records = {record(T0, "r", "c", 1, false)};
    old.taken = {taken_key("c", "a"), taken_key("c", "b")};
    auto text = json::pretty(old.to_json()).value();
    // (to_json no longer writes the list: put it in as an older build wrote it.)
    text.insert(text.rfind('}'), ",\n  \"taken\": [\"" + old.taken[0] + "\", \"" +
                                     old.taken[1] + "\"]\n");
    fs::create_directories(dir_);
    write_file(file("t"), text);
    {
        auto h = open();
        EXPECT_EQ(h.taken("t", "c", "a"), std::optional<bool>(true));
        EXPECT_TRUE(h.log("t")->taken.empty());
        // The next write moves them: the ledger first, the log without them.
        ASSERT_TRUE(h.mark_delivered("t", "c", "r").value());
        EXPECT_EQ(read_file(file("t")).find("\"taken\""), std::string::npos);
    }
    // A crash cut the last line short; a later append closes it first.
    const fs::path segment = TakenLedger::segment_path(dir_, "t", 0);
    write_file(segment, read_file(segment) + "abcdefgh");
    auto h = open();
    for (const char* id : {"a", "b", "r"}) {
        EXPECT_EQ(h.taken("t", "c", id), std::optional<bool>(true)) << id;
    }
    EXPECT_EQ(h.ledger().size("t"), 3U);
    ASSERT_TRUE(h.record_received("t", "c", "s", ""));
    ASSERT_TRUE(h.mark_delivered("t", "c", "s").value());
    EXPECT_EQ(open().ledger().size("t"), 4U);
}

TEST_F(HistoryTest, AFailedWriteOfTakenMarksIsMadeGoodByTheNextOne) {
    auto h = open();
    h.defer_writes();
    // Pushes whose records are not kept (the ledger alone knows them).
    (void)h.stage_delivered("t", "c", "a");
    ASSERT_TRUE(h.flush().empty());
    auto first = h.take_jobs();
    ASSERT_EQ(first.size(), 1U);
    // A second mark goes out before the first write is reported: then that write fails.
    (void)h.stage_delivered("t", "c", "b");
    ASSERT_TRUE(h.flush().empty());
    auto second = h.take_jobs();
    ASSERT_EQ(second.size(), 1U);
    EXPECT_TRUE(h.written("t", first[0].ticket, Status(Error("no room"))));
    ASSERT_TRUE(persist::apply(second[0].change));
    EXPECT_FALSE(h.written("t", second[0].ticket, Status{}));
    EXPECT_EQ(open().taken("t", "c", "a"), std::nullopt);  // lost with the failed write
    // The next write carries every mark again.
    h.stage_received("t", "c", "c", "");
    ASSERT_TRUE(h.flush().empty());
    auto third = h.take_jobs();
    ASSERT_EQ(third.size(), 1U);
    ASSERT_TRUE(persist::apply(third[0].change));
    EXPECT_FALSE(h.written("t", third[0].ticket, Status{}));
    auto reopened = open();
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(reopened.taken("t", "c", id), std::optional<bool>(true)) << id;
    }
    EXPECT_EQ(reopened.ledger().size("t"), 2U);
}

TEST_F(HistoryTest, OlderFilesWithoutATakenListStillRecogniseTheirPushes) {
    std::string fernet = "gAAAAABl";
    while (fernet.size() < 200) fernet += "Zk9xM2tQ_-";
    MessageLog old;
    old.records = {record(T0, legacy_stored_id(fernet), "c", 1, true),
                   record(T0, "short", "c", 1, true), record(T0, "open", "c", 1, false)};
    put("t", old);
    auto h = open();
    EXPECT_TRUE(h.log("t")->taken.empty());
    EXPECT_EQ(h.taken("t", "c", fernet), std::optional<bool>(true));
    EXPECT_EQ(h.taken("t", "c", "short"), std::optional<bool>(true));
    EXPECT_EQ(h.taken("t", "c", "open"), std::optional<bool>(false));
    // A damaged taken list is a damaged file.
    write_file(file("u"), R"({"total": 1, "records": [], "taken": [7]})");
    clear_log();
    (void)open();
    EXPECT_TRUE(fs::exists(file("u").string() + ".corrupt"));
}

TEST_F(HistoryTest, HandedOutWritesChangeMemoryOnlyOnceTheyAreDone) {
    auto h = open();
    ASSERT_TRUE(h.record_received("t", "c", "old", "x"));
    const MessageLog before = *h.log("t");
    h.defer_writes();

    // A new push alone waits (nobody waits for it) unless everything is due.
    h.stage_received("t", "c", "m1", "hi");
    EXPECT_TRUE(h.has_waiting());
    EXPECT_TRUE(h.flush(false).empty());
    EXPECT_TRUE(h.take_jobs().empty());
    // The taken mark is written at once, with the push.
    EXPECT_FALSE(h.stage_delivered("t", "c", "m0"));  // no record, but remembered as taken
    EXPECT_TRUE(h.stage_delivered("t", "c", "m1"));
    EXPECT_FALSE(h.has_waiting());
    EXPECT_TRUE(h.flush(false).empty());
    auto jobs = h.take_jobs();
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].change.path, file("t"));
    ASSERT_TRUE(jobs[0].change.bytes);
    // Not written yet: queries see the disk, replays see the newest content.
    EXPECT_EQ(*h.log("t"), before);
    EXPECT_EQ(h.taken("t", "c", "m1"), std::optional<bool>(true));
    EXPECT_EQ(read_file(file("t")), json::pretty(before.to_json()).value());

    // Another change on top of the one in flight; then the first write fails and the second
    // succeeds: memory follows what is on disk.
    EXPECT_TRUE(h.stage_delivered("t", "c", "old"));
    EXPECT_TRUE(h.flush().empty());
    auto second = h.take_jobs();
    ASSERT_EQ(second.size(), 1U);
    auto failed = h.written("t", jobs[0].ticket, Status(Error("disk on fire")));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->received());  // it held the new push
    EXPECT_EQ(*h.log("t"), before);
    ASSERT_TRUE(persist::apply(second[0].change));
    EXPECT_FALSE(h.written("t", second[0].ticket, Status{}));
    EXPECT_EQ(h.log("t")->records.size(), 2U);
    EXPECT_TRUE(h.log("t")->records[1].delivered);
    EXPECT_EQ(h.taken("t", "c", "m0"), std::optional<bool>(true));

    // A removal is handed out too; from then on the log shows as gone (the user who cleared it
    // is not shown it again); what the app took is still known.
    EXPECT_TRUE(h.clear("t"));
    auto removal = h.take_jobs();
    ASSERT_EQ(removal.size(), 1U);
    EXPECT_FALSE(removal[0].change.bytes);
    EXPECT_EQ(h.taken("t", "c", "m1"), std::optional<bool>(true));
    EXPECT_EQ(h.taken("t", "c", "m2"), std::nullopt);
    EXPECT_EQ(h.log("t"), nullptr);
    EXPECT_TRUE(h.list("t").empty());
    EXPECT_FALSE(h.written("t", removal[0].ticket, Status{}));
    EXPECT_EQ(h.log("t"), nullptr);

    // A removal that fails brings the log back, as the disk still holds it.
    h.stage_received("k", "c", "y", "");
    EXPECT_TRUE(h.flush(true).empty());
    auto kept = h.take_jobs();
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_FALSE(h.written("k", kept[0].ticket, Status{}));
    EXPECT_TRUE(h.clear("k"));
    auto refused = h.take_jobs();
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(h.log("k"), nullptr);
    (void)h.written("k", refused[0].ticket, Status(Error("read-only")));
    EXPECT_NE(h.log("k"), nullptr);
    EXPECT_EQ(h.list("k").size(), 1U);

    // The last write failing leaves memory as the disk is.
    h.stage_received("n", "c", "x", "");
    EXPECT_TRUE(h.flush(true).empty());
    auto lost = h.take_jobs();
    ASSERT_EQ(lost.size(), 1U);
    auto failure = h.written("n", lost[0].ticket, Status(Error("no room")));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->received());
    EXPECT_EQ(h.log("n"), nullptr);
    EXPECT_EQ(h.taken("n", "c", "x"), std::nullopt);
}

TEST_F(HistoryTest, ARecordNeverNamesAPayloadWhoseAppendFailed) {
    auto h = open();
    h.defer_writes();
    h.stage_received("t", "c", "m1", "first");
    ASSERT_TRUE(h.flush().empty());
    auto first = h.take_jobs();
    ASSERT_EQ(first.size(), 1U);
    // Another write of the log is made before the first is reported; then the first fails (its
    // append is cut back, nothing of it is on disk) and the second succeeds.
    h.stage_received("t", "c", "m2", "second");
    ASSERT_TRUE(h.flush().empty());
    auto second = h.take_jobs();
    ASSERT_EQ(second.size(), 1U);
    EXPECT_TRUE(h.written("t", first[0].ticket, Status(Error("no room"))));
    ASSERT_TRUE(persist::apply(second[0].change));
    EXPECT_FALSE(h.written("t", second[0].ticket, Status{}));
    // Every record the log on disk names has its payload there.
    auto reopened = open();
    ASSERT_NE(reopened.log("t"), nullptr);
    ASSERT_EQ(reopened.log("t")->records.size(), 2U);
    EXPECT_EQ(reopened.payload("t", "m1"), (Payload{Payload::Kind::Text, "first"}));
    EXPECT_EQ(reopened.payload("t", "m2"), (Payload{Payload::Kind::Text, "second"}));
    // Once a write that carried it is done, the text leaves memory and goes no more.
    for (const auto& r : h.log("t")->records) EXPECT_FALSE(r.payload) << r.id;
    h.stage_received("t", "c", "m3", "");
    ASSERT_TRUE(h.flush().empty());
    auto third = h.take_jobs();
    ASSERT_EQ(third.size(), 1U);
    EXPECT_TRUE(third[0].change.appends.empty());
}

TEST_F(HistoryTest, AReportForAPushOutOfTheLogMarksNothing) {
    auto h = open();
    // 51 pushes wait for an app: the first one's record is pushed out of the log.
    for (int i = 0; i <= 50; ++i) {
        ASSERT_TRUE(h.record_received("t", "c", "m" + std::to_string(i), ""));
    }
    EXPECT_EQ(h.mark_delivered("t", "c", "m0").value(), false);
    for (const auto& r : h.log("t")->records) EXPECT_FALSE(r.delivered) << r.id;
    EXPECT_EQ(h.taken("t", "c", "m50"), std::optional<bool>(false));
}

TEST_F(HistoryTest, FailedWritesLeaveMemoryUnchanged) {
    auto h = open();
    ASSERT_TRUE(h.record_received("t", "c", "m", "hi"));
    const MessageLog before = *h.log("t");
    break_dir();

    auto recorded = h.record_received("t", "c", "m2", "x");
    ASSERT_FALSE(recorded);
    EXPECT_THAT(recorded.error().to_string(), HasSubstr("creating " + dir_.string()));
    EXPECT_FALSE(h.record_received("new", "c", "m", "x"));
    EXPECT_EQ(h.log("new"), nullptr);
    EXPECT_FALSE(h.mark_delivered("t", "c", "m"));
    EXPECT_FALSE(h.strip_payloads());
    auto cleared = h.clear("t");
    ASSERT_FALSE(cleared);
    // (It carries the taken mark that could not be written, which fails first.)
    EXPECT_THAT(cleared.error().to_string(), HasSubstr(dir_.string()));
    EXPECT_EQ(*h.log("t"), before);
    EXPECT_EQ(h.log_count(), 1u);
}

TEST_F(HistoryTest, ClearRemovesFileAndLog) {
    auto h = open();
    ASSERT_TRUE(h.record_received("a", "c", "m", ""));
    ASSERT_TRUE(h.record_received("b", "c", "m", ""));
    ASSERT_TRUE(h.clear("a"));
    EXPECT_FALSE(fs::exists(file("a")));
    EXPECT_EQ(h.log("a"), nullptr);
    // Without a file, the in-memory log still goes.
    fs::remove(file("b"));
    ASSERT_TRUE(h.clear("b"));
    EXPECT_EQ(h.log_count(), 0u);
    EXPECT_TRUE(h.clear("never"));
}

TEST_F(HistoryTest, PruneDropsUnlistedTokens) {
    auto h = open();
    for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(h.record_received(t, "c", "m", ""));
    h.prune({"b", "zz"});
    EXPECT_EQ(h.log_count(), 1u);
    EXPECT_NE(h.log("b"), nullptr);
    EXPECT_FALSE(fs::exists(file("a")));
    EXPECT_FALSE(fs::exists(file("c")));
    EXPECT_TRUE(fs::exists(file("b")));
    EXPECT_THAT(logged(), HasSubstr("info dropping the message log of an unregistered app"));

    // A failure is logged and the next token is still tried.
    ASSERT_TRUE(h.record_received("d", "c", "m", ""));
    break_dir();
    clear_log();
    h.prune({});
    EXPECT_EQ(h.log_count(), 2u);
    const std::string out = logged();
    EXPECT_THAT(out, HasSubstr("warning could not drop an orphaned message log: removing " +
                               file("b").string() + ": "));
    EXPECT_THAT(out, HasSubstr("removing " + file("d").string()));
}

// The payload files in the history directory, by name, with their content.
std::map<std::string, std::string> payload_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".payloads")) out[name] = read_file(entry.path());
    }
    return out;
}

TEST_F(HistoryTest, APayloadIsWrittenOnceAndGoesWithItsLastRecord) {
    auto h = open();
    auto payload_of = [](int i) { return std::string(3000, static_cast<char>('a' + i % 26)); };
    std::map<std::string, std::string> before;
    for (int i = 0; i < 70; ++i) {
        ASSERT_TRUE(h.record_received("t", "c", "m" + std::to_string(i), payload_of(i)));
        if (i % 3 == 0) {
            ASSERT_TRUE(h.mark_delivered("t", "c", "m" + std::to_string(i)));
        }
        // What is on disk already is never written again: a payload file only grows, by the
        // new push's line, until it goes; the log itself holds no payload.
        const auto now = payload_files(dir_);
        for (const auto& [name, content] : before) {
            if (now.count(name) != 0) {
                EXPECT_EQ(now.at(name).rfind(content, 0), 0U) << name;
            }
        }
        before = now;
        EXPECT_LT(fs::file_size(file("t")), 20'000U);
    }
    // 16 payloads a file: the first file went with its last record (push 15), the second holds
    // records still (pushes 20 to 31).
    EXPECT_EQ(before.size(), 4U);
    EXPECT_FALSE(fs::exists(h_path("t", 0)));
    EXPECT_TRUE(fs::exists(h_path("t", 1)));

    auto again = open();
    EXPECT_EQ(*again.log("t"), *h.log("t"));
    for (int i = 20; i < 70; ++i) {
        EXPECT_EQ(again.payload("t", "m" + std::to_string(i)),
                  (Payload{Payload::Kind::Text, payload_of(i)}))
            << i;
    }

    // Pushes written together are one append; after a start, a new file.
    again.defer_writes();
    for (int i = 70; i < 73; ++i) {
        again.stage_received("t", "c", "m" + std::to_string(i), "p" + std::to_string(i));
    }
    EXPECT_TRUE(again.flush().empty());
    auto jobs = again.take_jobs();
    ASSERT_EQ(jobs.size(), 1U);
    ASSERT_EQ(jobs[0].change.appends.size(), 1U);
    EXPECT_EQ(jobs[0].change.appends[0].first, h_path("t", 5));
    EXPECT_THAT(jobs[0].change.appends[0].second,
                ::testing::MatchesRegex("[^ ]+ cDcw\n[^ ]+ cDcx\n[^ ]+ cDcy\n"));
    EXPECT_TRUE(jobs[0].change.old_files.empty());  // pushes 20 to 22 left; file 1 still needed
    ASSERT_TRUE(persist::apply(jobs[0].change));
    EXPECT_FALSE(again.written("t", jobs[0].ticket, Status{}));
    EXPECT_EQ(again.payload("t", "m71"), (Payload{Payload::Kind::Text, "p71"}));
    EXPECT_EQ(open().payload("t", "m72"), (Payload{Payload::Kind::Text, "p72"}));
}

TEST_F(HistoryTest, OlderLogsWithPayloadsInsideStillReadAndMoveThemOutOnTheNextWrite) {
    put("t", MessageLog{2,
                        {record(T0, "1", "c", 2, true, "aGk"), record(T0 + 1, "2", "c", 1, false, "eA")},
                        {{H0, 2}}});
    auto h = open();
    EXPECT_EQ(h.payload("t", "1"), (Payload{Payload::Kind::Text, "hi"}));
    ASSERT_TRUE(h.record_received("t", "c", "3", "new"));
    EXPECT_EQ(read_file(file("t")).find("\"payload\""), std::string::npos);
    const auto& records = h.log("t")->records;
    EXPECT_EQ(payload_files(dir_),
              (std::map<std::string, std::string>{
                  {"74.0.payloads", payload_line(records[0], "aGk") +
                                        payload_line(records[1], "eA") +
                                        payload_line(records[2], "bmV3")}}));
    auto again = open();
    EXPECT_EQ(again.payload("t", "1"), (Payload{Payload::Kind::Text, "hi"}));
    EXPECT_EQ(again.payload("t", "2"), (Payload{Payload::Kind::Text, "x"}));
    EXPECT_EQ(again.payload("t", "3"), (Payload{Payload::Kind::Text, "new"}));
}

// A payload file lives as long as a log on disk refers to it: the files a crash between the steps
// of a write left over go at the next start, and clearing a log or stopping recording takes its
// files along. A payload not found whole in its file is missing.
TEST_F(HistoryTest, PayloadFilesLiveExactlyAsLongAsALogRefersToThem) {
    auto in_file = [](const std::string& id, std::uint32_t size, std::uint64_t file) {
        MessageRecord r = record(T0, id, "c", size);
        r.payload_file = file;
        return r;
    };
    MessageLog log{5,
                   {in_file("a", 2, 2), in_file("b", 1, 2), in_file("c", 2, 4),
                    in_file("d", 2, 5), in_file("e", 2, 2)},
                   {{H0, 5}}};
    log.next_payload_file = 6;
    put("cd", log);
    const auto& r = log.records;
    // "b" twice: the last line counts; "c" cut short, "e" not ended by a newline.
    write_file(h_path("cd", 2), payload_line(r[0], "aGk") + payload_line(r[1], "eQ") + "junk\n" +
                                    payload_line(r[1], "eA") + payload_line(r[4], "aGk").substr(0, 20));
    write_file(h_path("cd", 4), payload_line(r[2], "aG"));
    // 5 is missing; 3 and 6 are left over, as is one of a log that is gone.
    write_file(h_path("cd", 3), "x\n");
    write_file(h_path("cd", 6), "x\n");
    write_file(h_path("ab", 0), "x\n");
    // Not names we write: left alone.
    for (const char* name : {"6364.02.payloads", "x.1.payloads", "6364.payloads"}) {
        write_file(dir_ / name, "x\n");
    }

    auto h = open();
    EXPECT_EQ(*h.log("cd"), log);
    std::set<std::string> names;
    for (const auto& [name, content] : payload_files(dir_)) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"6364.2.payloads", "6364.4.payloads", "6364.02.payloads",
                                            "x.1.payloads", "6364.payloads"}));
    EXPECT_EQ(h.payload("cd", "a"), (Payload{Payload::Kind::Text, "hi"}));
    EXPECT_EQ(h.payload("cd", "b"), (Payload{Payload::Kind::Text, "x"}));
    for (const char* id : {"c", "d", "e"}) EXPECT_EQ(h.payload("cd", id).kind, Payload::Kind::Missing) << id;
    EXPECT_THAT(h.list("cd"), ::testing::Each(::testing::Field(&MessageSummary::has_payload, true)));

    // A new push takes a number no file of the log had (the leftover 6 went at the start).
    ASSERT_TRUE(h.record_received("cd", "c", "n", "y"));
    EXPECT_EQ(h.log("cd")->records.back().payload_file, std::optional<std::uint64_t>(6));
    EXPECT_EQ(read_file(h_path("cd", 6)), payload_line(h.log("cd")->records.back(), "eQ"));

    // Turning recording off takes every payload file along; clearing takes those of a log.
    h.set_record_payloads(false);
    ASSERT_TRUE(h.strip_payloads());
    EXPECT_EQ(payload_files(dir_).size(), 3U);  // the three that are not ours
    put("ab", MessageLog{1, {in_file("x", 1, 0)}, {{H0, 1}}});
    write_file(h_path("ab", 0), payload_line(in_file("x", 1, 0), "eA"));
    auto reopened = open(true);
    EXPECT_EQ(reopened.payload("ab", "x"), (Payload{Payload::Kind::Text, "x"}));
    ASSERT_TRUE(reopened.clear("ab"));
    EXPECT_FALSE(fs::exists(h_path("ab", 0)));
}

TEST_F(HistoryTest, OpeningWithRecordingOffStripsPayloads) {
    put("a", MessageLog{3,
                        {record(T0, "1", "c", 2, true, "aGk"), record(T0 + 1, "2", "c", 0),
                         record(T0 + 2, "3", "c", 1, false, "eA")},
                        {{H0, 3}}});

    auto h = open(false);
    MessageLog expected{3,
                        {record(T0, "1", "c", 2, true), record(T0 + 1, "2", "c", 0),
                         record(T0 + 2, "3", "c", 1, false)},
                        {{H0, 3}}};
    EXPECT_EQ(*h.log("a"), expected);
    EXPECT_EQ(*open(true).log("a"), expected);
}

TEST_F(HistoryTest, StripPayloadsStopsAtFirstFailure) {
    put("a", MessageLog{1, {record(T0, "1", "c", 2, false, "aGk")}, {}});
    put("b", MessageLog{1, {record(T0, "1", "c", 2, false, "aGk")}, {}});
    // A non-empty directory where a's temporary file goes: it survives the clean-up at load and
    // makes every write of a fail, even for root.
    const fs::path blocked = dir_ / "61.json.tmp";
    fs::create_directories(blocked / "x");

    auto h = open(false);
    EXPECT_THAT(logged(), HasSubstr("warning could not strip stored payloads: removing " +
                                    blocked.string() + ": "));
    EXPECT_TRUE(h.log("a")->records[0].payload.has_value());
    EXPECT_TRUE(h.log("b")->records[0].payload.has_value());
    EXPECT_TRUE(open(true).log("b")->records[0].payload.has_value());

    fs::remove_all(blocked);
    ASSERT_TRUE(h.strip_payloads());
    EXPECT_FALSE(open(true).log("b")->records[0].payload.has_value());
}

TEST_F(HistoryTest, LoadAcceptsOnlyHexStemFiles) {
    const MessageLog sample{1, {record(T0, "m", "c", 0)}, {{H0, 1}}};
    fs::create_directories(dir_);
    for (const char* name : {"6162.json", "6A62.json", "6162.JSON", "x.json", "616.json", ".json",
                             "zz.json", "ff.json", "c0af.json", "6162.json.corrupt", "6364.txt"}) {
        write_file(dir_ / name, json::pretty(sample.to_json()).value());
    }
    write_file(dir_ / "6364.json.tmp", "{");

    auto h = open();
    std::set<std::string> tokens;
    for (const char* t : {"ab", "jb", "cd", "\xFF", "\xC0\xAF"}) {
        if (h.log(t) != nullptr) tokens.insert(t);
    }
    EXPECT_EQ(tokens, (std::set<std::string>{"ab", "jb"}));
    EXPECT_EQ(h.log_count(), 2u);
    EXPECT_FALSE(fs::exists(dir_ / "6364.json.tmp"));
    EXPECT_TRUE(fs::exists(dir_ / "6162.JSON"));
    EXPECT_EQ(logged(), "");
}

TEST_F(HistoryTest, LoadAppliesDefaultsAndRebuildsHourly) {
    fs::create_directories(dir_);
    write_file(file("t"), R"({"records": [
        {"channel_id": "c", "received_at": -1, "size": 0, "extra": 1},
        {"channel_id": "c", "received_at": 3599, "size": 1, "id": "x", "payload": "eA"},
        {"channel_id": "c", "received_at": 90000, "size": 0, "delivered": true},
        {"channel_id": "c", "received_at": 90001, "size": 0, "payload": null}],
      "unknown": {}})");
    write_file(file("e"), "{}");

    auto h = open();
    const MessageLog expected{0,
                              {record(-1, "", "c", 0), record(3599, "x", "c", 1, false, "eA"),
                               record(90000, "", "c", 0, true), record(90001, "", "c", 0)},
                              // -1 s is hour -1; hours 24 or more before hour 25 are dropped.
                              {{25, 2}}};
    EXPECT_EQ(*h.log("t"), expected);
    EXPECT_EQ(*h.log("e"), MessageLog{});

    write_file(file("n"), R"({"records": [{"channel_id": "c", "received_at": -3601, "size": 0},
                                          {"channel_id": "c", "received_at": -1, "size": 0}]})");
    EXPECT_THAT(open().log("n")->hourly, ElementsAre(HourlyCount{-2, 1}, HourlyCount{-1, 1}));
}

TEST_F(HistoryTest, CorruptFilesAreSetAsideAndStartEmpty) {
    const char* bad[] = {
        "{",
        "[]",
        R"({"total": -1})",
        R"({"records": {}})",
        R"({"records": [{"received_at": 1, "size": 0}]})",
        R"({"records": [{"channel_id": "c", "received_at": 1, "size": 4294967296}]})",
        R"({"records": [{"channel_id": "c", "received_at": "1", "size": 0}]})",
        R"({"hourly": [{"hour": 1}]})",
        R"({"total": 1, "total": 2})",
        R"({"records": [{"channel_id": "c", "received_at": 1, "size": 0, "payload_file": -1}]})",
        R"({"records": [{"channel_id": "c", "received_at": 1, "size": 0, "payload_file": "0"}]})",
    };
    for (const char* text : bad) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write_file(file("ab"), text);
        auto h = open();
        ASSERT_NE(h.log("ab"), nullptr) << text;
        EXPECT_EQ(*h.log("ab"), MessageLog{}) << text;
        EXPECT_FALSE(fs::exists(file("ab"))) << text;
        EXPECT_EQ(read_file(dir_ / "6162.json.corrupt"), text);
        EXPECT_EQ(open().log_count(), 0u) << text;
    }
}

TEST_F(HistoryTest, UnreadableFileIsSkippedWithWarning) {
    fs::create_directories(file("ab"));
    put("cd", MessageLog{});
    write_file(h_path("ab", 0), "x\n");  // may be the skipped log's: it stays
    auto h = open();
    EXPECT_EQ(h.log("ab"), nullptr);
    EXPECT_NE(h.log("cd"), nullptr);
    EXPECT_TRUE(fs::exists(h_path("ab", 0)));
    EXPECT_THAT(logged(),
                HasSubstr("warning skipping 6162.json: reading " + file("ab").string() + ": "));
}

TEST_F(HistoryTest, ActivitySumsTheLastDay) {
    now_ = T0 + 10;
    put("a", MessageLog{0, {}, {{H0 - 24, 100}, {H0 - 23, 1}, {H0 - 1, 2}, {H0, 3}, {H0 + 1, 50}}});
    put("b", MessageLog{0,
                        {},
                        {{H0, 4},
                         {std::numeric_limits<std::int64_t>::min(), 7},
                         {std::numeric_limits<std::int64_t>::max(), 7}}});
    auto h = open();
    std::vector<std::uint32_t> expected(24, 0);
    expected[0] = 1;
    expected[22] = 2;
    expected[23] = 7;
    EXPECT_EQ(h.activity(), expected);
}

}  // namespace
}  // namespace quelmar
