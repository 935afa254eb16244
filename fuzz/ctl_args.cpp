// quelmarctl's command line, as the user types it.
// Input: the words, separated by NUL bytes.
// Properties: parsing never fails other than with a usage message; what it accepts names a known
// command with a word count within that command's bounds and only options that command takes,
// and the help texts can be built for it.
#include <string>
#include <vector>

#include "ctl/args.hpp"
#include "fuzz.hpp"

using namespace quelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string_view rest = fuzz::text_of(data, size);
    while (!rest.empty() && args.size() < 64) {
        auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    }
    auto parsed = ctl::parse(args);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().to_string().empty());
        return 0;
    }
    const ctl::Invocation& call = *parsed;
    if (call.command == nullptr) {
        FUZZ_CHECK(call.help || call.version || call.words.empty());
        (void)ctl::general_help();
        return 0;
    }
    FUZZ_CHECK(ctl::find_command(call.command->name) == call.command);
    (void)ctl::command_help(*call.command);
    if (!call.help) {
        FUZZ_CHECK(call.words.size() >= call.command->min_words);
        FUZZ_CHECK(call.words.size() <= call.command->max_words);
    }
    for (const auto& [name, value] : call.options) {
        bool known = false;
        for (const auto& option : call.command->options) {
            if (option.name != name) continue;
            known = true;
            FUZZ_CHECK(!option.value.empty() || value.empty());  // a flag has no value
        }
        FUZZ_CHECK(known);
        FUZZ_CHECK(call.has(name));
    }
    return 0;
}
