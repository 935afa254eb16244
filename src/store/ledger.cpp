/*
 * Keeps, per token, the keys of pushes the app took and the time each was taken, both in memory
 * and in append-only segment files "{hex(token)}.{N}.taken" of "key time" lines. load rebuilds
 * each book from its segments, skipping cut, malformed, expired and duplicate lines. add records a
 * key and queues its line as pending. contribute, called when the token's log is written, turns
 * pending lines into appends on a FileChange and names segment files that can go, rewriting every
 * live entry once the files hold far more lines than entries. failed marks a book for such a
 * rewrite, and drop gives all of a token's segments to a change.
 */
#include "store/ledger.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"

namespace quelmar {
namespace {

constexpr std::string_view SEGMENT_EXTENSION = ".taken";
// What one segment may hold, cut lines included; a larger file is not one of ours.
constexpr std::size_t SEGMENT_FILE_LIMIT = 4 * TakenLedger::SEGMENT_LINES * 48;

// Two lowercase hex digits per byte, high nibble first: the token "ab" becomes "6162".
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

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Only the names we write: lowercase hex.
std::optional<std::string> token_of_stem(std::string_view stem) {
    // An empty or odd-length stem cannot be a name hex_of wrote.
    if (stem.empty() || stem.size() % 2 != 0) return std::nullopt;
    std::string token;
    token.reserve(stem.size() / 2);
    for (std::size_t i = 0; i < stem.size(); i += 2) {
        const int hi = hex_digit(stem[i]);
        const int lo = hex_digit(stem[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        token.push_back(static_cast<char>((hi << 4) | lo));
    }
    return token;
}

}  // namespace

std::size_t TakenLedger::KeyHash::operator()(const Key& key) const noexcept {
    // The key is a hash already: its first bytes spread well enough.
    std::size_t h = 0;
    std::memcpy(&h, key.data(), sizeof h);
    return h;
}

persist::Path TakenLedger::segment_path(const persist::Path& dir, std::string_view token,
                                        std::uint64_t number) {
    // For token "ab" and number 3 the name is "6162.3.taken".
    return dir / (hex_of(token) + "." + std::to_string(number) + std::string(SEGMENT_EXTENSION));
}

std::optional<std::pair<std::string, std::uint64_t>> TakenLedger::segment_of(
    std::string_view name) {
    if (!name.ends_with(SEGMENT_EXTENSION)) return std::nullopt;
    name.remove_suffix(SEGMENT_EXTENSION.size());
    // The last dot splits stem from number; a hex stem holds no dot of its own.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(dot + 1);
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Trailing text and leading zeros are rejected, so "6162.03.taken" is not read as segment 3
    // and each number has exactly one name.
    if (ec != std::errc{} || end != digits.data() + digits.size() ||
        (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    auto token = token_of_stem(name.substr(0, dot));
    if (!token) return std::nullopt;
    return std::pair{std::move(*token), number};
}

std::optional<TakenLedger::Key> TakenLedger::key_of(std::string_view text) {
    // Only text of exactly KEY_SIZE bytes becomes a key; the bytes are copied as they are.
    if (text.size() != KEY_SIZE) return std::nullopt;
    Key key;
    std::copy(text.begin(), text.end(), key.begin());
    return key;
}

void TakenLedger::load(std::int64_t now) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec);
    if (ec) return;  // no directory yet: nothing taken; another failure shows in the history's load
    std::map<std::string, std::vector<std::uint64_t>> found;
    // A failed step ends the scan, and the segments found before it are still loaded.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto segment = segment_of(it->path().filename().string())) {
            found[segment->first].push_back(segment->second);
        }
    }
    const std::int64_t cutoff = now - KEPT_FOR;
    for (auto& [token, numbers] : found) {
        // Sorting gives the entries segment order, and a key seen twice keeps its first
        // occurrence.
        std::sort(numbers.begin(), numbers.end());
        Book& book = books_[token];
        for (std::uint64_t number : numbers) {
            const persist::Path path = segment_path(dir_, token, number);
            auto content = persist::read_small(path, SEGMENT_FILE_LIMIT);
            Segment segment{number, 0, 0};
            if (!content || !*content) {
                // Kept as a segment (it goes once the token's entries are written afresh), but
                // what it held is not known.
                if (!content) {
                    log::logger(log::HISTORY)
                        ->warn("could not read what an app took: {}", content.error().to_string());
                }
                segment.lines = SEGMENT_LINES;
                book.rewrite = true;
                book.segments.push_back(segment);
                continue;
            }
            std::string_view rest = **content;
            while (!rest.empty()) {
                const auto end = rest.find('\n');
                if (end == std::string_view::npos) break;  // cut short: not a line of ours
                const std::string_view line = rest.substr(0, end);
                rest.remove_prefix(end + 1);
                // Every whole line counts, malformed ones included, so that they weigh in
                // contribute's rewrite threshold.
                ++segment.lines;
                const auto space = line.find(' ');
                if (space == std::string_view::npos) continue;
                auto key = key_of(line.substr(0, space));
                const std::string_view digits = line.substr(space + 1);
                std::int64_t at = 0;
                const auto [stop, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), at);
                if (!key || error != std::errc{} || stop != digits.data() + digits.size()) continue;
                // newest is taken before the expiry and duplicate checks, so a segment is not
                // dropped while any of its lines is within the window.
                segment.newest = std::max(segment.newest, at);
                if (at < cutoff || !book.keys.insert(*key).second) continue;
                book.entries.push_back(Entry{*key, at});
            }
            book.segments.push_back(segment);
        }
        // When more than ENTRY_LIMIT entries survive, the oldest leave memory; their lines stay on
        // disk until a rewrite.
        while (book.entries.size() > ENTRY_LIMIT) {
            book.keys.erase(book.entries.front().key);
            book.entries.pop_front();
        }
        // New segments are numbered past the highest one on disk, so an append never lands in an
        // existing file.
        book.next_number = numbers.back() + 1;
    }
}

