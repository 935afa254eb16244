// Per-application logs of received pushes: when each arrived, its id and channel, its size,
// whether the application took it, and (when the user asked for it) the payload; plus push counts
// per hour for the last day. One JSON file per token under the history directory; every change is
// written to that file before the in-memory log changes.
//
// Recorded payloads are not part of that file: each is appended, once, as a line to a payload
// file of its log ("{hex(token)}.{N}.payloads", up to PAYLOAD_FILE_ENTRIES payloads each), and
// the record names the file. A payload file goes once no record refers to it any more. So a log,
// rewritten whenever it changes, stays small, and a payload is never written twice. Older logs
// held payloads inside; they are still read, and their payloads move out with the log's next
// write.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/ledger.hpp"
#include "store/persist.hpp"
#include "quelmar/error.hpp"
#include "quelmar/json.hpp"

namespace quelmar {

struct MessageRecord {
    std::int64_t received_at = 0;        // Unix seconds
    std::string id;                      // the push's message id (its version), see stored_id
    std::string channel_id;
    // A recorded payload, base64url without padding: held here until a write of the log that
    // appended it to the payload file of this number is done (or as an older file held it, with
    // no file named); then only in that file (see payload_line).
    std::optional<std::string> payload;
    std::optional<std::uint64_t> payload_file;
    std::uint32_t size = 0;              // payload length in bytes, recorded or not
    bool delivered = false;

    [[nodiscard]] bool has_payload() const {
        return payload.has_value() || payload_file.has_value();
    }

    bool operator==(const MessageRecord&) const = default;
};

struct HourlyCount {
    std::int64_t hour = 0;   // Unix seconds / 3600, rounded towards negative infinity
    std::uint32_t count = 0;
    bool operator==(const HourlyCount&) const = default;
};

struct MessageLog {
    std::uint64_t total = 0;             // pushes ever recorded; saturating
    std::vector<MessageRecord> records;  // oldest first, at most 50
    std::vector<HourlyCount> hourly;     // in the order the hours were first seen
    // Read from older files only, which kept the pushes the app took (taken_key of their
    // channel and id) in the log: they move into the ledger (TakenLedger) when the log is
    // loaded, and the log's next write leaves them out.
    std::vector<std::string> taken;
    // The number the next payload file takes: numbers are never used twice in a log's life.
    std::uint64_t next_payload_file = 0;

    bool operator==(const MessageLog&) const = default;

    // {"total", "records": [{"id", "channel_id", "received_at", "size", "delivered",
    // "payload" (older files) or "payload_file" (only when recorded)}],
    // "hourly": [{"hour", "count"}], "next_payload_file" (once one was written)}
    // "taken": [key, ...] is read from older files, never written.
    [[nodiscard]] json::Json to_json() const;
    static Result<MessageLog> from_json(const json::Json& value);
};

// One row of a listing; never carries the payload.
struct MessageSummary {
    std::int64_t received_at = 0;
    std::string id;
    std::string channel_id;
    std::uint32_t size = 0;
    bool delivered = false;
    bool has_payload = false;
    bool operator==(const MessageSummary&) const = default;
};

// What MessagePayload shows: "missing", "empty", "text" (with the text) or "encrypted".
struct Payload {
    enum class Kind { Missing, Empty, Text, Encrypted };
    Kind kind = Kind::Missing;
    std::string text;  // only for Text
    bool operator==(const Payload&) const = default;
};

inline constexpr std::size_t RECORD_LIMIT = 50;
// What one record keeps at most, whatever a server sends: a longer message id is kept as a
// prefix (cut at a character boundary), "…" and a hash of the whole id, so that two ids that
// share a long prefix stay two; a larger payload is counted but not kept (a Web Push payload is
// at most 4096 bytes). A log stays within about 50 × 6 KiB plus its taken list.
inline constexpr std::size_t ID_LIMIT = 128;
inline constexpr std::size_t PAYLOAD_KEPT_LIMIT = 4096;
// The base64url text of such a payload: a longer one (in an older file) is not moved out.
inline constexpr std::size_t STORED_PAYLOAD_LIMIT = (PAYLOAD_KEPT_LIMIT * 4 + 2) / 3;
// Payloads appended to one payload file before the next one is started: few enough that a file
// dies soon after its oldest record left the log (records leave in the order they came), many
// enough that a burst costs one file.
inline constexpr std::size_t PAYLOAD_FILE_ENTRIES = 16;

// A payload's line in its payload file: a key naming its record (a hash of the record's channel,
// id, time and size), a space, the base64url text, "\n". A record finds its payload by the key,
// the last line of it counting; lines a cut-short write left are never a record's.
std::string payload_line(const MessageRecord& record, std::string_view text);

// The form of a message id that a record keeps.
std::string stored_id(std::string_view id);
// What earlier versions kept of a long id (a prefix and "…", no hash): records in older files
// are still recognised by it.
std::string legacy_stored_id(std::string_view id);
// The ledger's key for a push: a hash of its channel and its whole id.
std::string taken_key(std::string_view channel_id, std::string_view id);

class MessageHistory {
public:
    // The current Unix time in seconds; injected so tests control it.
    using WallClock = std::function<std::int64_t()>;
    static WallClock system_clock();

