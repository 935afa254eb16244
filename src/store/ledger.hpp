// What each application took, kept apart from its message log: the log is the user's to read and
// clear, this is what lets the engine recognise a push that the server sends again after the app
// took it (an Autopush push whose acknowledgement was lost with the connection, everything an ntfy
// server replays behind a resume position that some other push holds back).
//
// A server sends a push again only while it keeps it: Autopush until it hears the
// acknowledgement, ntfy while the push is in its cache (12 hours by default) and behind the resume
// position. So an entry is kept for a time, not up to a count that a held-back ntfy position
// outruns within hours: KEPT_FOR after it was taken. ENTRY_LIMIT per app only bounds what a
// hostile server can make the daemon hold.
//
// On disk, per token, segment files of lines "{key} {unix seconds}\n" in the history directory
// ("{hex(token)}.{N}.taken", SEGMENT_LINES lines at most each), only ever appended to: a taken
// mark costs its line, not a rewrite of everything taken. A segment goes once every entry in it
// has expired; when the segments hold far more lines than live entries (entries pushed out by the
// limit, or a failed write whose lines may be lost), the live entries are written into a fresh
// segment and the old ones go.
//
// The ledger does not write by itself: its lines ride on the change of the app's message log
// (`contribute`), which the history hands to the writer as one persist::FileChange, appends first.
// So a taken mark is on disk together with, or before, the log that records it, and before the
// acknowledgement that waits for that write.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/persist.hpp"

namespace quelmar {

class TakenLedger {
  public:
    // A week: beyond any ntfy cache in common use, and beyond the days an Autopush server keeps a
    // push whose acknowledgement was lost while the phone stayed offline.
    static constexpr std::int64_t KEPT_FOR = 7 * 24 * 3600;
    static constexpr std::size_t ENTRY_LIMIT = 32768;
    static constexpr std::size_t SEGMENT_LINES = 1024;
    // The length of a key (taken_key: 96 bits in base64url).
    static constexpr std::size_t KEY_SIZE = 16;

    // `dir`/hex(token).N.taken
    static persist::Path segment_path(const persist::Path& dir, std::string_view token,
                                      std::uint64_t number);
    // The token and number a segment's file name stands for; nothing when it is not one.
    static std::optional<std::pair<std::string, std::uint64_t>> segment_of(std::string_view name);

    explicit TakenLedger(persist::Path dir = {}) : dir_(std::move(dir)) {}

    // Reads every segment in the directory (unreadable lines and files are skipped, with one
    // warning per file that cannot be read); entries older than KEPT_FOR are not kept.
    void load(std::int64_t now);

    [[nodiscard]] bool contains(const std::string& token, std::string_view key) const;
    // Takes note of a taken push; false when it was known already. Its line waits for the next
    // `contribute` of the token.
    bool add(const std::string& token, std::string_view key, std::int64_t now);
    // Entries of an older message log ("taken", without times): kept as taken now.
    void adopt(const std::string& token, const std::vector<std::string>& keys, std::int64_t now);

    // Puts what waits to be written for the token into `change` (appends to its segment), and
    // the segments it no longer needs among the files the change removes.
    void contribute(const std::string& token, persist::FileChange& change, std::int64_t now);
    // A change that carried the token's lines failed: which of them reached the disk is not
    // known, so the next change writes every live entry afresh.
    void failed(const std::string& token);
    // Forgets the token (its registration ended); its segments go with `change`.
    void drop(const std::string& token, persist::FileChange& change);

    [[nodiscard]] std::size_t size(const std::string& token) const;
    [[nodiscard]] std::vector<std::string> tokens() const;
    // Whether lines of the token wait for a change to carry them.
    [[nodiscard]] bool waiting(const std::string& token) const;

  private:
    using Key = std::array<char, KEY_SIZE>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Entry {
        Key key;
        std::int64_t at;
    };
    struct Segment {
        std::uint64_t number = 0;
        std::size_t lines = 0;
        std::int64_t newest = 0;  // the latest time among its lines
    };
    struct Book {
        std::deque<Entry> entries;  // in the order taken
        std::unordered_set<Key, KeyHash> keys;
        std::vector<Segment> segments;  // on disk (or on their way), oldest first
        std::string pending;            // lines for the segment appended to next
        std::size_t pending_lines = 0;
        std::int64_t pending_newest = 0;
        std::uint64_t next_number = 0;
        bool rewrite = false;  // the next change writes every live entry into a fresh segment
    };
    static std::optional<Key> key_of(std::string_view text);
    static void append_line(Book& book, const Entry& entry);
    void expire(Book& book, std::int64_t now) const;

    persist::Path dir_;
    std::map<std::string, Book> books_;
};

}  // namespace quelmar
