// trieq [--seq] [--prefix | --complete [--limit N] | --dump | --check | --id |
// --key] IMAGE: looks keys up in a double-array image, completes prefixes,
// lists it as entry lines or verifies its structure; in the packed form,
// also keys to their ids and back.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "arguments.h"
#include "image_reader.h"
#include "mapped_read_guard.h"
#include "packed_check.h"
#include "packed_reader.h"
#include "queries.h"
#include "structure_check.h"
#include "trie_messages.h"

#ifndef TRIEQ_VERSION
#error "TRIEQ_VERSION is set by the build"
#endif

namespace {

// The exit statuses, which kHelp describes to the user; a change here needs one there, and in
// run_packed_check, which returns the same numbers as literals.
constexpr int kAllFound = 0;
constexpr int kSomeNotFound = 1;
constexpr int kUnusable = 2;

const char kUsage[] =
    "Usage: trieq [--seq] [--prefix | --complete [--limit N] | --dump | --check | --id | --key] IMAGE\n";

const char kHelp[] =
    "Looks keys up in a double-array trie image written by strtrie or seqtrie.\n"
    "\n"
    "  (no option)  read keys from standard input, one per line, and print\n"
    "               KEY<tab>VALUE, or KEY<tab>not found, for each\n"
    "  --prefix     for each line print QUERY<tab>KEY<tab>VALUE for every key of\n"
    "               the image that is a prefix of it, shortest first\n"
    "               (QUERY<tab>not found when there is none)\n"
    "  --complete   for each line print QUERY<tab>KEY<tab>VALUE for every key that\n"
    "               begins with it, in key order (QUERY<tab>not found when none does)\n"
    "  --limit N    with --complete: at most N keys a line (0, the default: all)\n"
    "  --dump       print every key with its value in key order as the entry\n"
    "               lines (VALUE KEY) that rebuild the same image\n"
    "  --check      verify the image's structure and print its counts\n"
    "  --id         (packed form) for each key read print KEY<tab>ID, its rank\n"
    "               in key order from 0, or KEY<tab>not found\n"
    "  --key        (packed form) for each decimal id read print ID<tab>KEY, or\n"
    "               ID<tab>not found past the last id\n"
    "  --seq        keys are blank-separated integers, as seqtrie stores them\n"
    "  --help       show this help\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: 0 every key found (--dump: written, --check: sound); 1 some\n"
    "key not found (--prefix, --complete: some line without an answer; --dump: an unsound image or a key no entry line can hold,\n"
    "--check: not sound); 2 bad arguments or an unusable image.\n";

// Messages go to standard error, so that standard output holds nothing but answers and reports
// when it is piped on.
void say(const std::string& message) {
    std::fprintf(stderr, "trieq: %s\n", message.c_str());
    std::fflush(stderr);
}

// Hands back the status so that a caller can word the failure and leave in one statement, `return
// fail(...)`. Cases that end with kSomeNotFound use say and their own return instead.
int fail(const std::string& message) {
    say(message);
    return kUnusable;
}

// Makes arbitrary key or input bytes fit on one message line. Printable ASCII stays, except the
// quote and the backslash; the rest becomes \x and two hex digits, so the bytes a, quote, line
// feed give "a\x22\x0A". The loop variable is unsigned because a negative char would be printed
// with more than two digits.
std::string quoted_bytes(const std::string& bytes) {
    std::string text = "\"";
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            text.push_back(static_cast<char>(byte));
        } else {
            // An escape takes four characters and the closing NUL.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
        }
    }
    return text + "\"";
}

