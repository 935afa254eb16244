// The data files as start-up reads them, from bytes a crash, a full disk or a hand edit may have
// left: state.json (Store::open), one app's message log (MessageHistory::open) with a payload file
// beside it, and ntfy.json (the resume cursor), each with the same repair and quarantine as at
// start-up, in a data directory of its own.
// Input: one byte chooses the file, the rest is its content.
// Properties:
//   - a file the reader accepts loads with every registration (or record) it holds, and what is
//     loaded writes and reads back as the same value;
//   - a file it refuses is set aside as ".corrupt", byte for byte, and the default takes its place;
//   - after a message log is loaded, only payload files it refers to are left, whatever it says
//     of them; a push recorded on top of it reads back the same after a restart, payload too;
//   - a loaded ntfy provider passes the checks a submitted one does: its address is normalised and
//     usable, and its login never travels in the clear.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz.hpp"
#include "store/history.hpp"
#include "store/state.hpp"
#include "transport/ntfy/subscription.hpp"

using namespace quelmar;
namespace fs = std::filesystem;

namespace {

// A data directory for the whole run, on a memory file system where there is one: every write
// is synced.
const fs::path& home() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                           std::string("/quelmar-fuzz-XXXXXX");
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        ::setenv("XDG_DATA_HOME", tmpl.c_str(), 1);
        return fs::path(tmpl);
    }();
    static const bool cleaned_at_exit = std::atexit([] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }) == 0;
    (void)cleaned_at_exit;
    return dir;
}

void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads `bytes` as the file's reader does, without the quarantine.
template <class T>
Result<T> read(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc) return std::move(doc).error();
    return T::from_json(*doc);
}

template <class T>
void round_trips(const T& value) {
    auto text = json::pretty(value.to_json());
    FUZZ_CHECK(static_cast<bool>(text));
    auto again = read<T>(*text);
    FUZZ_CHECK(static_cast<bool>(again) && *again == value);
}

void state_file(std::string_view bytes, const fs::path& dir) {
    const fs::path path = dir / "state.json";
    put(path, bytes);
    auto store = Store::open(path);
    FUZZ_CHECK(static_cast<bool>(store));
    const State& state = store->state();
    auto expected = read<State>(bytes);
    if (expected) {
        FUZZ_CHECK(!fs::exists(dir / "state.json.corrupt"));
        FUZZ_CHECK(state.registrations.size() == expected->registrations.size());
        for (std::size_t i = 0; i < state.registrations.size(); ++i) {
            FUZZ_CHECK(state.registrations[i].token == expected->registrations[i].token);
            FUZZ_CHECK(state.registrations[i].service == expected->registrations[i].service);
        }
    } else {
        FUZZ_CHECK(state == State{});
        FUZZ_CHECK(!fs::exists(path));
        FUZZ_CHECK(get(dir / "state.json.corrupt") == bytes);
    }
    if (state.provider.is_ntfy()) {
        const auto& config = state.provider.ntfy_config();
        auto url = ntfy::normalize_url(config.url);
        FUZZ_CHECK(static_cast<bool>(url) && *url == config.url);
        FUZZ_CHECK(!ntfy::login_problem(config));
    }
    round_trips(state);
}

void message_log(std::string_view bytes, const fs::path& dir, bool record_payloads) {
    const fs::path messages = dir / "messages";
    const std::string token = "tok";
    const fs::path path = MessageHistory::path_for(messages, token);
    put(path, bytes);
    // Payload files 0 and 1 beside it, holding the same bytes: whatever the log says of where
    // its payloads lie is read from something.
    put(MessageHistory::payload_path(messages, token, 0), bytes);
    put(MessageHistory::payload_path(messages, token, 1), bytes);
    const auto clock = [] { return std::int64_t{1'700'000'000}; };
    auto history = MessageHistory::open(messages, record_payloads, clock);
    const MessageLog* log = history.log(token);
    auto expected = read<MessageLog>(bytes);
    if (expected) {
        FUZZ_CHECK(log != nullptr);
        FUZZ_CHECK(log->records.size() == expected->records.size());
        FUZZ_CHECK(log->total == expected->total);
        round_trips(*log);
    } else {
        FUZZ_CHECK(log == nullptr || *log == MessageLog{});
        FUZZ_CHECK(get(fs::path(path.string() + ".corrupt")) == bytes);
    }
    for (std::uint64_t number : {0, 1}) {
        const bool referred = log != nullptr && std::any_of(log->records.begin(), log->records.end(),
                                                            [&](const MessageRecord& r) {
                                                                return r.payload_file == number;
                                                            });
        FUZZ_CHECK(fs::exists(MessageHistory::payload_path(messages, token, number)) == referred);
    }
    // What the management interface shows, and a push arriving on top of what was loaded.
    for (const auto& summary : history.list(token)) (void)history.payload(token, summary.id);
    (void)history.counts(token);
    (void)history.activity();
    (void)history.last_received(token);
    if (history.record_received(token, "chan", "id", "payload")) {
        FUZZ_CHECK(history.log(token) != nullptr);
        FUZZ_CHECK(history.log(token)->records.size() <= 50);
        // Taken is remembered, whatever the loaded taken list held.
        if (history.mark_delivered(token, "chan", "id")) {
            FUZZ_CHECK(history.taken(token, "chan", "id") == std::optional<bool>(true));
        }
        auto again = MessageHistory::open(messages, true, clock);
        FUZZ_CHECK(again.log(token) != nullptr && *again.log(token) == *history.log(token));
        const Payload expected =
            record_payloads ? Payload{Payload::Kind::Text, "payload"} : Payload{};
        FUZZ_CHECK(again.payload(token, "id") == expected);
    }
}

void cursor_file(std::string_view bytes, const fs::path& dir) {
    put(dir / "ntfy.json", bytes);
    // A cursor counts only for the server it names (or for any, when it names none).
    const std::string url = "https://ntfy.example";
    auto cursor = ntfy::load_cursor(url);
    auto doc = json::parse(bytes);
    if (cursor) {
        FUZZ_CHECK(static_cast<bool>(doc) && doc->is_object());
        const auto* since = doc->get_object().if_contains("since");
        FUZZ_CHECK(since != nullptr && since->is_string() && *cursor == since->get_string());
        const auto* server = doc->get_object().if_contains("url");
        FUZZ_CHECK(server == nullptr || (server->is_string() && server->get_string() == url));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t kind = in.byte();
    const std::string_view bytes = in.rest();
    const fs::path dir = home() / "quelmar";
    switch (kind % 4) {
        case 0: state_file(bytes, dir); break;
        case 1: message_log(bytes, dir, true); break;
        case 2: message_log(bytes, dir, false); break;
        case 3: cursor_file(bytes, dir); break;
    }
    fs::remove_all(dir);
    return 0;
}