bool TakenLedger::contains(const std::string& token, std::string_view key) const {
    auto it = books_.find(token);
    if (it == books_.end()) return false;
    auto k = key_of(key);
    return k && it->second.keys.count(*k) != 0;
}

// Returns false for text that is not a key and for a key the book already holds; either way
// nothing is queued.
bool TakenLedger::add(const std::string& token, std::string_view key, std::int64_t now) {
    auto k = key_of(key);
    if (!k) return false;
    Book& book = books_[token];
    if (!book.keys.insert(*k).second) return false;
    const Entry entry{*k, now};
    book.entries.push_back(entry);
    // The line waits in pending until contribute puts it into a change.
    append_line(book, entry);
    // This trims memory only: the dropped key's line remains in its segment.
    while (book.entries.size() > ENTRY_LIMIT) {
        book.keys.erase(book.entries.front().key);
        book.entries.pop_front();
    }
    return true;
}

void TakenLedger::adopt(const std::string& token, const std::vector<std::string>& keys,
                        std::int64_t now) {
    for (const auto& key : keys) add(token, key, now);
}

void TakenLedger::append_line(Book& book, const Entry& entry) {
    book.pending.append(entry.key.data(), entry.key.size());
    book.pending += ' ';
    book.pending += std::to_string(entry.at);
    book.pending += '\n';
    ++book.pending_lines;
    book.pending_newest = std::max(book.pending_newest, entry.at);
}

void TakenLedger::expire(Book& book, std::int64_t now) const {
    const std::int64_t cutoff = now - KEPT_FOR;
    // Only a prefix of the deque goes: the loop stops at the first entry within the window.
    while (!book.entries.empty() && book.entries.front().at < cutoff) {
        book.keys.erase(book.entries.front().key);
        book.entries.pop_front();
    }
}

