/*
 * Tests for the persist layer. They cover where the data directory comes from, naming of sibling
 * paths, atomic JSON writes through a temporary file and a rename, and multi-file changes applied
 * in an order that survives failure. They also cover appends that roll back, size-bounded reads,
 * and recovery from damaged files. File tests plant inputs with spit, call the function under
 * test, then check both the returned Result (success or exact error text) and the bytes left on
 * disk via slurp. LogCapture on the persist channel counts the error lines a call emits.
 */
#include "store/persist.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace quelmar::persist {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Binary mode keeps the bytes exact, so expected file contents can be compared byte for byte,
// including missing trailing newlines.
std::string slurp(const Path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates before writing, so a planted file holds exactly the given text, such as a half-written
// temporary or damaged JSON.
void spit(const Path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// One environment setup for data_dir; a null pointer stands for an unset variable, which the trace
// label shows as "(unset)", while "" is a variable set to empty.
struct DataDirCase {
    const char* xdg;
    const char* home;
    const char* expected;  // null: the error
};

// XDG_DATA_HOME wins when non-empty, and an empty one falls back to HOME. An empty HOME is still
// accepted and yields the relative ".local/share/quelmar", and a relative XDG value is kept as is.
// Only HOME unset with XDG unset or empty is an error.
TEST(DataDir, FollowsXdgThenHome) {
    const DataDirCase cases[] = {
        {"/x/data", "/home/u", "/x/data/quelmar"},
        {"", "/home/u", "/home/u/.local/share/quelmar"},
        {nullptr, "/home/u", "/home/u/.local/share/quelmar"},
        {nullptr, "", ".local/share/quelmar"},
        {"rel", nullptr, "rel/quelmar"},
        {nullptr, nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    // Both ScopedEnv objects live for one iteration, so each case sets both variables from scratch
    // rather than inheriting the previous case.
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        auto dir = data_dir();
        // The table has no case names, so the trace labels a failure with the two variable values.
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " +
                     (c.home ? c.home : "(unset)"));
        if (c.expected == nullptr) {
            ASSERT_FALSE(dir);
            EXPECT_EQ(dir.error().to_string(), "neither XDG_DATA_HOME nor HOME is set");
        } else {
            ASSERT_TRUE(dir);
            EXPECT_EQ(dir->string(), c.expected);
        }
    }
}

// The suffix joins the last name: a trailing slash or "." is dropped first ("/d/dir/" gives
// "/d/dir.tmp"). Paths ending in the root or "..", and the empty path, have no file name and fail.
TEST(Sibling, AppendsToTheFileNameOrFails) {
    const std::pair<const char*, const char*> cases[] = {
        {"/d/state.json", "/d/state.json.tmp"},
        {"state.json", "state.json.tmp"},
        {"/d/dir/", "/d/dir.tmp"},
        {"/d/x/.", "/d/x.tmp"},
        {"/", nullptr},
        {"/d/..", nullptr},
        {"..", nullptr},
        {"", nullptr},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        auto r = sibling(in, ".tmp");
        if (out == nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), std::string(in) + " has no file name");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->string(), out);
        }
    }
    // These cases show corrupt_path and temp_path yielding the same sibling with the suffixes
    // ".corrupt" and ".tmp".
    EXPECT_EQ(corrupt_path("/d/state.json")->string(), "/d/state.json.corrupt");
    EXPECT_EQ(temp_path("/d/m/ab.json")->string(), "/d/m/ab.json.tmp");
}

// The missing directories a and b are created. The output uses two-space indents, keeps insertion
// order ("z" before "a"), has no trailing newline, is mode 0600, and leaves no temporary behind
// after the rename.
TEST(WriteAtomically, CreatesDirectoriesAndWritesPrettyJsonOwnerOnly) {
    TempDir tmp;
    Path file = tmp.path() / "a" / "b" / "f.json";
    json::Json doc = {{"z", 1}, {"a", json::Array{true, "x"}}};
    ASSERT_TRUE(write_atomically(file, doc));
    EXPECT_EQ(slurp(file), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    \"x\"\n  ]\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a" / "b" / "f.json.tmp"));
}

TEST(WriteAtomically, ReplacesTheFileAndAStrayTemporaryWithoutItsPermissions) {
    TempDir tmp;
    Path file = tmp.path() / "f.json";
    ASSERT_TRUE(write_atomically(file, json::Json{{"n", 1}}));
    // The stray temporary is 500 bytes, far longer than the new document, so any leftover bytes
    // would show in the slurp below.
    spit(tmp.path() / "f.json.tmp", std::string(500, 'x'));  // left by a crash
    // Mode 0666 on the stray checks that the final file still ends up 0600 rather than inheriting
    // the stray's permissions.
    std::filesystem::permissions(tmp.path() / "f.json.tmp", std::filesystem::perms(0666));
    ASSERT_TRUE(write_atomically(file, json::Json{{"n", 2}}));
    EXPECT_EQ(slurp(file), "{\n  \"n\": 2\n}");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
}

