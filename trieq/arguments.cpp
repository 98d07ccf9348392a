/*
 * Fills the Arguments record in one pass from left to right, then applies the rules that need the
 * whole line. A mistake does not end the pass: the first error is kept with its culprit and later
 * ones are dropped, so a --help or --version further on is still seen. The helpers settle clashes
 * between modes and read the number of --limit.
 */
#include "arguments.h"

#include <charconv>
#include <string_view>

namespace {

// The flag tells a mode that was asked for from the default one. `--dump --dump` passes, while
// `--dump --check` returns false and leaves dump in place.
bool set_mode(Arguments& arguments, QueryMode mode, bool& mode_given) {
    if (mode_given && arguments.mode != mode) return false;
    arguments.mode = mode;
    mode_given = true;
    return true;
}

// A decimal number of at most 19 digits, nothing else.
bool parse_limit(std::string_view text, uint64_t& limit) {
    // Nineteen digits stay below 2^64 (about 1.8 * 10^19), so the conversion below cannot
    // overflow. Signs and blanks are refused here too.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), limit);
    return parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size();
}

}  // namespace

ArgumentResult parse_arguments(int argc, const char* const* argv, Arguments& arguments) {
    arguments = Arguments{};
    ArgumentResult result;
    auto fail_once = [&](ArgumentError error, std::string_view culprit) {
        if (result.error != ArgumentError::none) return;
        result.error = error;
        result.culprit = culprit;
    };

    bool mode_given = false;
    bool limit_given = false;
    bool image_given = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // A lone "-" and an empty argument are too short to be options and count as the image
        // name.
        bool is_option = !options_ended && argument.size() > 1 && argument[0] == '-';
        if (!is_option) {
            if (image_given) {
                fail_once(ArgumentError::extra_argument, argument);
                continue;
            }
            arguments.image = argument;
            image_given = true;
        } else if (argument == "--") {
            options_ended = true;
        } else if (argument == "--help" || argument == "-h") {
            arguments.help = true;
        } else if (argument == "--version") {
            arguments.version = true;
        } else if (argument == "--seq") {
            arguments.sequence_keys = true;
        } else if (argument == "--limit" || argument.starts_with("--limit=")) {
            std::string_view value;
            if (argument != "--limit") {
                value = argument.substr(8);
            } else if (i + 1 < argc) {
                value = argv[++i];
            }
            // A --limit at the end of the line leaves the value empty, which is refused. `--limit
            // --dump` takes "--dump" as the value and refuses that.
            if (!parse_limit(value, arguments.limit)) fail_once(ArgumentError::bad_limit, value);
            limit_given = true;
        } else if (argument == "--prefix" || argument == "--complete" || argument == "--dump" ||
                   argument == "--check") {
            QueryMode mode = argument == "--prefix"     ? QueryMode::prefix
                             : argument == "--complete" ? QueryMode::complete
                             : argument == "--dump"     ? QueryMode::dump
                                                        : QueryMode::check;
            if (!set_mode(arguments, mode, mode_given)) fail_once(ArgumentError::two_modes, argument);
        } else if (argument == "--id" || argument == "--key") {
            QueryMode mode = argument == "--id" ? QueryMode::id : QueryMode::key;
            if (!set_mode(arguments, mode, mode_given)) fail_once(ArgumentError::two_modes, argument);
        } else {
            fail_once(ArgumentError::unknown_option, argument);
        }
    }
    // The fresh result drops any error noted during the pass.
    if (arguments.help || arguments.version) return {};
    // Tested only after the pass because --complete may follow --limit.
    if (limit_given && arguments.mode != QueryMode::complete) fail_once(ArgumentError::limit_alone, "");
    if (!image_given) fail_once(ArgumentError::missing_image, "");
    return result;
}
