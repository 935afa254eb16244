// What the randomised simulations share: a clock and a random source they drive, a scratch
// directory, how a broken promise is reported, and which seeds run.
// A failing seed is printed; QUELMAR_SIM_SEED=<seed> replays just that one, QUELMAR_SIM_SEEDS=<n>
// runs seeds 1 to n instead of the default count, QUELMAR_SIM_TRACE=<n> shows the last n steps
// of a failing seed.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "distributor/distributor.hpp"
#include "quelmar/json.hpp"
#include "store/history.hpp"
#include "store/persist.hpp"
#include "store/state.hpp"

namespace quelmar::sim {

using namespace std::chrono_literals;

class SimClock final : public MonotonicClock {
  public:
    Instant now() override { return now_; }
    Instant now_ = Instant{} + 1000h;
};

// Channel ids and topics are numbered, so that a trace reads easily; everything else random
// comes from the seed.
class SimRandom final : public Random {
  public:
    explicit SimRandom(std::mt19937_64& rng) : rng_(rng) {}
    std::uint32_t uniform(std::uint32_t low, std::uint32_t high) override {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(rng_);
    }
    std::string uuid_v4() override { return "ch" + std::to_string(++ids_); }
    std::string topic() override { return "tp" + std::to_string(++ids_); }

  private:
    std::mt19937_64& rng_;
    int ids_ = 0;
};

// A scratch directory on a memory file system when there is one: the stores sync every write.
inline std::filesystem::path scratch_root() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// A broken promise, thrown out of the step that found it.
struct Failure {
    std::string what;
};

// What the state file and the message logs of tokens tok0 ... tok(N-1) hold on disk, read again
// only when a file was replaced (every write renames a new file in), and checked against the
// engine's memory: memory equals disk after every step.
class DiskMirror {
  public:
    explicit DiskMirror(int tokens) : logs_(static_cast<std::size_t>(tokens)) {}

    // Throws a Failure naming what differs.
    void check(Distributor& engine, const std::filesystem::path& state_dir,
               const std::filesystem::path& history_dir) {
        if (changed(state_dir / "state.json", state_seen_)) {
            auto stored = Store::open(state_dir / "state.json");
            if (!stored) throw Failure{"cannot read the state file: " + stored.error().to_string()};
            disk_state_ = stored->state();
        }
        if (disk_state_ != engine.state()) throw Failure{"the state in memory differs from the disk"};
        for (std::size_t i = 0; i < logs_.size(); ++i) {
            auto& [seen, disk] = logs_[i];
            const std::string token = "tok" + std::to_string(i);
            const auto path = MessageHistory::path_for(history_dir, token);
            if (changed(path, seen)) {
                auto on_disk = persist::read_or_recover<MessageLog>(
                    path, "", MessageLog{},
                    [](const json::Json& j) { return MessageLog::from_json(j); });
                if (!on_disk) throw Failure{"cannot read a message log: " + on_disk.error().to_string()};
                disk = std::move(*on_disk);
            }
            const MessageLog* in_memory = engine.history().log(token);
            if ((in_memory ? *in_memory : MessageLog{}) != disk) {
                throw Failure{"the message log of " + token + " in memory differs from the disk: " +
                              (in_memory ? json::compact_lossy(in_memory->to_json()) : "none") +
                              " against " + json::compact_lossy(disk.to_json())};
            }
        }
    }

    // Reads everything again at the next check (the files may have been replaced in place).
    void forget() {
        state_seen_ = {};
        disk_state_ = {};
        for (auto& log : logs_) log = {};
    }

  private:
    struct Seen {
        ino_t inode = 0;
        bool exists = false;
    };
    static bool changed(const std::filesystem::path& path, Seen& seen) {
        struct stat st {};
        const bool exists = ::stat(path.c_str(), &st) == 0;
        if (exists == seen.exists && (!exists || st.st_ino == seen.inode)) return false;
        seen = {exists ? st.st_ino : 0, exists};
        return true;
    }

    Seen state_seen_;
    State disk_state_;
    std::vector<std::pair<Seen, MessageLog>> logs_;
};

// The seeds to run: the one QUELMAR_SIM_SEED names, else 1 to QUELMAR_SIM_SEEDS (or `count`).
inline std::vector<std::uint64_t> seeds_to_run(std::uint64_t count) {
    std::vector<std::uint64_t> seeds;
    if (const char* one = std::getenv("QUELMAR_SIM_SEED")) {
        seeds.push_back(std::strtoull(one, nullptr, 10));
        return seeds;
    }
    if (const char* n = std::getenv("QUELMAR_SIM_SEEDS")) count = std::strtoull(n, nullptr, 10);
    for (std::uint64_t s = 1; s <= count; ++s) seeds.push_back(s);
    return seeds;
}

// The report of a failing seed: what broke, the last steps that led there, how to replay it.
template <class Trace>
std::string failure_report(std::uint64_t seed, const Failure& f, const Trace* trace,
                           std::size_t shown) {
    if (const char* n = std::getenv("QUELMAR_SIM_TRACE")) shown = std::strtoull(n, nullptr, 10);
    std::ostringstream out;
    out << "seed " << seed << ": " << f.what << "\n";
    if (trace != nullptr) {
        const std::size_t from = trace->size() > shown ? trace->size() - shown : 0;
        out << "last steps:\n";
        for (std::size_t i = from; i < trace->size(); ++i) out << "  " << (*trace)[i] << "\n";
    }
    out << "replay with QUELMAR_SIM_SEED=" << seed;
    return out.str();
}

}  // namespace quelmar::sim
