/*
 * Applies file changes on a worker thread of its own, in queue order, and reports each outcome
 * back on the loop executor. apply() queues a change under the mutex and folds it into any waiting
 * job for the same path, so each path has at most one queued job. run() takes one job at a time,
 * applies it without holding the lock, and posts all of that job's callbacks with its single
 * result. drain() and drain_for() block until the queue is empty and no job is in flight. The
 * destructor lets run() finish every queued job before it joins the thread.
 */
#include "store/file_writer.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <boost/asio/post.hpp>

namespace quelmar::persist {

namespace {
// Process-wide writer set through set_shared(); a writer being destroyed clears it only while it
// is still the one set.
FileWriter* shared_writer = nullptr;
}

FileWriter::FileWriter(boost::asio::any_io_executor loop)
    : loop_(std::move(loop)), thread_([this] { run(); }) {}

FileWriter::~FileWriter() {
    if (shared_writer == this) shared_writer = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so run() cannot miss it between checking its predicate and going to
        // sleep.
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

FileWriter* FileWriter::shared() {
    return shared_writer;
}

void FileWriter::set_shared(FileWriter* writer) {
    shared_writer = writer;
}

void FileWriter::write(Path path, std::string bytes, Done done) {
    apply(FileChange{std::move(path), std::move(bytes), {}, {}}, std::move(done));
}

void FileWriter::remove(Path path, Done done) {
    apply(FileChange{std::move(path), std::nullopt, {}, {}}, std::move(done));
}

// Folds a newer change into an older queued one. Appends to files that the newer change deletes
// are dropped, and a file the newer change appends to is no longer deleted. The newer content
// replaces the older.
void merge(FileChange& older, FileChange&& newer) {
    auto removed_by_newer = [&](const std::pair<Path, std::string>& append) {
        return std::find(newer.old_files.begin(), newer.old_files.end(), append.first) !=
               newer.old_files.end();
    };
    std::erase_if(older.appends, removed_by_newer);
    for (auto& append : newer.appends) {
        std::erase(older.old_files, append.first);
        auto same = std::find_if(older.appends.begin(), older.appends.end(),
                                 [&](const auto& other) { return other.first == append.first; });
        if (same != older.appends.end()) {
            // A line both carry (a payload whose first write had not been reported done when the
            // newer change was made, so it carries the line again) is appended once.
            std::unordered_set<std::string_view> lines;
            // For example, held "a\nb\n" and fresh "b\nc" give the set {"a\n", "b\n"}, so only "c"
            // is added, leaving "a\nb\nc". A last line without '\n' is its own entry and does not
            // match the same text ending in '\n'.
            std::string_view held = same->second;
            for (std::size_t at = 0; at < held.size();) {
                const std::size_t end = held.find('\n', at);
                const std::size_t stop = end == std::string_view::npos ? held.size() : end + 1;
                lines.insert(held.substr(at, stop - at));
                at = stop;
            }
            std::string added;
            std::string_view fresh = append.second;
            for (std::size_t at = 0; at < fresh.size();) {
                const std::size_t end = fresh.find('\n', at);
                const std::size_t stop = end == std::string_view::npos ? fresh.size() : end + 1;
                const std::string_view line = fresh.substr(at, stop - at);
                if (lines.count(line) == 0) added += line;
                at = stop;
            }
            same->second += added;
        } else {
            older.appends.push_back(std::move(append));
        }
    }
    for (auto& path : newer.old_files) older.old_files.push_back(std::move(path));
    older.bytes = std::move(newer.bytes);
}

void FileWriter::apply(FileChange change, Done done) {
    {
        std::lock_guard lock(mutex_);
        auto waiting = std::find_if(queue_.begin(), queue_.end(),
                                    [&](const Job& j) { return j.change.path == change.path; });
        if (waiting != queue_.end()) {
            // Only the latest content matters; it takes the older one's place in the line.
            merge(waiting->change, std::move(change));
            // Every merged caller's callback is kept, and all of them receive the one result of
            // the combined write. A job that run() has already taken is no longer in the queue, so
            // a change made during its write starts a new job.
            waiting->done.push_back(std::move(done));
        } else {
            Job job{std::move(change), {}};
            job.done.push_back(std::move(done));
            queue_.push_back(std::move(job));
        }
    }
    wake_.notify_one();
}

void FileWriter::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

bool FileWriter::drain_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

std::uint64_t FileWriter::writes_done() const {
    std::lock_guard lock(mutex_);
    return writes_done_;
}

void FileWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything is written
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // Keeps drain() from returning while the popped job is being applied outside the lock.
        busy_ = true;
        lock.unlock();

        Status result = persist::apply(job.change);
        // Callbacks run on the loop, not on this thread; empty ones are skipped.
        boost::asio::post(loop_, [done = std::move(job.done), result = std::move(result)] {
            for (const auto& d : done) {
                if (d) d(result);
            }
        });

        lock.lock();
        busy_ = false;
        // Counts jobs, so several calls merged into one write count once.
        ++writes_done_;
        if (queue_.empty()) idle_.notify_all();
    }
}

}  // namespace quelmar::persist
