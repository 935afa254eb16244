#include "store/file_writer.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace quelmar::persist {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Outcome {
    std::optional<Status> status;
    std::thread::id thread;
};

class FileWriterTest : public ::testing::Test {
  protected:
    FileWriter::Done record(Outcome& into) {
        return [&into](const Status& s) {
            into.status = s;
            into.thread = std::this_thread::get_id();
        };
    }
    // Runs the loop until the writer has written everything and its reports arrived.
    void settle(FileWriter& writer) {
        writer.drain();
        io_.restart();
        io_.run();
    }
    testing::TempDir tmp_;
    boost::asio::io_context io_;
};

TEST_F(FileWriterTest, WritesOnItsThreadAndReportsOnTheLoop) {
    FileWriter writer(io_.get_executor());
    const fs::path file = tmp_.path() / "sub" / "a.json";
    Outcome first, failed;
    writer.write(file, "{}", record(first));
    // A parent that is a file: the write fails, and the report says which step.
    std::ofstream(tmp_.path() / "plain") << "x";
    writer.write(tmp_.path() / "plain" / "b.json", "{}", record(failed));
    // Nothing is reported before the loop runs it.
    writer.drain();
    EXPECT_FALSE(first.status);
    settle(writer);
    ASSERT_TRUE(first.status);
    EXPECT_TRUE(*first.status);
    EXPECT_EQ(first.thread, std::this_thread::get_id());
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(failed.status);
    ASSERT_FALSE(*failed.status);
    EXPECT_THAT(failed.status->error().to_string(), ::testing::HasSubstr("creating "));
    EXPECT_FALSE(fs::exists(tmp_.path() / "sub" / "a.json.tmp"));
}

TEST_F(FileWriterTest, OnlyTheLatestContentOfAFileIsWrittenAndEveryCallerHearsOfIt) {
    FileWriter writer(io_.get_executor());
    const fs::path file = tmp_.path() / "log.json";
    constexpr int COUNT = 200;
    std::vector<Outcome> outcomes(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        writer.write(file, std::to_string(i), record(outcomes[static_cast<std::size_t>(i)]));
    }
    settle(writer);
    EXPECT_EQ(read_file(file), std::to_string(COUNT - 1));
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.status);
        EXPECT_TRUE(*o.status);
    }
    // Each write takes an fsync, far longer than handing over the next content.
    EXPECT_LT(writer.writes_done(), static_cast<std::uint64_t>(COUNT));
}

TEST_F(FileWriterTest, ARemovalFollowsTheWritesHandedOverBeforeIt) {
    const fs::path file = tmp_.path() / "cursor.json";
    Outcome written, removed, again;
    {
        FileWriter writer(io_.get_executor());
        writer.write(file, "1", record(written));
        writer.remove(file, record(removed));
        settle(writer);
        EXPECT_FALSE(fs::exists(file));
        ASSERT_TRUE(removed.status);
        EXPECT_TRUE(*removed.status);
        // Removing what is not there is fine; a write after a removal brings the file back.
        writer.remove(file, nullptr);
        writer.write(file, "2", record(again));
        // Destroying the writer writes what was handed over.
    }
    EXPECT_EQ(read_file(file), "2");
}

TEST(MergeChanges, TheNewerContentWithTheLinesBothAppend) {
    using Appends = std::vector<std::pair<Path, std::string>>;
    FileChange older{"log", "1", {{"p1", "a\n"}, {"p2", "b\n"}}, {"p0", "q0"}};
    // p2 went with the newer content; q0 is appended to again.
    merge(older, FileChange{"log", "2", {{"p1", "c\n"}, {"q0", "d\n"}}, {"p2"}});
    EXPECT_EQ(older.path, "log");
    EXPECT_EQ(older.bytes, std::optional<std::string>("2"));
    EXPECT_EQ(older.appends, (Appends{{"p1", "a\nc\n"}, {"q0", "d\n"}}));
    EXPECT_EQ(older.old_files, (std::vector<Path>{"p0", "p2"}));
    // A removal after them takes every file along and appends nothing.
    merge(older, FileChange{"log", std::nullopt, {}, {"p1", "q0"}});
    EXPECT_FALSE(older.bytes);
    EXPECT_EQ(older.appends, Appends{});
    EXPECT_EQ(older.old_files, (std::vector<Path>{"p0", "p2", "p1", "q0"}));
}

}  // namespace
}  // namespace quelmar::persist
