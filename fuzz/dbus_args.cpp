// The a{sv} argument of Distributor2.Register and Unregister, as any app on the bus may send it:
// every D-Bus type in the values, nested variants, arrays of many elements and large strings.
// The message is built with sd-bus itself from the input and read back as the distributor's
// methods read it (Message::read_string_entries: the string values of the keys it knows, each up
// to its limit, every other value skipped where it lies).
// Input: for each entry, a byte for the key (one of the known keys or a text), then the value:
// a byte tree that picks the type (strings, numbers, arrays, dictionaries, structs, variants)
// and the contents, with element counts and sizes from the input.
// Properties: reading gives the entries or an error, never a crash, and reads the whole
// argument; a known key whose first value is a plain string is found with that text (cut to its
// limit) and its whole length, and a key that was not written is never found.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "bus/message.hpp"
#include "fuzz.hpp"

using namespace quelmar;

namespace {

constexpr const char* KEYS[] = {"service", "token", "description", "vapid"};
constexpr std::size_t LIMITS[] = {255, 16, 101, 0};

// A bus that is never connected, only so that sd-bus lets us create messages: it has an fd of
// its own (one end of a socket pair) and has started its handshake.
sd_bus* offline_bus() {
    static sd_bus* bus = [] {
        sd_bus* b = nullptr;
        int fds[2];
        if (sd_bus_new(&b) < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0 ||
            sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
            std::abort();
        }
        return b;
    }();
    return bus;
}

// Limits for one input, so that a run stays fast: the fault to find is in the reading, not in
// how much the machine can allocate.
struct Budget {
    std::size_t elements = 100'000;
    std::size_t bytes = 8u << 20;
};

// A complete single type, chosen by the input.
std::string pick_type(fuzz::Input& in, int depth) {
    static constexpr char basic[] = "sogbynqiuxtdh";
    const std::uint8_t b = in.byte();
    const std::uint8_t kind = b % 20;
    if (depth >= 6 || kind < 12) return std::string(1, basic[b % 12]);  // no 'h' from here
    switch (kind) {
        case 12: return "a" + pick_type(in, depth + 1);
        case 13: return "a{s" + pick_type(in, depth + 1) + "}";
        case 14: return "a{" + std::string(1, basic[in.byte() % 12]) + pick_type(in, depth + 1) + "}";
        case 15: return "(" + pick_type(in, depth + 1) + pick_type(in, depth + 1) + ")";
        case 16: return "a{sv}";
        case 17: return "aa{sv}";
        default: return "v";
    }
}

std::size_t end_of_type(std::string_view sig, std::size_t i) {
    switch (sig[i]) {
        case 'a': return end_of_type(sig, i + 1);
        case '(':
        case '{': {
            const char close = sig[i] == '(' ? ')' : '}';
            ++i;
            while (sig[i] != close) i = end_of_type(sig, i);
            return i + 1;
        }
        default: return i + 1;
    }
}

bool append(sd_bus_message* m, std::string_view sig, fuzz::Input& in, Budget& budget, int depth);

std::string text(fuzz::Input& in, Budget& budget) {
    // Mostly short texts from the input; now and then a long one (up to 1 MiB) of one byte.
    const std::uint8_t b = in.byte();
    if (b >= 0xF0) {
        std::size_t n = std::min<std::size_t>(in.u32() % (1u << 20), budget.bytes);
        budget.bytes -= n;
        return std::string(n, static_cast<char>('a' + b % 26));
    }
    // A D-Bus string ends at its first NUL, as sd-bus takes it.
    std::string_view t = in.text(b);
    return std::string(t.substr(0, t.find('\0')));
}

bool append_basic(sd_bus_message* m, char type, fuzz::Input& in, Budget& budget) {
    switch (type) {
        case 's': return sd_bus_message_append_basic(m, 's', text(in, budget).c_str()) >= 0;
        case 'o': return sd_bus_message_append_basic(m, 'o', std::string(in.text(64)).c_str()) >= 0;
        case 'g': return sd_bus_message_append_basic(m, 'g', std::string(in.text(16)).c_str()) >= 0;
        case 'd': {
            double d;
            std::uint64_t bits = (std::uint64_t{in.u32()} << 32) | in.u32();
            std::memcpy(&d, &bits, sizeof d);
            return sd_bus_message_append_basic(m, 'd', &d) >= 0;
        }
        default: {
            std::uint64_t v = (std::uint64_t{in.u32()} << 32) | in.u32();
            return sd_bus_message_append_basic(m, type, &v) >= 0;
        }
    }
}

bool append(sd_bus_message* m, std::string_view sig, fuzz::Input& in, Budget& budget, int depth) {
    if (budget.elements == 0) return false;
    --budget.elements;
    const std::string type(sig.substr(0, end_of_type(sig, 0)));
    switch (type[0]) {
        case 'a': {
            const std::string element = type.substr(1);
            if (element == "y") {
                // A byte array of any size up to 4 MiB, in one piece.
                std::size_t n = std::min<std::size_t>(in.u32() % (4u << 20), budget.bytes);
                budget.bytes -= n;
                const std::string bytes(n, '\x5a');
                return sd_bus_message_append_array(m, 'y', bytes.data(), n) >= 0;
            }
            const std::string contents =
                element[0] == '{' ? element.substr(1, element.size() - 2) : element;
            if (sd_bus_message_open_container(m, 'a', element.c_str()) < 0) return false;
            std::size_t count = in.byte();
            if (count >= 0xF0) count = in.u32() % 65536;  // many elements, mostly repeated
            for (std::size_t i = 0; i < count && budget.elements > 0; ++i) {
                if (element[0] == '{') {
                    if (sd_bus_message_open_container(m, 'e', contents.c_str()) < 0) return false;
                    if (!append(m, contents, in, budget, depth + 1)) return false;
                    const std::size_t key_end = end_of_type(contents, 0);
                    if (!append(m, std::string_view(contents).substr(key_end), in, budget, depth + 1))
                        return false;
                    if (sd_bus_message_close_container(m) < 0) return false;
                } else if (!append(m, element, in, budget, depth + 1)) {
                    return false;
                }
            }
            return sd_bus_message_close_container(m) >= 0;
        }
        case '(': {
            const std::string contents = type.substr(1, type.size() - 2);
            if (sd_bus_message_open_container(m, 'r', contents.c_str()) < 0) return false;
            for (std::size_t i = 0; i < contents.size(); i = end_of_type(contents, i)) {
                if (!append(m, std::string_view(contents).substr(i), in, budget, depth + 1))
                    return false;
            }
            return sd_bus_message_close_container(m) >= 0;
        }
        case 'v': {
            const std::string inner = pick_type(in, depth + 1);
            if (sd_bus_message_open_container(m, 'v', inner.c_str()) < 0) return false;
            if (!append(m, inner, in, budget, depth + 1)) return false;
            return sd_bus_message_close_container(m) >= 0;
        }
        default: return append_basic(m, type[0], in, budget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(offline_bus(), &raw, "org.unifiedpush.Distributor.Quelmar",
                                       "/org/unifiedpush/Distributor",
                                       "org.unifiedpush.Distributor2", "Register") < 0) {
        std::abort();
    }
    bus::Message message = bus::Message::adopt(raw);
    Budget budget;
    // The entries, as the app wrote them; the first one of a key is what counts.
    bus::Dict written;
    bool built = sd_bus_message_open_container(raw, 'a', "{sv}") >= 0;
    while (built && !in.empty()) {
        const std::uint8_t k = in.byte();
        std::string key = k < 0x80 ? KEYS[k % 4] : std::string(in.text(32));
        key.resize(std::strlen(key.c_str()));  // what sd-bus takes of it
        const std::string type = pick_type(in, 1);
        // A known key with a plain string value: remember its text.
        fuzz::Input copy = in;
        Budget before = budget;
        built = sd_bus_message_open_container(raw, 'e', "sv") >= 0 &&
                sd_bus_message_append_basic(raw, 's', key.c_str()) >= 0 &&
                sd_bus_message_open_container(raw, 'v', type.c_str()) >= 0 &&
                append(raw, type, in, budget, 2) && sd_bus_message_close_container(raw) >= 0 &&
                sd_bus_message_close_container(raw) >= 0;
        if (built && type == "s" && !written.count(key)) {
            written.emplace(key, text(copy, before));
        } else if (built && !written.count(key)) {
            written.emplace(key, bus::Unsupported{type});
        }
    }
    // A value that sd-bus refused to write (a text that is not UTF-8, a bad object path or
    // signature) is no message anyone could send.
    if (!built || sd_bus_message_close_container(raw) < 0 || sd_bus_message_seal(raw, 1, 0) < 0) {
        return 0;
    }

    // Small limits, so that inputs reach beyond them.
    std::vector<bus::WantedKey> keys;
    for (std::size_t i = 0; i < std::size(KEYS); ++i) keys.push_back({KEYS[i], LIMITS[i]});
    auto entries = message.read_string_entries(keys);
    if (!entries) return 0;
    FUZZ_CHECK(message.at_end());
    for (std::size_t i = 0; i < std::size(KEYS); ++i) {
        const char* key = KEYS[i];
        auto found = entries->find(key);
        auto it = written.find(key);
        if (it == written.end()) {
            FUZZ_CHECK(found == entries->end());
            continue;
        }
        const auto* text = it->second.get_if<std::string>();
        if (text == nullptr) continue;
        // Found with its whole length, and of its text no more than the key's limit.
        FUZZ_CHECK(found != entries->end() && found->second.length == text->size() &&
                   found->second.text == text->substr(0, LIMITS[i]));
    }
    return 0;
}