    // The data directory joined with "messages".
    static Result<persist::Path> default_dir();
    // Loads every readable log in `dir` (never fails; problems are logged), then strips stored
    // payloads when recording is off.
    static MessageHistory open(persist::Path dir, bool record_payloads,
                               WallClock clock = system_clock());

    // `dir`/hex(token).json, the token's UTF-8 bytes as lowercase hex.
    static persist::Path path_for(const persist::Path& dir, std::string_view token);
    // `dir`/hex(token).N.payloads
    static persist::Path payload_path(const persist::Path& dir, std::string_view token,
                                      std::uint64_t number);

    Status record_received(const std::string& token, const std::string& channel_id,
                           const std::string& id, std::string_view payload);
    // Marks the newest undelivered record with this channel and id; true when a record changed.
    // A push without a record (pushed out of a full log, or never written) changes nothing.
    Result<bool> mark_delivered(const std::string& token, const std::string& channel_id,
                                const std::string& id);
    // The same two changes, kept aside until `flush` writes each changed log once: the engine
    // stages what one turn brings and flushes before it acts on it. Queries see only what is
    // written. stage_delivered: true when a record changed (the push joins the taken list
    // whether or not its record is still kept).
    void stage_received(const std::string& token, const std::string& channel_id,
                        const std::string& id, std::string_view payload);
    bool stage_delivered(const std::string& token, const std::string& channel_id,
                         const std::string& id);
    struct FlushFailure {
        enum class Kind { Received, Delivered, Removed };
        std::string token;
        Kind kind;  // what the change held: a new push, only deliveries, the log's removal
        Error error;
        [[nodiscard]] bool received() const { return kind == Kind::Received; }
    };
    // Writes every staged log once; one that cannot be written keeps its previous content, in
    // memory as on disk. With writes handed out (defer_writes), a log that holds only new
    // pushes waits unless `everything`: nobody waits for it, and the taken mark that follows
    // soon writes it along.
    std::vector<FlushFailure> flush(bool everything = true);

    // ---- writes handed to another thread ----
    // From now on flush, clear and strip_payloads do not write: they hand out FileJobs
    // (take_jobs), and each job's outcome comes back through `written`. Until then the content
    // is "in flight": queries still see what is on disk, `taken` and further changes see the
    // newest content.
    void defer_writes() { deferred_ = true; }
    struct FileJob {
        std::string token;
        persist::FileChange change;  // the log (none: its removal) with its payload files
        std::uint64_t ticket = 0;
    };
    std::vector<FileJob> take_jobs() { return std::exchange(jobs_, {}); }
    // The outcome of the job `ticket` (and of every earlier one of that token): on success the
    // content is what memory holds; a failure leaves memory as the disk is.
    std::optional<FlushFailure> written(const std::string& token, std::uint64_t ticket,
                                        const Status& result);
    // The last job handed out (0 before the first).
    [[nodiscard]] std::uint64_t last_ticket() const { return next_ticket_; }
    // Whether a job up to `ticket` is still being written.
    [[nodiscard]] bool in_flight_up_to(std::uint64_t ticket) const;
    // Whether a log holding only new pushes waits to be written.
    [[nodiscard]] bool has_waiting() const;
    // Every token whose taken marks wait to be written (the write that carried them failed, and
    // no change of its log came since) has its log written at the next flush, which carries
    // them: a clean stop leaves nothing taken that the disk does not know.
    void stage_waiting_ledgers();
    // The token's waiting log is written at the end of this turn after all (no taken mark is
    // coming for its push soon: the app did not take it).
    void hurry(const std::string& token);
    // Deletes the token's file ("removing {path}" on failure) and its in-memory log. What the
    // app took stays in the ledger: the user cleared what they see, not what the server may send
    // again.
    Status clear(const std::string& token);
    // The registration ended: its log and what it took go.
    Status forget(const std::string& token);
    // Forgets every token not in `keep` (logs and ledger alike).
    void prune(const std::vector<std::string>& keep);
    // Removes every stored payload; the first failure ends it.
    Status strip_payloads();

