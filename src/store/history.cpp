#include "store/history.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"

namespace quelmar {
namespace {

constexpr std::string_view LOST_NOTE =
    "This app's message history is lost; nothing else is affected.";
constexpr std::int64_t SECONDS_PER_HOUR = 3600;
constexpr std::int64_t DAY_HOURS = 24;

std::shared_ptr<log::Logger> logger() {
    return log::logger(log::HISTORY);
}

// Hours are compared across files written by other clocks, so negative times must land in the
// hour they belong to rather than the one after it.
std::int64_t hour_of(std::int64_t seconds) {
    std::int64_t q = seconds / SECONDS_PER_HOUR;
    if (seconds % SECONDS_PER_HOUR != 0 && seconds < 0) --q;
    return q;
}

template <class T>
T saturating_increment(T value) {
    return value == std::numeric_limits<T>::max() ? value : value + 1;
}

template <class T>
T saturating_add(T a, T b) {
    return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

// Counts one push in its hour and forgets hours that are a day or more older. Only the last entry
// is considered "the current hour": entries follow the order in which the hours were seen.
void count_in_hour(std::vector<HourlyCount>& hourly, std::int64_t hour) {
    if (!hourly.empty() && hourly.back().hour == hour) {
        hourly.back().count = saturating_increment(hourly.back().count);
    } else {
        hourly.push_back({hour, 1});
    }
    // `hour` comes from a clock reading divided by 3600, so `hour - 24` cannot overflow; the
    // stored hours may be anything a file held, hence no arithmetic on them.
    const std::int64_t oldest_kept = hour - (DAY_HOURS - 1);
    std::erase_if(hourly, [&](const HourlyCount& h) { return h.hour < oldest_kept; });
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The token a file name's stem (lowercase or uppercase hex of its UTF-8 bytes) stands for.
std::optional<std::string> token_of_stem(std::string_view stem) {
    if (stem.empty() || stem.size() % 2 != 0) return std::nullopt;
    std::string token;
    token.reserve(stem.size() / 2);
    for (std::size_t i = 0; i < stem.size(); i += 2) {
        const int hi = hex_digit(stem[i]);
        const int lo = hex_digit(stem[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        token.push_back(static_cast<char>((hi << 4) | lo));
    }
    if (!valid_utf8(token)) return std::nullopt;
    return token;
}

// The token a history file name stands for, or nothing when the name is not one of ours.
std::optional<std::string> token_of(std::string_view name) {
    constexpr std::string_view ext = ".json";
    if (!name.ends_with(ext)) return std::nullopt;
    return token_of_stem(name.substr(0, name.size() - ext.size()));
}

constexpr std::string_view PAYLOAD_FILE_EXTENSION = ".payloads";

// The token and number a payload file's name stands for ("{hex}.{number}.payloads").
std::optional<std::pair<std::string, std::uint64_t>> payload_file_of(std::string_view name) {
    if (!name.ends_with(PAYLOAD_FILE_EXTENSION)) return std::nullopt;
    name.remove_suffix(PAYLOAD_FILE_EXTENSION.size());
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(dot + 1);
    // Only the names we write: digits alone, no leading zero.
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc{} || end != digits.data() + digits.size() ||
        (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    auto token = token_of_stem(name.substr(0, dot));
    if (!token) return std::nullopt;
    return std::pair{std::move(*token), number};
}

std::string hex_of(std::string_view token) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    name.reserve(token.size() * 2);
    for (char c : token) {
        const auto b = static_cast<unsigned char>(c);
        name.push_back(digits[b >> 4]);
        name.push_back(digits[b & 0x0F]);
    }
    return name;
}

// The payload files a log refers to, each once, in ascending order.
std::vector<std::uint64_t> payload_files_of(const MessageLog& log) {
    std::vector<std::uint64_t> files;
    for (const auto& r : log.records) {
        if (r.payload_file) files.push_back(*r.payload_file);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

Result<std::vector<json::Json>> array_of(const json::ObjectReader& reader, std::string_view key) {
    const json::Json* v = reader.find(key);
    if (v == nullptr) return std::vector<json::Json>{};
    if (!v->is_array()) {
        return Error("invalid type for `" + std::string(key) + "`: " + json::describe(*v) +
                     ", expected a sequence");
    }
    const auto& items = v->get_array();
    return std::vector<json::Json>(items.begin(), items.end());
}

Result<MessageRecord> record_from_json(const json::Json& value) {
    auto reader = json::ObjectReader::of(value, "a message record");
    if (!reader) return std::move(reader).error();
    MessageRecord r;
    auto id = reader->get_or<std::string>("id", "");
    if (!id) return std::move(id).error();
    auto channel_id = reader->required<std::string>("channel_id");
    if (!channel_id) return std::move(channel_id).error();
    auto received_at = reader->required<std::int64_t>("received_at");
    if (!received_at) return std::move(received_at).error();
    auto size = reader->required<std::uint32_t>("size");
    if (!size) return std::move(size).error();
    auto delivered = reader->get_or<bool>("delivered", false);
    if (!delivered) return std::move(delivered).error();
    auto payload = reader->optional<std::string>("payload");
    if (!payload) return std::move(payload).error();
    auto payload_file = reader->optional<std::uint64_t>("payload_file");
    if (!payload_file) return std::move(payload_file).error();
    r.payload_file = *payload_file;
    r.id = std::move(*id);
    r.channel_id = std::move(*channel_id);
    r.received_at = *received_at;
    r.size = *size;
    r.delivered = *delivered;
    r.payload = std::move(*payload);
    return r;
}

Result<HourlyCount> hour_from_json(const json::Json& value) {
    auto reader = json::ObjectReader::of(value, "an hourly count");
    if (!reader) return std::move(reader).error();
    auto hour = reader->required<std::int64_t>("hour");
    if (!hour) return std::move(hour).error();
    auto count = reader->required<std::uint32_t>("count");
    if (!count) return std::move(count).error();
    return HourlyCount{*hour, *count};
}

void forget_payload(MessageRecord& r) {
    r.payload.reset();
    r.payload_file.reset();
}

}  // namespace

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

// The first `limit` bytes of `id` or fewer, not cut inside a character.
std::string_view prefix_of(std::string_view id, std::size_t limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
    return id.substr(0, cut);
}

// 16 characters of base64url: 96 bits of SHA-256 over the parts, each preceded by its length so
// that no two lists of parts hash alike by where one ends.
std::string short_hash(std::initializer_list<std::string_view> parts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (std::string_view part : parts) {
        const std::string size = std::to_string(part.size()) + ":";
        ok = ok && EVP_DigestUpdate(ctx, size.data(), size.size()) == 1 &&
             EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length >= 12;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        // Out of memory in OpenSSL: fall back on the parts themselves, which stay exact.
        std::string joined;
        for (std::string_view part : parts) joined += std::to_string(part.size()) + ":" + std::string(part);
        return joined;
    }
    return base64::encode_url_unpadded(
        std::string_view(reinterpret_cast<const char*>(digest), 12));
}

}  // namespace

std::string stored_id(std::string_view id) {
    if (id.size() <= ID_LIMIT) return std::string(id);
    const std::string hash = short_hash({id});
    return std::string(prefix_of(id, ID_LIMIT - ELLIPSIS.size() - hash.size())) +
           std::string(ELLIPSIS) + hash;
}

std::string legacy_stored_id(std::string_view id) {
    if (id.size() <= ID_LIMIT) return std::string(id);
    return std::string(prefix_of(id, ID_LIMIT - ELLIPSIS.size())) + std::string(ELLIPSIS);
}

std::string taken_key(std::string_view channel_id, std::string_view id) {
    return short_hash({channel_id, id});
}

std::string payload_line(const MessageRecord& record, std::string_view text) {
    const std::string at = std::to_string(record.received_at);
    const std::string size = std::to_string(record.size);
    std::string line = short_hash({record.channel_id, record.id, at, size});
    line += ' ';
    line += text;
    line += '\n';
    return line;
}

json::Json MessageLog::to_json() const {
    json::Object out;
    out["total"] = total;
    json::Array recs;
    for (const auto& r : records) {
        json::Object j;
        j["id"] = r.id;
        j["channel_id"] = r.channel_id;
        j["received_at"] = r.received_at;
        j["size"] = r.size;
        j["delivered"] = r.delivered;
        // A payload moved out is named by its file only (its text waits in memory until the
        // line is known to be on disk); an older file's payload inside stays there.
        if (r.payload && !r.payload_file) j["payload"] = *r.payload;
        if (r.payload_file) j["payload_file"] = *r.payload_file;
        recs.push_back(std::move(j));
    }
    out["records"] = std::move(recs);
    json::Array hours;
    for (const auto& h : hourly) {
        json::Object j;
        j["hour"] = h.hour;
        j["count"] = h.count;
        hours.push_back(std::move(j));
    }
    out["hourly"] = std::move(hours);
    if (next_payload_file != 0) out["next_payload_file"] = next_payload_file;
    return out;
}

Result<MessageLog> MessageLog::from_json(const json::Json& value) {
    auto reader = json::ObjectReader::of(value, "a message log");
    if (!reader) return std::move(reader).error();
    MessageLog log;
    auto total = reader->get_or<std::uint64_t>("total", 0);
    if (!total) return std::move(total).error();
    log.total = *total;

    auto records = array_of(*reader, "records");
    if (!records) return std::move(records).error();
    for (const auto& item : *records) {
        auto r = record_from_json(item);
        if (!r) return std::move(r).error();
        log.records.push_back(std::move(*r));
    }

    auto hourly = array_of(*reader, "hourly");
    if (!hourly) return std::move(hourly).error();
    for (const auto& item : *hourly) {
        auto h = hour_from_json(item);
        if (!h) return std::move(h).error();
        log.hourly.push_back(*h);
    }

    auto taken = array_of(*reader, "taken");
    if (!taken) return std::move(taken).error();
    for (const auto& item : *taken) {
        if (!item.is_string()) {
            return Error("invalid type for a taken push: " + json::describe(item) +
                         ", expected a string");
        }
        log.taken.emplace_back(item.get_string());
    }
    auto next_file = reader->get_or<std::uint64_t>("next_payload_file", 0);
    if (!next_file) return std::move(next_file).error();
    log.next_payload_file = *next_file;
    return log;
}

MessageHistory::WallClock MessageHistory::system_clock() {
    return [] { return base::unix_now(); };
}

Result<persist::Path> MessageHistory::default_dir() {
    auto dir = persist::data_dir();
    if (!dir) return std::move(dir).error();
    return *dir / "messages";
}

MessageHistory MessageHistory::open(persist::Path dir, bool record_payloads, WallClock clock) {
    MessageHistory history(std::move(dir), record_payloads, std::move(clock));
    history.load();
    if (!record_payloads) {
        if (auto s = history.strip_payloads(); !s) {
            logger()->warn("could not strip stored payloads: {}", s.error().to_string());
        }
    }
    return history;
}

persist::Path MessageHistory::path_for(const persist::Path& dir, std::string_view token) {
    return dir / (hex_of(token) + ".json");
}

persist::Path MessageHistory::payload_path(const persist::Path& dir, std::string_view token,
                                           std::uint64_t number) {
    return dir / (hex_of(token) + "." + std::to_string(number) + std::string(PAYLOAD_FILE_EXTENSION));
}

void MessageHistory::load() {
    ledger_.load(now());
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) {
            logger()->warn("could not read {}: {}", dir_.string(),
                           Error::from_code(ec).to_string());
        }
        return;
    }
    std::vector<persist::Path> payload_files;
    std::vector<std::string> unread;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const persist::Path& path = it->path();
        // Names that are not hex stems are never ours, so there is nothing to display lossily:
        // every name that reaches a log line below is plain ASCII.
        const std::string name = path.filename().string();
        if (payload_file_of(name)) {
            payload_files.push_back(path);
            continue;
        }
        if (name.ends_with(".json.tmp")) {
            // A write that was interrupted; the file it was meant to replace is still whole.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            continue;
        }
        auto token = token_of(name);
        if (!token) continue;

        auto log = persist::read_or_recover<MessageLog>(
            path, LOST_NOTE, MessageLog{},
            [](const json::Json& j) { return MessageLog::from_json(j); });
        if (!log) {
            logger()->warn("skipping {}: {}", name, log.error().to_string());
            unread.push_back(*token);  // its payload files stay for a later start
            continue;
        }
        if (!log->taken.empty()) {
            // An older log kept what its app took: the ledger keeps it now. Until the log is
            // written again (its next write carries the ledger's lines first) the file still
            // holds it, and a start before that moves it again.
            ledger_.adopt(*token, log->taken, now());
            log->taken.clear();
        }
        if (log->hourly.empty() && !log->records.empty()) {
            for (const auto& r : log->records) count_in_hour(log->hourly, hour_of(r.received_at));
        }
        // New payloads go to a file of their own: how many lines the last one holds is not
        // known (its records may have left the log), and a file must stay small.
        auto files = payload_files_of(*log);
        if (!files.empty()) appending_[*token] = Appending{files.back(), PAYLOAD_FILE_ENTRIES, true};
        payload_files_[*token] = std::move(files);
        logs_[*token] = std::move(*log);
    }
    if (ec) {
        logger()->warn("could not read {}: {}", dir_.string(), Error::from_code(ec).to_string());
        return;  // not every log was seen: their payload files must stay
    }
    remove_unreferenced(payload_files, unread);
}

void MessageHistory::remove_unreferenced(const std::vector<persist::Path>& payload_files,
                                         const std::vector<std::string>& unread) {
    for (const auto& path : payload_files) {
        auto [token, number] = *payload_file_of(path.filename().string());
        if (std::find(unread.begin(), unread.end(), token) != unread.end()) continue;
        const auto known = payload_files_.find(token);
        if (known != payload_files_.end() &&
            std::binary_search(known->second.begin(), known->second.end(), number)) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

std::int64_t MessageHistory::now() const {
    return std::max<std::int64_t>(clock_(), 0);
}

Status MessageHistory::write(const std::string& token, MessageLog log) {
    if (deferred_) {
        std::vector<FlushFailure> failures;
        hand_out(token, std::move(log), FlushFailure::Kind::Received, failures);
        if (!failures.empty()) return std::move(failures.front().error);
        return {};
    }
    std::optional<MessageLog> content(std::move(log));
    auto change = change_for(token, content);
    if (auto text = json::pretty(content->to_json()); !text) {
        return std::move(text).error().context("serializing " + change.path.string());
    } else {
        change.bytes = std::move(*text);
    }
    if (auto s = persist::apply(change); !s) {
        ledger_.failed(token);
        return s;
    }
    logs_[token] = std::move(*content);
    confirm_payloads(token);
    return {};
}

void MessageHistory::confirm_payloads(const std::string& token) {
    auto written = logs_.find(token);
    if (written == logs_.end()) return;
    // The lines this content carried are on disk: every content of the token lets go of those
    // texts (later ones carried them too, or were built on this).
    std::vector<const MessageRecord*> carried;
    for (auto& r : written->second.records) {
        if (r.payload && r.payload_file) carried.push_back(&r);
    }
    if (carried.empty()) return;
    auto confirm = [&](MessageLog& log) {
        for (auto& r : log.records) {
            if (!r.payload || !r.payload_file) continue;
            for (const MessageRecord* c : carried) {
                if (c->payload_file == r.payload_file && c->received_at == r.received_at &&
                    c->size == r.size && c->id == r.id && c->channel_id == r.channel_id) {
                    r.payload.reset();
                    break;
                }
            }
        }
    };
    if (auto staged = staged_.find(token); staged != staged_.end()) confirm(staged->second.log);
    if (auto line = inflight_.find(token); line != inflight_.end()) {
        for (auto& entry : line->second) {
            if (entry.log) confirm(*entry.log);
        }
    }
    confirm(written->second);
}

persist::FileChange MessageHistory::change_for(const std::string& token,
                                               std::optional<MessageLog>& log, bool drop_ledger) {
    persist::FileChange change{path_for(dir_, token), std::nullopt, {}, {}};
    std::vector<std::uint64_t>& files = payload_files_[token];
    Appending& appending = appending_[token];
    std::vector<std::uint64_t> kept;
    if (log) {
        const std::vector<std::uint64_t> referred = payload_files_of(*log);
        // A number no file of this log had: never one the log on disk refers to, nor one on its
        // way out.
        std::uint64_t fresh = log->next_payload_file;
        if (!referred.empty()) fresh = std::max(fresh, saturating_increment(referred.back()));
        if (appending.used) fresh = std::max(fresh, saturating_increment(appending.number));
        // The file being appended to goes on while it has room and records still refer to it.
        bool open = appending.used && appending.entries < PAYLOAD_FILE_ENTRIES &&
                    std::binary_search(referred.begin(), referred.end(), appending.number);
        auto append = [&](const persist::Path& file, std::string line) {
            if (change.appends.empty() || change.appends.back().first != file) {
                change.appends.emplace_back(file, std::string());
            }
            change.appends.back().second += line;
        };
        for (auto& r : log->records) {
            if (!r.payload) continue;
            if (r.payload_file) {
                // Its line went out with an earlier write that has not been reported done (or
                // failed, and the failed append was cut back): it goes again with this one, so
                // that the log this writes never names a line that is not on disk. A second copy
                // is harmless: the last line of a key counts.
                append(payload_path(dir_, token, *r.payload_file), payload_line(r, *r.payload));
                continue;
            }
            if (r.payload->size() <= STORED_PAYLOAD_LIMIT) {
                if (!open || appending.entries >= PAYLOAD_FILE_ENTRIES) {
                    appending = Appending{fresh, 0, true};
                    fresh = saturating_increment(fresh);
                    open = true;
                }
                r.payload_file = appending.number;
                append(payload_path(dir_, token, appending.number), payload_line(r, *r.payload));
                ++appending.entries;
                log->next_payload_file = std::max(log->next_payload_file,
                                                  saturating_increment(appending.number));
                // The text stays in memory until a write that carried it is reported done
                // (confirm_payloads).
                continue;
            }
            r.payload.reset();  // too long to move out (an older file's): not kept
        }
        kept = payload_files_of(*log);
    } else {
        appending.entries = PAYLOAD_FILE_ENTRIES;
    }
    for (std::uint64_t number : files) {
        if (!std::binary_search(kept.begin(), kept.end(), number)) {
            change.old_files.push_back(payload_path(dir_, token, number));
        }
    }
    if (log) {
        files = std::move(kept);
    } else {
        payload_files_.erase(token);
    }
    // What the app took is on disk before (or with) the log that shows it, and before the
    // acknowledgement that waits for this change.
    if (drop_ledger) {
        ledger_.drop(token, change);
    } else {
        ledger_.contribute(token, change, now());
    }
    return change;
}

void MessageHistory::hand_out(const std::string& token, std::optional<MessageLog> log,
                              FlushFailure::Kind kind, std::vector<FlushFailure>& failures,
                              bool drop_ledger) {
    auto change = change_for(token, log, drop_ledger);
    if (log) {
        auto text = json::pretty(log->to_json());
        if (!text) {
            failures.push_back({token, kind,
                                std::move(text).error().context("serializing " +
                                                                change.path.string())});
            return;
        }
        change.bytes = std::move(*text);
    }
    const std::uint64_t ticket = ++next_ticket_;
    inflight_[token].push_back(InFlight{ticket, std::move(log), kind});
    jobs_.push_back(FileJob{token, std::move(change), ticket});
}

std::optional<MessageHistory::FlushFailure> MessageHistory::written(const std::string& token,
                                                                    std::uint64_t ticket,
                                                                    const Status& result) {
    auto it = inflight_.find(token);
    if (it == inflight_.end()) return std::nullopt;
    auto& line = it->second;
    std::optional<InFlight> done;
    while (!line.empty() && line.front().ticket <= ticket) {
        done = std::move(line.front());
        line.pop_front();
    }
    if (line.empty()) inflight_.erase(it);
    if (!done) return std::nullopt;
    if (!result) {
        ledger_.failed(token);
        return FlushFailure{token, done->kind, result.error()};
    }
    if (done->log) {
        logs_[token] = std::move(*done->log);
        confirm_payloads(token);
    } else {
        logs_.erase(token);
        // Its payload files are gone with it, and nothing newer is on its way: nothing is kept
        // for a token that has no log (tokens come and go over the daemon's life).
        if (inflight_.count(token) == 0) appending_.erase(token);
    }
    return std::nullopt;
}

bool MessageHistory::in_flight_up_to(std::uint64_t ticket) const {
    return std::any_of(inflight_.begin(), inflight_.end(), [&](const auto& entry) {
        return !entry.second.empty() && entry.second.front().ticket <= ticket;
    });
}

bool MessageHistory::has_waiting() const {
    return std::any_of(staged_.begin(), staged_.end(),
                       [](const auto& entry) { return !entry.second.urgent; });
}

void MessageHistory::stage_waiting_ledgers() {
    for (const auto& token : ledger_.tokens()) {
        if (!ledger_.waiting(token) || removing(token)) continue;
        if (auto it = staged_.find(token); it != staged_.end()) {
            it->second.urgent = true;
            continue;
        }
        MessageLog log = working(token);
        Staged& staged = staged_[token];
        staged.log = std::move(log);
        staged.urgent = true;
    }
}

void MessageHistory::hurry(const std::string& token) {
    if (auto it = staged_.find(token); it != staged_.end()) it->second.urgent = true;
}

const MessageLog* MessageHistory::current(const std::string& token) const {
    if (auto it = staged_.find(token); it != staged_.end()) return &it->second.log;
    if (auto it = inflight_.find(token); it != inflight_.end() && !it->second.empty()) {
        const auto& newest = it->second.back().log;
        return newest ? &*newest : nullptr;
    }
    return log(token);
}

bool MessageHistory::removing(const std::string& token) const {
    auto it = inflight_.find(token);
    return it != inflight_.end() && !it->second.empty() && !it->second.back().log;
}

const MessageLog* MessageHistory::log(const std::string& token) const {
    // A log asked gone (cleared by the user, or its app unregistered) is gone for every reader at
    // once, while its removal is on the way: nobody is shown pushes they just cleared. A removal
    // that fails brings it back.
    if (removing(token)) return nullptr;
    auto it = logs_.find(token);
    return it == logs_.end() ? nullptr : &it->second;
}

MessageLog MessageHistory::working(const std::string& token) const {
    if (const MessageLog* newest = current(token)) return *newest;
    return {};
}

void MessageHistory::add_record(MessageLog& log, const std::string& channel_id,
                                const std::string& id, std::string_view payload) const {
    const std::int64_t at = now();
    log.total = saturating_increment(log.total);
    count_in_hour(log.hourly, hour_of(at));

    MessageRecord r;
    r.received_at = at;
    r.id = stored_id(id);
    r.channel_id = channel_id;
    r.size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(payload.size(), std::numeric_limits<std::uint32_t>::max()));
    if (!payload.empty() && record_payloads_ && payload.size() <= PAYLOAD_KEPT_LIMIT) {
        r.payload = base64::encode_url_unpadded(payload);
    }
    log.records.push_back(std::move(r));
    if (log.records.size() > RECORD_LIMIT) {
        log.records.erase(log.records.begin(),
                          log.records.end() - static_cast<std::ptrdiff_t>(RECORD_LIMIT));
    }
}

MessageHistory::Marked MessageHistory::set_delivered(const std::string& token, MessageLog& log,
                                                    const std::string& channel_id,
                                                    const std::string& id) {
    Marked marked;
    // Remembered whether or not its record is still kept (or the log was cleared): a push out of
    // the 50 records may still come again.
    if (!id.empty() && ledger_.add(token, taken_key(channel_id, id), now())) marked.changed = true;
    auto& recs = log.records;
    auto pick = [&](auto matches) -> std::ptrdiff_t {
        for (auto i = static_cast<std::ptrdiff_t>(recs.size()) - 1; i >= 0; --i) {
            const auto& r = recs[static_cast<std::size_t>(i)];
            if (!r.delivered && r.channel_id == channel_id && matches(r)) return i;
        }
        return -1;
    };
    const std::string kept = stored_id(id);
    const std::string legacy = legacy_stored_id(id);
    // Only the push itself. A report whose push has no record (pushed out of a full log, or its
    // record could not be written) marks no record: marking another push of the channel would
    // have the server's next copy of that one acknowledged although no app took it.
    const std::ptrdiff_t index =
        pick([&](const MessageRecord& r) { return r.id == kept || r.id == legacy; });
    if (index < 0) return marked;
    recs[static_cast<std::size_t>(index)].delivered = true;
    marked.changed = true;
    marked.record = true;
    return marked;
}

Status MessageHistory::record_received(const std::string& token, const std::string& channel_id,
                                       const std::string& id, std::string_view payload) {
    MessageLog log = working(token);
    add_record(log, channel_id, id, payload);
    staged_.erase(token);
    return write(token, std::move(log));
}

Result<bool> MessageHistory::mark_delivered(const std::string& token, const std::string& channel_id,
                                            const std::string& id) {
    MessageLog updated = working(token);
    const Marked marked = set_delivered(token, updated, channel_id, id);
    if (!marked.changed) return false;
    staged_.erase(token);
    if (auto s = write(token, std::move(updated)); !s) return std::move(s).error();
    return marked.record;
}

std::optional<bool> MessageHistory::taken(const std::string& token, const std::string& channel_id,
                                          const std::string& id) const {
    // Marks on their way to the disk count: a push marked taken earlier in this turn is taken
    // (its acknowledgement waits for the write anyway).
    if (!id.empty() && ledger_.contains(token, taken_key(channel_id, id))) return true;
    const MessageLog* existing = current(token);
    if (existing == nullptr) return std::nullopt;
    // Records keep a long id shortened, so the id is looked for in that same form (or the one
    // older files hold): compared in full, an Autopush id would never be found again.
    const std::string kept = stored_id(id);
    const std::string legacy = legacy_stored_id(id);
    std::optional<bool> found;
    for (const auto& r : existing->records) {
        if (r.channel_id != channel_id || (r.id != kept && r.id != legacy)) continue;
        found = found.value_or(false) || r.delivered;
    }
    return found;
}

void MessageHistory::stage_received(const std::string& token, const std::string& channel_id,
                                    const std::string& id, std::string_view payload) {
    MessageLog log = working(token);
    add_record(log, channel_id, id, payload);
    Staged& staged = staged_[token];
    staged.log = std::move(log);
    staged.received = true;
}

bool MessageHistory::stage_delivered(const std::string& token, const std::string& channel_id,
                                     const std::string& id) {
    MessageLog log = working(token);
    const Marked marked = set_delivered(token, log, channel_id, id);
    if (!marked.changed) return false;
    Staged& staged = staged_[token];
    staged.log = std::move(log);
    staged.urgent = true;
    return marked.record;
}

std::vector<MessageHistory::FlushFailure> MessageHistory::flush(bool everything) {
    std::vector<FlushFailure> failures;
    for (auto it = staged_.begin(); it != staged_.end();) {
        if (deferred_ && !everything && !it->second.urgent) {
            ++it;
            continue;
        }
        const std::string token = it->first;
        Staged change = std::move(it->second);
        it = staged_.erase(it);
        const auto kind =
            change.received ? FlushFailure::Kind::Received : FlushFailure::Kind::Delivered;
        if (deferred_) {
            hand_out(token, std::move(change.log), kind, failures);
        } else if (auto s = write(token, std::move(change.log)); !s) {
            failures.push_back({token, kind, std::move(s).error()});
        }
    }
    return failures;
}

Status MessageHistory::clear(const std::string& token) {
    return remove(token, false);
}

Status MessageHistory::forget(const std::string& token) {
    return remove(token, true);
}

Status MessageHistory::remove(const std::string& token, bool with_ledger) {
    staged_.erase(token);
    if (deferred_) {
        // Behind any write of the file still on its way, so that none brings it back.
        std::vector<FlushFailure> failures;
        hand_out(token, std::nullopt, FlushFailure::Kind::Removed, failures, with_ledger);
        return {};
    }
    std::optional<MessageLog> none;
    if (auto s = persist::apply(change_for(token, none, with_ledger)); !s) {
        if (!with_ledger) ledger_.failed(token);
        return s;
    }
    logs_.erase(token);
    appending_.erase(token);  // its payload files are gone: a new log starts afresh
    return {};
}

void MessageHistory::prune(const std::vector<std::string>& keep) {
    std::vector<std::string> orphans;
    for (const auto& [token, log] : logs_) {
        if (std::find(keep.begin(), keep.end(), token) == keep.end()) orphans.push_back(token);
    }
    for (const auto& token : ledger_.tokens()) {
        if (std::find(keep.begin(), keep.end(), token) == keep.end() && !logs_.count(token)) {
            // Only what it took is left: nothing the user would miss, so no log line.
            (void)forget(token);
        }
    }
    for (const auto& token : orphans) {
        logger()->info("dropping the message log of an unregistered app");
        if (auto s = forget(token); !s) {
            logger()->warn("could not drop an orphaned message log: {}", s.error().to_string());
        }
    }
}

Status MessageHistory::strip_payloads() {
    for (auto& [token, change] : staged_) {
        for (auto& r : change.log.records) forget_payload(r);
    }
    std::vector<std::string> tokens;
    for (const auto& [token, log] : logs_) tokens.push_back(token);
    for (const auto& [token, line] : inflight_) tokens.push_back(token);
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    for (const auto& token : tokens) {
        const MessageLog* newest = current(token);
        if (newest == nullptr ||
            std::none_of(newest->records.begin(), newest->records.end(),
                         [](const MessageRecord& r) { return r.has_payload(); })) {
            continue;
        }
        MessageLog stripped = *newest;
        for (auto& r : stripped.records) forget_payload(r);
        if (deferred_) {
            Staged& staged = staged_[token];
            staged.log = std::move(stripped);
            staged.urgent = true;
            continue;
        }
        if (auto s = write(token, std::move(stripped)); !s) return s;
    }
    if (deferred_) {
        // The user asked for the payloads to go: none is shown from now on, although the
        // files lose theirs only once the writes handed out are done (and a start with
        // recording off strips them again, should a write fail or the daemon stop first).
        for (auto& [token, log] : logs_) {
            for (auto& r : log.records) forget_payload(r);
        }
        for (auto& [token, line] : inflight_) {
            for (auto& entry : line) {
                if (!entry.log) continue;
                for (auto& r : entry.log->records) forget_payload(r);
            }
        }
    }
    return {};
}

std::pair<std::size_t, std::uint64_t> MessageHistory::counts(const std::string& token) const {
    const MessageLog* l = log(token);
    if (l == nullptr) return {0, 0};
    return {l->records.size(), l->total};
}

std::optional<std::int64_t> MessageHistory::last_received(const std::string& token) const {
    const MessageLog* l = log(token);
    if (l == nullptr || l->records.empty()) return std::nullopt;
    return l->records.back().received_at;
}

std::vector<MessageSummary> MessageHistory::list(const std::string& token) const {
    std::vector<MessageSummary> out;
    const MessageLog* l = log(token);
    if (l == nullptr) return out;
    out.reserve(l->records.size());
    for (auto it = l->records.rbegin(); it != l->records.rend(); ++it) {
        out.push_back({it->received_at, it->id, it->channel_id, it->size, it->delivered,
                       it->has_payload()});
    }
    return out;
}

std::optional<std::string> MessageHistory::stored_payload(const std::string& token,
                                                          const MessageRecord& record) const {
    // What one file can hold, with room for lines that cut-short writes left.
    constexpr std::size_t FILE_LIMIT = 4 * PAYLOAD_FILE_ENTRIES * (STORED_PAYLOAD_LIMIT + 32);
    const persist::Path path = payload_path(dir_, token, *record.payload_file);
    auto content = persist::read_small(path, FILE_LIMIT);
    if (!content) {
        logger()->warn("could not read a recorded payload: {}", content.error().to_string());
        return std::nullopt;
    }
    if (!*content) return std::nullopt;
    const std::string line = payload_line(record, "");  // "{key} \n"
    const std::string_view prefix(line.data(), line.size() - 1);
    std::string_view rest = **content;
    std::optional<std::string_view> found;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;  // no line until it ends
        const std::string_view current = rest.substr(0, end);
        if (current.starts_with(prefix)) found = current.substr(prefix.size());
        rest.remove_prefix(end + 1);
    }
    // The whole text of `size` bytes, or not the payload.
    const std::size_t expected = (static_cast<std::size_t>(record.size) * 4 + 2) / 3;
    if (!found || found->size() != expected) return std::nullopt;
    return std::string(*found);
}

Payload MessageHistory::payload(const std::string& token, const std::string& id) const {
    const MessageLog* l = log(token);
    if (l == nullptr) return {};
    const MessageRecord* chosen = nullptr;
    for (auto it = l->records.rbegin(); it != l->records.rend(); ++it) {
        if (it->id != id) continue;
        if (it->has_payload()) {
            chosen = &*it;
            break;
        }
        if (chosen == nullptr) chosen = &*it;
    }
    if (chosen == nullptr) return {};
    if (chosen->size == 0) return {Payload::Kind::Empty, {}};
    std::optional<std::string> text = chosen->payload;
    if (!text && chosen->payload_file) text = stored_payload(token, *chosen);
    if (!text) return {};
    auto bytes = base64::decode_url_unpadded(*text);
    if (!bytes || !valid_utf8(*bytes)) return {Payload::Kind::Encrypted, {}};
    return {Payload::Kind::Text, std::move(*bytes)};
}

std::vector<std::uint32_t> MessageHistory::activity() const {
    std::vector<std::uint32_t> counts(DAY_HOURS, 0);
    const std::int64_t now_hour = hour_of(now());
    // now_hour is at least 0, so now_hour - 23 cannot overflow; stored hours are only compared.
    const std::int64_t first = now_hour - (DAY_HOURS - 1);
    for (const auto& [token, log] : logs_) {
        if (removing(token)) continue;
        for (const auto& h : log.hourly) {
            if (h.hour < first || h.hour > now_hour) continue;
            auto& slot = counts[static_cast<std::size_t>(h.hour - first)];
            slot = saturating_add(slot, h.count);
        }
    }
    return counts;
}

}  // namespace quelmar
