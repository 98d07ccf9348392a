#pragma once
// The command line of trieq: one image file name and the options that choose
// what is done with it.

#include <cstdint>
#include <string>

enum class QueryMode {
    lookup,  // each input line is a key: its value or "not found"
    prefix,  // each input line: every key of the image that is a prefix of it
    complete,  // each input line: every key of the image that begins with it
    dump,    // every key of the image as an entry line
    check,   // the image's structure verified, its counts printed
    id,      // packed form: each input line is a key: its id or "not found"
    key,     // packed form: each input line is an id: its key or "not found"
};

struct Arguments {
    QueryMode mode = QueryMode::lookup;
    bool sequence_keys = false;  // keys are integer sequences, 4 bytes each
    uint64_t limit = 0;          // --complete: at most this many keys a line (0: all)
    bool help = false;
    bool version = false;
    std::string image;
};

enum class ArgumentError {
    none,
    unknown_option,   // culprit: the option
    two_modes,        // culprit: the second of --prefix, --complete, --dump, --check, --id, --key
    bad_limit,        // culprit: what follows --limit, not a decimal number (or nothing)
    limit_alone,      // --limit without --complete
    missing_image,
    extra_argument,   // culprit: a second file name
};

struct ArgumentResult {
    ArgumentError error = ArgumentError::none;
    std::string culprit;
};

// Reads argv[1..argc-1]. Options and the image name may come in any order;
// "--" makes every later argument a file name. --help and --version win over
// everything else (no error is reported when either is given).
ArgumentResult parse_arguments(int argc, const char* const* argv, Arguments& arguments);