    // Whether the app took the push with this channel and id (the ledger knows it, or a record
    // of an older log says it was delivered): true; else whether it is among the token's records
    // (false) or not (absent). A server that sends a push again (an ntfy replay, an Autopush
    // push whose acknowledgement was lost) is recognised by it, a long id in a record by its
    // stored form (see stored_id).
    [[nodiscard]] std::optional<bool> taken(const std::string& token, const std::string& channel_id,
                                            const std::string& id) const;
    // (records kept, total); (0, 0) without a log.
    [[nodiscard]] std::pair<std::size_t, std::uint64_t> counts(const std::string& token) const;
    [[nodiscard]] std::optional<std::int64_t> last_received(const std::string& token) const;
    // Newest first.
    [[nodiscard]] std::vector<MessageSummary> list(const std::string& token) const;
    // Reads the payload file (a small read, on the caller's thread); a payload that cannot be
    // found there, whole, is missing.
    [[nodiscard]] Payload payload(const std::string& token, const std::string& id) const;
    // 24 counts, index 0 the hour 23 hours ago, index 23 the current hour; all tokens summed.
    [[nodiscard]] std::vector<std::uint32_t> activity() const;

    [[nodiscard]] bool record_payloads() const { return record_payloads_; }
    void set_record_payloads(bool enabled) { record_payloads_ = enabled; }
    [[nodiscard]] std::size_t log_count() const { return logs_.size(); }
    [[nodiscard]] const persist::Path& dir() const { return dir_; }
    [[nodiscard]] const MessageLog* log(const std::string& token) const;
    [[nodiscard]] const TakenLedger& ledger() const { return ledger_; }

private:
    MessageHistory(persist::Path dir, bool record_payloads, WallClock clock)
        : ledger_(dir), dir_(std::move(dir)), record_payloads_(record_payloads),
          clock_(std::move(clock)) {}
    Status remove(const std::string& token, bool with_ledger);
    void load();
    // The base64url text of a record's payload from its payload file; nothing when it is not
    // there, whole.
    [[nodiscard]] std::optional<std::string> stored_payload(const std::string& token,
                                                            const MessageRecord& record) const;
    // Removes payload files that no loaded log refers to (left by a crash between the steps of
    // a write, or by a log set aside as corrupt); those of a log that could not be read at all
    // (`unread`) stay.
    void remove_unreferenced(const std::vector<persist::Path>& payload_files,
                             const std::vector<std::string>& unread);
    Status write(const std::string& token, MessageLog log);
    // The token's written log is on disk with the payload lines it carried: their texts leave
    // memory (in every content of the token).
    void confirm_payloads(const std::string& token);
    // The change that puts `log` (none: its removal) on disk: the payloads it holds are appended
    // to payload files, and the payload files it no longer refers to go after it.
    // The ledger's lines for the token ride on it; `drop_ledger`: its segments go too.
    persist::FileChange change_for(const std::string& token, std::optional<MessageLog>& log,
                                   bool drop_ledger = false);
    // The token's log with its staged changes.
    [[nodiscard]] MessageLog working(const std::string& token) const;
    void add_record(MessageLog& log, const std::string& channel_id, const std::string& id,
                    std::string_view payload) const;
    struct Marked {
        bool changed = false;  // something to write (a record, or the ledger)
        bool record = false;   // a record was marked
    };
    Marked set_delivered(const std::string& token, MessageLog& log,
                         const std::string& channel_id, const std::string& id);

    struct Staged {
        MessageLog log;
        bool received = false;
        bool urgent = false;  // holds more than new pushes: written at the end of the turn
    };
    std::map<std::string, Staged> staged_;
    struct InFlight {
        std::uint64_t ticket;
        std::optional<MessageLog> log;  // none: the file is being removed
        FlushFailure::Kind kind;
    };
    // Per token, the contents handed out and not yet reported, oldest first.
    std::map<std::string, std::deque<InFlight>> inflight_;
    std::vector<FileJob> jobs_;
    std::uint64_t next_ticket_ = 0;
    bool deferred_ = false;
    // The newest content of the token's log: staged, in flight or written; nullptr when none
    // (or its removal is on the way).
    [[nodiscard]] const MessageLog* current(const std::string& token) const;
    // Whether the newest content handed out for the token is its removal.
    [[nodiscard]] bool removing(const std::string& token) const;
    void hand_out(const std::string& token, std::optional<MessageLog> log, FlushFailure::Kind kind,
                  std::vector<FlushFailure>& failures, bool drop_ledger = false);
    [[nodiscard]] std::int64_t now() const;

    std::map<std::string, MessageLog> logs_;
    // What each app took; written along with its log's changes.
    TakenLedger ledger_;
    // Per token, the payload files on disk or on their way there that its newest content
    // refers to.
    std::map<std::string, std::vector<std::uint64_t>> payload_files_;
    // Per token, the payload file new payloads are appended to. Kept when a log is cleared, so
    // that a new log of the token never appends to a file of the old one still on its way out.
    struct Appending {
        std::uint64_t number = 0;
        std::size_t entries = PAYLOAD_FILE_ENTRIES;  // full: the next payload starts a file
        bool used = false;                           // number has been used
    };
    std::map<std::string, Appending> appending_;
    persist::Path dir_;
    bool record_payloads_;
    WallClock clock_;
};

}  // namespace quelmar