// Each branch ends with kUnusable. A missing image is the one error answered with the usage line
// instead of a sentence about a culprit.
int argument_failure(const ArgumentResult& result) {
    switch (result.error) {
    case ArgumentError::unknown_option:
        return fail("unknown option " + result.culprit + " (see trieq --help)");
    case ArgumentError::two_modes:
        return fail("only one of --prefix, --complete, --dump, --check, --id and --key can be given (" +
                    result.culprit + ")");
    case ArgumentError::bad_limit:
        return fail("--limit takes a decimal number of keys (0 for all), not " + quoted_bytes(result.culprit));
    case ArgumentError::limit_alone:
        return fail("--limit goes with --complete");
    case ArgumentError::extra_argument:
        return fail("only one image can be given (" + result.culprit + ")");
    case ArgumentError::missing_image:
    case ArgumentError::none:
        break;
    }
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
    return kUnusable;
}

// An image without cells gets the ratio 0 instead of a division by zero; 10 cells with 3 free give
// 0.7000.
void print_counts(const combtrie::ImageCheck& check) {
    double used = static_cast<double>(check.cells - check.free_cells);
    double ratio = check.cells == 0 ? 0.0 : used / static_cast<double>(check.cells);
    std::printf("sound: %s\nkeys: %" PRIu64 "\ncells: %" PRIu64 "\nfree cells: %" PRIu64 "\nfill ratio: %.4f\n",
                check.sound() ? "yes" : "no", check.keys, check.cells, check.free_cells, ratio);
}

// Here an unsound image is an answer and not a failure: it ends with status 1, and status 2 is
// left for files that could not be examined or output that could not be written.
int run_check(const std::string& image) {
    combtrie::ImageReader reader;
    int loaded = reader.load(image.c_str(), combtrie::ImageShape::any);
    // Saved at once, since any library call made before the message is worded may change errno.
    int error = errno;
    // A wrong length already settles the question, so the verdict is printed without counts: there
    // are no loaded cells to walk.
    if (loaded == combtrie::kImageBadLength) {
        say(image + ": " +
            (may_begin_with_root(image) ? "not a complete image: " + incomplete_reason(loaded, image) : kNotAnImage));
        std::printf("sound: no\n");
        return std::fflush(stdout) == 0 ? kSomeNotFound : fail("cannot write standard output");
    }
    if (loaded != combtrie::kImageOk) return fail(load_problem(loaded, image, error));

    combtrie::ImageCheck check = combtrie::check_image(reader.cells());
    for (const combtrie::CellProblem& problem : check.problems) say(image + ": " + describe(problem, reader));
    // The check counts more problems than it may keep. With 12 counted and 10 kept, ten are
    // described and the last message says "2 more problems".
    if (check.problem_count > check.problems.size()) {
        say(image + ": " + std::to_string(check.problem_count - check.problems.size()) + " more problems");
    }
    print_counts(check);
    // The stream's error flag is tested as well, because a write that failed earlier can be
    // followed by a flush that succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write standard output");
    return check.sound() ? kAllFound : kSomeNotFound;
}

// Each text finishes the sentence "key ... cannot be dumped: " that dump_keys builds, so it has to
// read on from there. The kinds come from entry_line_problem in queries.cpp, and a new kind needs
// a case here.
std::string dump_problem_reason(const DumpProblem& problem) {
    switch (problem.kind) {
    case DumpProblemKind::negative_value:
        return "its value is negative (see trieq --check)";
    case DumpProblemKind::line_feed_in_key:
        return "it holds a line feed, which would end its entry line";
    case DumpProblemKind::nul_in_key:
        return "it holds a NUL byte, which would end the text of its entry line (an image of integer sequences, "
               "as seqtrie writes? then use --seq)";
    case DumpProblemKind::white_space_first:
        return "it starts with white space, which strtrie skips after the value";
    case DumpProblemKind::carriage_return_last:
        return "it ends with a carriage return, which strtrie takes as part of the line end";
    case DumpProblemKind::partial_integer:
        return "its " + std::to_string(problem.key.size()) + " bytes are not a whole number of integers";
    case DumpProblemKind::none:
        break;
    }
    return "";
}

