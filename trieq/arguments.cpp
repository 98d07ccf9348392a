#include "arguments.h"

#include <string_view>

namespace {

bool set_mode(Arguments& arguments, QueryMode mode, bool& mode_given) {
    if (mode_given && arguments.mode != mode) return false;
    arguments.mode = mode;
    mode_given = true;
    return true;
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
    bool image_given = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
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
        } else if (argument == "--prefix" || argument == "--dump" || argument == "--check") {
            QueryMode mode = argument == "--prefix" ? QueryMode::prefix
                             : argument == "--dump" ? QueryMode::dump
                                                    : QueryMode::check;
            if (!set_mode(arguments, mode, mode_given)) fail_once(ArgumentError::two_modes, argument);
        } else if (argument == "--id" || argument == "--key") {
            QueryMode mode = argument == "--id" ? QueryMode::id : QueryMode::key;
            if (!set_mode(arguments, mode, mode_given)) fail_once(ArgumentError::two_modes, argument);
        } else {
            fail_once(ArgumentError::unknown_option, argument);
        }
    }
    if (arguments.help || arguments.version) return {};
    if (!image_given) fail_once(ArgumentError::missing_image, "");
    return result;
}