void TakenLedger::contribute(const std::string& token, persist::FileChange& change,
                             std::int64_t now) {
    auto it = books_.find(token);
    if (it == books_.end()) return;
    Book& book = it->second;
    expire(book, now);
    std::size_t lines = book.pending_lines;
    for (const auto& segment : book.segments) lines += segment.lines;
    // With 10 live entries, a rewrite starts once segments and pending together hold more than 20
    // + SEGMENT_LINES lines.
    if (book.rewrite || lines > 2 * book.entries.size() + SEGMENT_LINES) {
        // Far more lines than entries (or lines that may be lost): the live entries afresh.
        for (const auto& segment : book.segments) {
            change.old_files.push_back(segment_path(dir_, token, segment.number));
        }
        book.segments.clear();
        book.pending.clear();
        book.pending_lines = 0;
        book.pending_newest = 0;
        // Every live entry is written again, so the lines that were pending are covered as long as
        // their entries survive.
        for (const auto& entry : book.entries) append_line(book, entry);
        book.rewrite = false;
    } else {
        // A segment whose every line has expired goes.
        const std::int64_t cutoff = now - KEPT_FOR;
        auto expired = [&](const Segment& s) { return s.newest < cutoff; };
        for (const auto& segment : book.segments) {
            if (expired(segment)) change.old_files.push_back(segment_path(dir_, token, segment.number));
        }
        std::erase_if(book.segments, expired);
    }
    std::string_view pending = book.pending;
    while (!pending.empty()) {
        // A new segment begins when there is none or the last one is full; numbers come only from
        // next_number.
        if (book.segments.empty() || book.segments.back().lines >= SEGMENT_LINES) {
            book.segments.push_back(Segment{book.next_number++, 0, 0});
        }
        Segment& segment = book.segments.back();
        // Whole lines, as many as the segment has room for.
        std::size_t cut = 0;
        std::size_t taken = 0;
        // Each pending line ends in "\n" (append_line writes it), so the search always finds a
        // line end.
        while (cut < pending.size() && segment.lines + taken < SEGMENT_LINES) {
            cut = pending.find('\n', cut) + 1;
            ++taken;
        }
        const persist::Path path = segment_path(dir_, token, segment.number);
        change.appends.emplace_back(path, std::string(pending.substr(0, cut)));
        segment.lines += taken;
        // Every segment filled here takes the whole batch's newest time, which can keep it longer
        // than its own lines need but never shorter.
        segment.newest = std::max(segment.newest, book.pending_newest);
        pending.remove_prefix(cut);
    }
    // Pending is now part of the change; if the write fails, failed() forces a rewrite, because
    // these lines leave memory here.
    book.pending.clear();
    book.pending_lines = 0;
    book.pending_newest = 0;
    // An empty book stays (its numbering goes on): a segment number is never used twice while
    // the token is registered, so no append meets a file that is still on its way out.
}

// The next contribute writes every live entry afresh in place of what the failed change carried.
void TakenLedger::failed(const std::string& token) {
    auto it = books_.find(token);
    if (it != books_.end()) it->second.rewrite = true;
}

// Every segment becomes an old file of the change, and the book is erased, so the token's
// numbering starts again from load or from zero.
void TakenLedger::drop(const std::string& token, persist::FileChange& change) {
    auto it = books_.find(token);
    if (it == books_.end()) return;
    for (const auto& segment : it->second.segments) {
        change.old_files.push_back(segment_path(dir_, token, segment.number));
    }
    books_.erase(it);
}

std::size_t TakenLedger::size(const std::string& token) const {
    auto it = books_.find(token);
    return it == books_.end() ? 0 : it->second.entries.size();
}

std::vector<std::string> TakenLedger::tokens() const {
    std::vector<std::string> out;
    for (const auto& [token, book] : books_) out.push_back(token);
    return out;
}

bool TakenLedger::waiting(const std::string& token) const {
    auto it = books_.find(token);
    // A book waits while it has lines not yet handed to a change, or while it needs a rewrite.
    return it != books_.end() && (it->second.pending_lines > 0 || it->second.rewrite);
}

}  // namespace quelmar
