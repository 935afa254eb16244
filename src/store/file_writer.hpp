// The thread that writes the data files, so that the event loop never waits for the disk.
//
// The loop hands it the latest content of a file (serialized already) or the removal of one, and
// goes on; the thread replaces the file through persist (temporary sibling, fsync, rename) and
// reports the outcome back on the loop's executor. It owns nothing but the paths and bytes handed
// to it: never sd-bus, the engine's state or an Asio object of the loop. A file that is handed a
// newer content while its older one still waits is written once, with the newer content (and the
// files both refer to); every caller of the two hears that outcome. Different files are written
// in the order handed over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "store/persist.hpp"

namespace quelmar::persist {

// What a waiting change becomes when a newer one of the same file comes: the newer content, with
// the lines both append (to one file, in the order they came, a line both carry once; none to a
// file the newer one removes), and the removals of both (less a file the newer one appends to).
void merge(FileChange& older, FileChange&& newer);

class FileWriter {
  public:
    // Runs on the loop's executor once the content handed over (or a newer one) is on disk, or
    // the write failed (the file is then as it was).
    using Done = std::function<void(const Status&)>;

    explicit FileWriter(boost::asio::any_io_executor loop);
    // Writes what was handed over, then stops; outcomes not yet reported are dropped.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void write(Path path, std::string bytes, Done done);
    // A missing file is fine.
    void remove(Path path, Done done);
    // A file with the files it refers to (persist::apply).
    void apply(FileChange change, Done done);
    // Waits until everything handed over so far has been written (tests).
    void drain();
    // The same, for at most `limit` (a stop of the daemon); false when writes still wait.
    bool drain_for(std::chrono::milliseconds limit);

    // Writes and fsyncs carried out (a content that was replaced while waiting is not counted).
    [[nodiscard]] std::uint64_t writes_done() const;

    // The writer that files owned outside the engine (the ntfy cursor) go through; nullptr
    // (the default) writes them on the caller's thread.
    static FileWriter* shared();
    static void set_shared(FileWriter* writer);

  private:
    struct Job {
        FileChange change;
        std::vector<Done> done;
    };
    void run();

    boost::asio::any_io_executor loop_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;  // at most one waiting job per path
    bool busy_ = false;
    bool stopping_ = false;
    std::uint64_t writes_done_ = 0;
    std::thread thread_;
};

}  // namespace quelmar::persist