// Each failing step names its verb (creating, renaming, removing) and the path, followed by the
// system error text.
TEST(WriteAtomically, FailingStepsNameThemselvesAndLeaveTheFileAlone) {
    TempDir tmp;
    // The parent "directory" is a regular file: creating it fails, even for root.
    spit(tmp.path() / "plain", "x");
    auto r = write_atomically(tmp.path() / "plain" / "sub" / "f.json", json::Object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "creating " + (tmp.path() / "plain" / "sub").string() +
                                         ": Not a directory");

    // The destination is a directory holding a file: the rename fails after the temporary file
    // was written; the temporary is removed, the destination is untouched.
    Path dest = tmp.path() / "dest";
    std::filesystem::create_directory(dest);
    spit(dest / "inside", "keep");
    // The temporary "dest.tmp" is written, but renaming a file over a non-empty directory fails,
    // so the directory's content must survive.
    r = write_atomically(dest, json::Json{{"n", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "renaming " + dest.string() + ".tmp to " + dest.string() +
                                         ": Is a directory");
    EXPECT_EQ(slurp(dest / "inside"), "keep");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "dest.tmp"));

    // The temporary name is taken by a directory: it cannot be cleared away.
    Path file = tmp.path() / "g.json";
    ASSERT_TRUE(write_atomically(file, json::Json{{"n", 1}}));
    // Even an empty directory blocks the write: clearing the stray temporary reports "Is a
    // directory", and the previous content stays.
    std::filesystem::create_directory(tmp.path() / "g.json.tmp");
    r = write_atomically(file, json::Json{{"n", 2}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "removing " + file.string() + ".tmp: Is a directory");
    EXPECT_EQ(slurp(file), "{\n  \"n\": 1\n}");

    // The root has no parent, which gives a message of its own rather than a system error text.
    r = write_atomically("/", json::Object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "/ has no parent directory");
}

TEST(WriteAtomically, InvalidUtf8IsASerializationError) {
    TempDir tmp;
    Path file = tmp.path() / "f.json";
    // A lone 0xFF byte is not valid UTF-8, so serializing fails; the first chain entry names the
    // file, and nothing is created.
    auto r = write_atomically(file, json::Json{{"k", std::string("\xff")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "serializing " + file.string());
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The reader handed to read_or_recover needs an object with an unsigned field "n". Any error it
// returns counts as damage; for example, {"n": "one"} gives an invalid-type error.
const std::function<Result<int>(const json::Json&)> read_n =
    [](const json::Json& j) -> Result<int> {
    auto obj = json::ObjectReader::of(j, "struct N");
    if (!obj) return std::move(obj).error();
    auto n = obj->required<std::uint32_t>("n");
    if (!n) return std::move(n).error();
    return static_cast<int>(*n);
};

// A file with the files it refers to: the lines it needs come first, the files it no longer
// refers to go last, and a step that fails leaves the file and what it refers to as they were.
TEST(Apply, AppendsFirstOldFilesLastAndAFailureChangesNothingReferredTo) {
    TempDir tmp;
    const Path dir = tmp.path() / "d";
    const Path log = dir / "log.json";
    // By its use here, FileChange holds the target file, its new content (nullopt removes it),
    // lines to append per file, and files to remove. Appended files are created with mode 0600
    // too.
    ASSERT_TRUE(apply(FileChange{log, "1", {{dir / "a", "A\n"}}, {}}));
    EXPECT_EQ(slurp(log), "1");
    EXPECT_EQ(slurp(dir / "a"), "A\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    // Lines go after what is there; what a cut-short append left is closed first.
    spit(dir / "b", "B1\ncut sho");
    ASSERT_TRUE(apply(FileChange{log, "2", {{dir / "a", "A2\n"}, {dir / "b", "B2\n"}},
                                 {dir / "gone"}}));
    EXPECT_EQ(slurp(log), "2");
    EXPECT_EQ(slurp(dir / "a"), "A\nA2\n");
    EXPECT_EQ(slurp(dir / "b"), "B1\ncut sho\nB2\n");

    // The log cannot be replaced (its temporary name is taken by a directory that is not
    // empty): the files it refers to stay.
    std::filesystem::create_directories(dir / "log.json.tmp" / "x");
    auto failed = apply(FileChange{log, "3", {{dir / "c", "C\n"}}, {dir / "a"}});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("log.json.tmp"), std::string::npos);
    EXPECT_EQ(slurp(log), "2");
    EXPECT_EQ(slurp(dir / "a"), "A\nA2\n");
    // Clears the blocker so the later steps can replace the log again.
    std::filesystem::remove_all(dir / "log.json.tmp");

    // Lines that cannot be appended: the log is not touched.
    std::filesystem::create_directories(dir / "e");
    auto refused = apply(FileChange{log, "4", {{dir / "e", "E\n"}}, {dir / "a"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string().rfind("creating " + (dir / "e").native() + ": ", 0),
              0U);
    EXPECT_EQ(slurp(log), "2");
    EXPECT_EQ(slurp(dir / "a"), "A\nA2\n");

    // A removal goes first, then what it referred to.
    ASSERT_TRUE(apply(FileChange{log, std::nullopt, {}, {dir / "a"}}));
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

// A write that fails half-way (here: beyond the largest file the process may write) leaves the
// file as it was.
TEST(AppendLines, AFailedAppendCutsTheFileBack) {
    TempDir tmp;
    const Path file = tmp.path() / "p";
    spit(file, "kept\n");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored so that exceeding the limit makes the write fail with an error instead of
    // killing the test process.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // A 64-byte soft limit cuts the 101-byte write part way through.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = append_lines(file, std::string(100, 'x') + "\n");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string().rfind("writing " + file.native() + ": ", 0), 0U);
    // The failed append is truncated back to the original 5 bytes.
    EXPECT_EQ(slurp(file), "kept\n");
}

TEST(ReadSmall, ReadsTheWholeFileUpToItsLimit) {
    TempDir tmp;
    const Path file = tmp.path() / "p";
    spit(file, "0123456789");
    // The limit is inclusive: a 10-byte file is read with limit 10 but gives nullopt with limit 9,
    // the same result as a missing file.
    EXPECT_EQ(read_small(file, 10).value(), std::optional<std::string>("0123456789"));
    EXPECT_EQ(read_small(file, 9).value(), std::nullopt);
    EXPECT_EQ(read_small(tmp.path() / "none", 10).value(), std::nullopt);
    auto dir = read_small(tmp.path(), 10);
    ASSERT_FALSE(dir);
    // A directory is a read error, not nullopt.
    EXPECT_EQ(dir.error().to_string().rfind("reading " + tmp.path().native() + ": ", 0), 0U);
}

TEST(ReadOrRecover, MissingFileGivesTheDefaultQuietly) {
    TempDir tmp;
    LogCapture logs(log::PERSIST);
    auto r = read_or_recover<int>(tmp.path() / "none.json", "Lost.", 7, read_n);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    // A missing file is the normal first start, so the default 7 comes back with no log line.
    EXPECT_TRUE(logs.lines().empty());
}

TEST(ReadOrRecover, ReadsWhatWasWrittenIgnoringAStrayTemporary) {
    TempDir tmp;
    Path file = tmp.path() / "f.json";
    ASSERT_TRUE(write_atomically(file, json::Json{{"n", 42}}));
    spit(tmp.path() / "f.json.tmp", "{\"n\": 1");  // a write that crashed half-way
    // Only the renamed file is read; the half-written temporary is ignored.
    auto r = read_or_recover<int>(file, "Lost.", 0, read_n);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
}

TEST(ReadOrRecover, DamagedFilesAreMovedAsideWithOneErrorLine) {
    TempDir tmp;
    Path file = tmp.path() / "f.json";
    Path corrupt = tmp.path() / "f.json.corrupt";
    LogCapture logs(log::PERSIST);

    // Valid JSON that is not the expected shape counts as damaged too.
    spit(file, "{\"n\": \"one\"}");
    auto r = read_or_recover<int>(file, "Pushes sent while offline may be missed.", 5, read_n);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(slurp(corrupt), "{\"n\": \"one\"}");
    ASSERT_EQ(logs.lines().size(), 1U);
    EXPECT_EQ(logs.lines()[0], "error quelmard::persist: " + file.string() +
                                   " is corrupt (invalid type for `n`: string \"one\", expected an "
                                   "integer); moving it to " +
                                   corrupt.string() +
                                   " and starting empty. Pushes sent while offline may be missed.");

    // A second damaged file replaces the first quarantine copy.
    spit(file, "{\"n\": 1} trailing");
    r = read_or_recover<int>(file, "Lost.", 5, read_n);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
    EXPECT_EQ(slurp(corrupt), "{\"n\": 1} trailing");
    ASSERT_EQ(logs.lines().size(), 2U);
    EXPECT_TRUE(
        logs.lines()[1].starts_with("error quelmard::persist: " + file.string() + " is corrupt ("));
    EXPECT_TRUE(logs.lines()[1].ends_with("); moving it to " + corrupt.string() +
                                          " and starting empty. Lost."));

    // Duplicate keys are rejected with their position, so they cannot silently pick one value.
    spit(file, "{\"n\": 1, \"n\": 2}");
    r = read_or_recover<int>(file, "Lost.", 5, read_n);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
    EXPECT_NE(logs.lines().back().find("(duplicate key `n` at line 1 column"), std::string::npos);
}

TEST(ReadOrRecover, UnreadableFileIsAnError) {
    TempDir tmp;
    Path file = tmp.path() / "f.json";
    std::filesystem::create_directory(file);
    LogCapture logs(log::PERSIST);
    // A read error is returned as is: nothing is quarantined or logged, and the directory stays.
    auto r = read_or_recover<int>(file, "Lost.", 0, read_n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "reading " + file.string() + ": Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace quelmar::persist