// Writes the dump of a reader whose structure is sound.
template <typename Reader>
int dump_keys(const Reader& reader, const Arguments& arguments) {
    // Holds a key only when dump_image returns kQueryUnwritableKey; for the other codes it is not
    // read.
    DumpProblem problem;
    int dumped = dump_image(reader, arguments.sequence_keys, stdout, problem);
    switch (dumped) {
    case combtrie::kImageOk:
        return kAllFound;
    // The position counts from 1 in listing order and names the first key that was refused.
    // "Nothing written" holds because dump_image looks at all the keys before it writes the first
    // line.
    case kQueryUnwritableKey:
        say(arguments.image + ": key " + std::to_string(problem.position) + " " + quoted_bytes(problem.key) +
             " (value " + std::to_string(problem.value) + ") cannot be dumped: " + dump_problem_reason(problem) +
             "; nothing written");
        return kSomeNotFound;
    case combtrie::kImageCorrupt:
        return fail(listing_problem(dumped, arguments.image));
    case combtrie::kImageCellsMissing:
        say(listing_problem(dumped, arguments.image));
        return kSomeNotFound;
    case combtrie::kPackedCorrupt:
        return fail(packed_problem(dumped, arguments.image, 0));
    case kQueryWriteFailed:
        return fail("cannot write standard output");
    // Every code without a case of its own is reported as a lack of memory, so a new code of
    // dump_image must be given its case above.
    default:
        return fail("out of memory");
    }
}

int run_dump(const combtrie::ImageReader& reader, const Arguments& arguments) {
    // Damage may leave a listing that looks complete (a file cut where a
    // run of free cells ends, with keys below the cut missing): only a sound
    // image is dumped.
    combtrie::ImageCheck check = combtrie::check_image(reader.cells());
    // Taking the front problem relies on an unsound check having kept at least one.
    if (!check.sound()) {
        say(arguments.image + ": not a sound image: " + describe(check.problems.front(), reader) +
            " (see trieq --check); nothing written");
        return kSomeNotFound;
    }
    return dump_keys(reader, arguments);
}

// The packed counterpart of the overload above. The code returned by check only says whether the
// walk could be carried out; the verdict is in the record it fills, so both have to be looked at,
// in this order.
int run_dump(const combtrie::PackedReader& reader, const Arguments& arguments) {
    combtrie::PackedCheck check;
    if (reader.check(check) != combtrie::kPackedOk) return fail("out of memory");
    if (!check.sound()) {
        say(arguments.image + ": not a sound packed file: " + check.problem + " (see trieq --check); nothing written");
        return kSomeNotFound;
    }
    return dump_keys(reader, arguments);
}

template <typename Reader>
int run_queries(const Reader& reader, const Arguments& arguments) {
    // Besides the number of unanswered lines this carries the line and token that made
    // answer_queries stop, which the messages below quote.
    QueryCounts counts;
    int answered =
        answer_queries(reader, arguments.mode, arguments.sequence_keys, stdin, stdout, counts, arguments.limit);
    if (answered == kQueryReadFailed) return fail("cannot read standard input");
    // These codes come from a completion walk that broke off. Answers to earlier lines have been
    // written by then, hence status 2 with a message that says so.
    if (answered == combtrie::kImageCorrupt || answered == combtrie::kImageCellsMissing || answered == combtrie::kPackedCorrupt) {
        return fail(arguments.image + ": not a sound " + (answered == combtrie::kPackedCorrupt ? "packed file" : "image") +
                    ": a completion leads to keys that cannot be listed (see trieq --check); the lines before it "
                    "are answered");
    }
    if (answered == combtrie::kImageNoMemory) return fail("out of memory");
    if (answered == kQueryNotASequence) {
        return fail("standard input, line " + std::to_string(counts.refused_line) + ": " +
                    quoted_bytes(counts.refused_token) +
                    " is not an integer (with --seq a query is integers separated by blanks)");
    }
    if (answered == kQueryWriteFailed) return fail("cannot write standard output");
    // One line without an answer is enough for status 1, however many others were answered.
    return counts.not_found == 0 ? kAllFound : kSomeNotFound;
}

