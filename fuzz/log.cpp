// The logger, as the user sets it up (the filter in QUELMAR_LOG) and as everything else feeds it
// (the arguments of every line: app names, tokens, server texts, error chains).
// Input: a filter text, a format text and the arguments, each after a length byte.
// Properties: no raw control character (C0, DEL, C1), no line or paragraph separator, no
// bidirectional control, no invisible format character and no byte that is not UTF-8 ever leaves
// the logger from an argument,
// and each argument takes about 256 bytes at most; the filter never fails.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fuzz.hpp"

using namespace quelmar;

namespace {

// Whether `text` holds only well-formed UTF-8 and no character that must be escaped.
bool plain(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t n = b0 < 0x80 ? 1 : b0 < 0xC2 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF5 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        char32_t c = n == 1 ? b0 : b0 & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
            (c >= 0x200B && c <= 0x200F) || c == 0x061C || c == 0xFEFF) {
            return false;
        }
        i += n;
    }
    return true;
}

struct Lines : log::Sink {
    std::vector<std::string> messages;
    void write(log::Level, std::string_view, std::string_view message) override {
        messages.emplace_back(message);
    }
};

// The logger also writes every line to standard error; the fuzzer's own output goes there too.
struct QuietStderr {
    int saved = ::dup(STDERR_FILENO);
    QuietStderr() {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const auto filter = log::parse_filter(in.text());
    (void)filter.level_of(in.text());

    // The format is ours in real code: keep it plain so that what the line holds beyond it is
    // exactly what the arguments brought.
    std::string format(in.text(64));
    std::erase_if(format, [](char c) { return !plain(std::string_view(&c, 1)); });
    std::vector<std::string> args;
    while (!in.empty() && args.size() < 3) args.emplace_back(in.text(in.byte() % 2 ? 4000 : 255));
    args.resize(3);

    static auto logger = log::logger("quelmard::fuzz");
    static auto lines = std::make_shared<Lines>();
    static bool added = (logger->add_sink(lines), logger->set_level(log::Level::trace), true);
    (void)added;
    lines->messages.clear();
    {
        QuietStderr quiet;
        logger->info(format, args[0], args[1], std::string_view(args[2]));
    }
    FUZZ_CHECK(lines->messages.size() == 1);
    const std::string& message = lines->messages[0];
    FUZZ_CHECK(plain(message));
    FUZZ_CHECK(message.size() <= format.size() + 3 * (log::detail::ARGUMENT_LIMIT + 32));
    for (const auto& arg : args) {
        const std::string shown = log::detail::shown(arg);
        FUZZ_CHECK(plain(shown));
        FUZZ_CHECK(shown.size() <= log::detail::ARGUMENT_LIMIT + 32);
        // A backslash is shown doubled, so that no argument reads like an escape.
        if (plain(arg) && arg.find('\\') == std::string::npos &&
            arg.size() <= log::detail::ARGUMENT_LIMIT) {
            FUZZ_CHECK(shown == arg);
        }
    }
    return 0;
}
