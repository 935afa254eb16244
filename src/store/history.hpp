// Per-application logs of received pushes: when each arrived, its id and channel, its size,
// whether the application took it, and (when the user asked for it) the payload; plus push counts
// per hour for the last day. One JSON file per token under the history directory; every change is
// written to that file before the in-memory log changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/persist.hpp"
#include "quelmar/error.hpp"
#include "quelmar/json.hpp"

namespace quelmar {

struct MessageRecord {
    std::int64_t received_at = 0;        // Unix seconds
    std::string id;                      // the push's message id (its version), see stored_id
    std::string channel_id;
    std::optional<std::string> payload;  // base64url without padding; only when recorded
    std::uint32_t size = 0;              // payload length in bytes, recorded or not
    bool delivered = false;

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

    bool operator==(const MessageLog&) const = default;

    // {"total", "records": [{"id", "channel_id", "received_at", "size", "delivered",
    // "payload" (only when present)}], "hourly": [{"hour", "count"}]}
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
// What one record keeps at most, whatever a server sends: a longer message id is kept shortened
// (cut at a character boundary, ending in "…"), and a larger payload is counted but not kept (a
// Web Push payload is at most 4096 bytes). A log stays within about 50 × 6 KiB.
inline constexpr std::size_t ID_LIMIT = 128;
inline constexpr std::size_t PAYLOAD_KEPT_LIMIT = 4096;

// The form of a message id that a record keeps.
std::string stored_id(std::string_view id);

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

    Status record_received(const std::string& token, const std::string& channel_id,
                           const std::string& id, std::string_view payload);
    // Marks the newest undelivered record with this channel and id; true when a record changed.
    // A push without a record (pushed out of a full log, or never written) changes nothing.
    Result<bool> mark_delivered(const std::string& token, const std::string& channel_id,
                                const std::string& id);
    // The same two changes, kept aside until `flush` writes each changed log once: the engine
    // stages what one turn brings and flushes before it acts on it. Queries see only what is
    // written. stage_delivered: true when a record changed.
    void stage_received(const std::string& token, const std::string& channel_id,
                        const std::string& id, std::string_view payload);
    bool stage_delivered(const std::string& token, const std::string& channel_id,
                         const std::string& id);
    struct FlushFailure {
        std::string token;
        bool received;  // the change held a new push (else only deliveries)
        Error error;
    };
    // Writes every staged log once; one that cannot be written keeps its previous content, in
    // memory as on disk.
    std::vector<FlushFailure> flush();
    // Deletes the token's file ("removing {path}" on failure) and its in-memory log.
    Status clear(const std::string& token);
    // Drops the logs of every token not in `keep`.
    void prune(const std::vector<std::string>& keep);
    // Removes every stored payload; the first failure ends it.
    Status strip_payloads();

    // Whether the push with this channel and id is among the token's records: absent when it is
    // not, else whether the app took it. A server that sends a push again (an ntfy replay, an
    // Autopush push whose acknowledgement was lost) is recognised by it, a long id by its stored
    // form (see stored_id).
    [[nodiscard]] std::optional<bool> taken(const std::string& token, const std::string& channel_id,
                                            const std::string& id) const;
    // (records kept, total); (0, 0) without a log.
    [[nodiscard]] std::pair<std::size_t, std::uint64_t> counts(const std::string& token) const;
    [[nodiscard]] std::optional<std::int64_t> last_received(const std::string& token) const;
    // Newest first.
    [[nodiscard]] std::vector<MessageSummary> list(const std::string& token) const;
    [[nodiscard]] Payload payload(const std::string& token, const std::string& id) const;
    // 24 counts, index 0 the hour 23 hours ago, index 23 the current hour; all tokens summed.
    [[nodiscard]] std::vector<std::uint32_t> activity() const;

    [[nodiscard]] bool record_payloads() const { return record_payloads_; }
    void set_record_payloads(bool enabled) { record_payloads_ = enabled; }
    [[nodiscard]] std::size_t log_count() const { return logs_.size(); }
    [[nodiscard]] const persist::Path& dir() const { return dir_; }
    [[nodiscard]] const MessageLog* log(const std::string& token) const;

private:
    MessageHistory(persist::Path dir, bool record_payloads, WallClock clock)
        : dir_(std::move(dir)), record_payloads_(record_payloads), clock_(std::move(clock)) {}
    void load();
    Status write(const std::string& token, MessageLog log);
    // The token's log with its staged changes.
    [[nodiscard]] MessageLog working(const std::string& token) const;
    void add_record(MessageLog& log, const std::string& channel_id, const std::string& id,
                    std::string_view payload) const;
    static bool set_delivered(MessageLog& log, const std::string& channel_id,
                              const std::string& id);

    struct Staged {
        MessageLog log;
        bool received = false;
    };
    std::map<std::string, Staged> staged_;
    [[nodiscard]] std::int64_t now() const;

    std::map<std::string, MessageLog> logs_;
    persist::Path dir_;
    bool record_payloads_;
    WallClock clock_;
};

}  // namespace quelmar