// Turns the codes of answer_id_queries into messages and a status. It has no branch for memory,
// because a std::bad_alloc passes through to main.
int run_id_queries(const combtrie::PackedReader& reader, const Arguments& arguments) {
    QueryCounts counts;
    int answered = answer_id_queries(reader, arguments.sequence_keys, stdin, stdout, counts);
    if (answered == kQueryReadFailed) return fail("cannot read standard input");
    if (answered == kQueryNotAnId) {
        return fail("standard input, line " + std::to_string(counts.refused_line) + ": " +
                    quoted_bytes(counts.refused_token) + " is not an id (with --key a query is a decimal number)");
    }
    if (answered == kQueryWriteFailed) return fail("cannot write standard output");
    return counts.not_found == 0 ? kAllFound : kSomeNotFound;
}

// The packed form (triepack's) is told from an image by its first bytes.
int run_packed(const Arguments& arguments) {
    // Goes first because run_packed_check loads the file itself: a damaged file gets a report with
    // "sound: no" there, while the load below would end the run with status 2.
    if (arguments.mode == QueryMode::check) return run_packed_check(arguments.image);
    combtrie::PackedReader reader;
    int loaded = reader.load(arguments.image.c_str());
    int error = errno;
    if (loaded != combtrie::kPackedOk) return fail(packed_problem(loaded, arguments.image, error));
    if (arguments.mode == QueryMode::dump) return run_dump(reader, arguments);
    // Only --key reads ids. With --id the input lines are keys, so it goes through run_queries
    // like a lookup.
    if (arguments.mode == QueryMode::key) return run_id_queries(reader, arguments);
    return run_queries(reader, arguments);
}

// The file's first bytes choose the form before either reader is loaded, so the user need not say
// which it is. Both branches handle --check before their normal load, since a check must also
// accept files that such a load refuses.
int run(const Arguments& arguments) {
    if (combtrie::file_starts_packed(arguments.image.c_str())) return run_packed(arguments);
    if (arguments.mode == QueryMode::check) return run_check(arguments.image);
    // Refused before loading, so that neither mode reaches run_queries with an ImageReader, where
    // it would be answered as a plain lookup.
    if (arguments.mode == QueryMode::id || arguments.mode == QueryMode::key) {
        return fail(arguments.image + ": key ids are kept by the packed form only: make it with triepack " +
                    arguments.image + " PACKED and ask that file");
    }

    combtrie::ImageReader reader;
    int loaded = reader.load(arguments.image.c_str());
    int error = errno;
    if (loaded != combtrie::kImageOk) return fail(load_problem(loaded, arguments.image, error));
    if (arguments.mode == QueryMode::dump) return run_dump(reader, arguments);
    return run_queries(reader, arguments);
}

}  // namespace

// The order matters: help and version are answered before the error is looked at and before any
// file is touched, and the guard is set up once the image name is known and before run opens the
// file.
int main(int argc, char** argv) {
    Arguments arguments;
    ArgumentResult parsed = parse_arguments(argc, argv, arguments);
    if (arguments.help) {
        // Help that was asked for goes to standard output with status 0, while argument_failure
        // prints the same usage line to standard error with status 2.
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return std::fflush(stdout) == 0 ? kAllFound : kUnusable;
    }
    if (arguments.version) {
        std::printf("trieq (combtrie) %s\n", TRIEQ_VERSION);
        return std::fflush(stdout) == 0 ? kAllFound : kUnusable;
    }
    if (parsed.error != ArgumentError::none) return argument_failure(parsed);
    guard_mapped_reads("trieq", arguments.image.c_str());
    // Queries and listings let std::bad_alloc rise through run, so this is where it becomes a
    // message and status 2.
    try {
        return run(arguments);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
}
