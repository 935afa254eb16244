// The phone is 32-bit ARM. These tests make sure that times and file offsets are 64 bits wide
// there (the build asks glibc for _TIME_BITS=64 and _FILE_OFFSET_BITS=64), and that the message
// history's time arithmetic keeps working past 2038 (where a signed 32-bit time ends) and past
// 2106 (where an unsigned 32-bit one ends). They run natively and, cross-built, under qemu-arm.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "store/history.hpp"
#include "temp_dir.hpp"

namespace quelmar {
namespace {

static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (build with _TIME_BITS=64)");
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits (build with _FILE_OFFSET_BITS=64)");

constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t AFTER_INT32 = 2147483648;               // 2038-01-19T03:14:08Z
constexpr std::int64_t YEAR_2100 = 4102444800;                 // 2100-01-01T00:00:00Z
constexpr std::int64_t AFTER_UINT32 = 4294967296 + 2 * HOUR;  // 2106-02-07T08:28:16Z

TEST(PlatformTest, TypesAreSixtyFourBitsWide) {
    EXPECT_EQ(sizeof(time_t), 8U);
    EXPECT_EQ(sizeof(off_t), 8U);
    EXPECT_EQ(sizeof(timespec::tv_sec), 8U);
}

// The C library's own calendar functions must take the wide time_t, not truncate it.
TEST(PlatformTest, CalendarConversionPast2038) {
    const time_t t = YEAR_2100;
    struct tm tm {};
    ASSERT_NE(::gmtime_r(&t, &tm), nullptr);
    EXPECT_EQ(tm.tm_year + 1900, 2100);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(::timegm(&tm), t);
}

// File times and sizes go through the kernel's 64-bit interfaces (utimensat, statx or stat64,
// lseek64); a 32-bit build without the wide types would fail or wrap here.
TEST(PlatformTest, FileTimesAndOffsetsPast32Bits) {
    testing::TempDir tmp;
    const std::string path = (tmp.path() / "wide").string();
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A sparse file of 5 GiB takes no disk space.
    const off_t five_gib = off_t{5} << 30;
    ASSERT_EQ(::ftruncate(fd, five_gib), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), five_gib);

    const struct timespec times[2] = {{YEAR_2100, 0}, {YEAR_2100, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, five_gib);
    EXPECT_EQ(st.st_mtim.tv_sec, YEAR_2100);
    ::close(fd);
}

// The daemon's wall clock is clock_gettime's 64-bit time_t, not std::chrono::system_clock (compiled
// into libstdc++, which on a 32-bit system may have been built with a 32-bit time_t). It must agree
// with the C library's own clock, and the history reads the same clock.
static_assert(std::is_same_v<decltype(base::unix_now()), std::int64_t>);
TEST(PlatformTest, WallClockIsTheCLibrarysSixtyFourBitClock) {
    struct timespec before {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &before), 0);
    const std::int64_t seconds = base::unix_now();
    const std::int64_t ms = base::unix_now_ms();
    const std::int64_t history = MessageHistory::system_clock()();
    struct timespec after {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &after), 0);
    EXPECT_GT(seconds, 1700000000);  // at least the moment this test was written
    for (std::int64_t s : {seconds, ms / 1000, history}) {
        EXPECT_GE(s, static_cast<std::int64_t>(before.tv_sec));
        EXPECT_LE(s, static_cast<std::int64_t>(after.tv_sec));
    }
}

class PlatformHistoryTest : public ::testing::TestWithParam<std::int64_t> {
protected:
    MessageHistory open() {
        return MessageHistory::open(tmp_.path() / "messages", true, [this] { return now_; });
    }
    testing::TempDir tmp_;
    std::int64_t now_ = 0;
};

// Receiving, bucketing by hour, pruning old hours, the activity view and a reload from disk, all
// at wall-clock times that do not fit in 32 bits.
TEST_P(PlatformHistoryTest, TimePathsHoldAtWideTimes) {
    const std::int64_t t0 = GetParam();
    const std::int64_t h0 = t0 / HOUR;
    now_ = t0;
    auto history = open();
    ASSERT_TRUE(history.record_received("tok", "ch", "m1", "hi"));
    now_ = t0 + 1;
    ASSERT_TRUE(history.record_received("tok", "ch", "m2", ""));
    now_ = t0 + 5 * HOUR;
    ASSERT_TRUE(history.record_received("tok", "ch", "m3", "x"));

    const MessageLog* log = history.log("tok");
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(log->records.size(), 3U);
    EXPECT_EQ(log->records[0].received_at, t0);
    EXPECT_EQ(log->records[2].received_at, t0 + 5 * HOUR);
    EXPECT_EQ(log->hourly, (std::vector<HourlyCount>{{h0, 2}, {h0 + 5, 1}}));
    EXPECT_EQ(history.last_received("tok"), t0 + 5 * HOUR);
    EXPECT_EQ(history.list("tok").front().received_at, t0 + 5 * HOUR);

    std::vector<std::uint32_t> activity = history.activity();
    ASSERT_EQ(activity.size(), 24U);
    EXPECT_EQ(activity[23], 1U);       // the current hour: m3
    EXPECT_EQ(activity[23 - 5], 2U);   // five hours ago: m1 and m2
    EXPECT_EQ(activity[23 - 6], 0U);

    // The times survive the file: reload with the clock a day later, where the first hour has
    // dropped out of the activity view but the records keep their exact times.
    now_ = t0 + 24 * HOUR;
    auto reloaded = open();
    ASSERT_NE(reloaded.log("tok"), nullptr);
    EXPECT_EQ(*reloaded.log("tok"), *log);
    activity = reloaded.activity();
    EXPECT_EQ(activity[23 - 19], 1U);
    EXPECT_EQ(activity[0], 0U);  // h0 is 24 hours old now

    // A push a day after the first hour removes that hour's bucket from the file.
    ASSERT_TRUE(reloaded.record_received("tok", "ch", "m4", ""));
    EXPECT_EQ(reloaded.log("tok")->hourly,
              (std::vector<HourlyCount>{{h0 + 5, 1}, {h0 + 24, 1}}));
}

INSTANTIATE_TEST_SUITE_P(WideTimes, PlatformHistoryTest,
                         ::testing::Values(AFTER_INT32, YEAR_2100, AFTER_UINT32));

}  // namespace
}  // namespace quelmar
