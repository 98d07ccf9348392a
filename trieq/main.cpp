// trieq [--seq] [--prefix | --dump | --check] IMAGE: looks keys up in a
// double-array image, lists it as entry lines or verifies its structure.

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
#include "image_check.h"
#include "image_reader.h"
#include "mapped_read_guard.h"
#include "queries.h"

#ifndef TRIEQ_VERSION
#error "TRIEQ_VERSION is set by the build"
#endif

namespace {

// The exit statuses promised in kHelp. kSomeNotFound also stands for an image that --check or
// --dump finds unsound and for a key that cannot be dumped.
constexpr int kAllFound = 0;
constexpr int kSomeNotFound = 1;
constexpr int kUnusable = 2;

const char kUsage[] = "Usage: trieq [--seq] [--prefix | --dump | --check] IMAGE\n";

const char kHelp[] =
    "Looks keys up in a double-array trie image written by strtrie or seqtrie.\n"
    "\n"
    "  (no option)  read keys from standard input, one per line, and print\n"
    "               KEY<tab>VALUE, or KEY<tab>not found, for each\n"
    "  --prefix     for each line print QUERY<tab>KEY<tab>VALUE for every key of\n"
    "               the image that is a prefix of it, shortest first\n"
    "               (QUERY<tab>not found when there is none)\n"
    "  --dump       print every key with its value in key order as the entry\n"
    "               lines (VALUE KEY) that rebuild the same image\n"
    "  --check      verify the image's structure and print its counts\n"
    "  --seq        keys are blank-separated integers, as seqtrie stores them\n"
    "  --help       show this help\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: 0 every key found (--dump: written, --check: sound); 1 some\n"
    "key not found (--dump: an unsound image or a key no entry line can hold,\n"
    "--check: not sound); 2 bad arguments or an unusable image.\n";

// Messages go to standard error, so standard output carries nothing but answers, entry lines or
// counts.
void say(const std::string& message) {
    std::fprintf(stderr, "trieq: %s\n", message.c_str());
    std::fflush(stderr);
}

// Returns the status so that a caller can report and leave in one statement, return fail(...).
int fail(const std::string& message) {
    say(message);
    return kUnusable;
}

// Makes arbitrary key bytes visible on one message line. The quote and the backslash are escaped
// too, so the text can be read back without doubt: the bytes a, tab, quote become "a\x09\x22".
std::string quoted_bytes(const std::string& bytes) {
    std::string text = "\"";
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            text.push_back(static_cast<char>(byte));
        } else {
            // Four characters and the terminating NUL are written, so 8 bytes are enough.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
        }
    }
    return text + "\"";
}

// Errors with a culprit name it; a missing image has none to name and gets the usage line instead.
// The case for none is there to complete the switch, as main calls this for real errors only.
int argument_failure(const ArgumentResult& result) {
    switch (result.error) {
    case ArgumentError::unknown_option:
        return fail("unknown option " + result.culprit + " (see trieq --help)");
    case ArgumentError::two_modes:
        return fail("only one of --prefix, --dump and --check can be given (" + result.culprit + ")");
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

// Why a file cannot be a whole image, worded after "IMAGE: not a complete
// image: ".
std::string incomplete_reason(int code, const std::string& image) {
    struct stat info;
    bool sized = stat(image.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    long long length = sized ? static_cast<long long>(info.st_size) : -1;
    switch (code) {
    case kImageBadLength:
        if (!sized) return "not a whole number of 8-byte cells";
        // The length was refused although it divides by 8, so the file has too many cells. A file
        // of 12 bytes goes on to the next line.
        if (length % 8 == 0) return std::to_string(length) + " bytes is more cells than an image can have";
        return std::to_string(length) + " bytes is not a multiple of 8 (a truncated file?)";
    case kImageTooShort:
        if (length == 0) return "the file is empty";
        // Whole cells are counted: 32 bytes give "4 cells", one short of the root and the free
        // tail.
        return (sized ? std::to_string(length / 8) + (length / 8 == 1 ? " cell" : " cells")
                      : std::string("too few cells")) +
               ", fewer than the root and the four free cells that end every image";
    case kImageNoRoot:
        return "cell 0 is not the root, which is base 1, check 0";
    // Of the codes incomplete_problem passes on, kImageBadTail is the one that ends up here.
    default:
        return "it does not end with exactly four free cells after its last cell in use (a truncated file?)";
    }
}

// False when the file's first bytes cannot be those of the root cell (base
// 1, check 0, little-endian) that begins every image: then it is no image
// at all, not a damaged one. A file that cannot be read again (a pipe) may
// be one.
bool may_begin_with_root(const std::string& image) {
    static constexpr unsigned char kRoot[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat info;
    unsigned char first[8];
    // Only a regular file is read. The -1 for anything else makes the result below true without a
    // look at first, which is then not filled.
    ssize_t got = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? pread(fd, first, sizeof first, 0) : -1;
    close(fd);
    // A file shorter than a cell is compared as far as it goes: the 4 bytes 1, 0, 0, 0 may be a
    // truncated root, while text such as "key" fails at its first byte.
    return got <= 0 || std::memcmp(first, kRoot, static_cast<size_t>(got)) == 0;
}

const char kNotAnImage[] = "not an image: it does not begin with the root cell (base 1, check 0) of every image";

// The first bytes are tested before the reason is worded, so a file of some other kind is not
// described as a truncated image.
std::string incomplete_problem(int code, const std::string& image) {
    if (!may_begin_with_root(image)) return image + ": " + kNotAnImage;
    return image + ": not a complete image: " + incomplete_reason(code, image) + " (see trieq --check)";
}

// The failure of ImageReader::load, worded; errno is the one load left.
std::string load_problem(int code, const std::string& image, int error) {
    switch (code) {
    case kImageCannotOpen:
        return "cannot open " + image + ": " + std::strerror(error);
    case kImageReadFailed:
        return "cannot read " + image + ": " + std::strerror(error);
    case kImageBadLength:
    case kImageTooShort:
    case kImageNoRoot:
    case kImageBadTail:
        return incomplete_problem(code, image);
    default:
        return "out of memory reading " + image;
    }
}

// Reads the cell without a bounds check; the number has to come from a check of this same reader.
std::string cell_text(const ImageReader& reader, uint32_t cell) {
    const Unit& unit = reader.cells()[cell];
    return "cell " + std::to_string(cell) + " (base " + std::to_string(unit.base) + ", check " +
           std::to_string(unit.check) + ")";
}

// problem must stem from check_image on this reader's cells, since its cell number is used as an
// index and subtracted from the size.
std::string describe(const CellProblem& problem, const ImageReader& reader) {
    // The tail's length, from the number of its first cell: 50 cells with the tail from cell 44
    // make 6. The other kinds leave it unused.
    uint64_t tail = reader.size() - problem.cell;
    switch (problem.kind) {
    case CellProblemKind::no_root:
        return "the file is empty: an image has at least its root cell";
    case CellProblemKind::bad_root:
        return cell_text(reader, 0) + ": not the root, which is base 1, check 0";
    case CellProblemKind::bad_node_base:
        return cell_text(reader, problem.cell) + ": a node with a base below 1";
    case CellProblemKind::childless_node:
        return cell_text(reader, problem.cell) + ": a node without children";
    case CellProblemKind::bad_end_of_key:
        return cell_text(reader, problem.cell) + ": an end-of-key cell whose base is not negative";
    case CellProblemKind::shared_base:
        return cell_text(reader, problem.cell) + ": a node whose base another node has too";
    case CellProblemKind::stray_cell:
        return cell_text(reader, problem.cell) + ": not free, but its check names no node";
    case CellProblemKind::missing_free_tail:
        return "the image ends with " + std::to_string(tail) + " free cells, not 4";
    case CellProblemKind::extra_free_tail:
        return "the image ends with " + std::to_string(tail) + " free cells, not 4 (from cell " +
               std::to_string(problem.cell) + ")";
    case CellProblemKind::no_keys:
        return "no key is reached from the root (an image holds at least one key)";
    }
    // Not reached for a kind of the enumeration, as each has its case; with no default label a
    // compiler can point out a kind added without one.
    return "";
}

void print_counts(const ImageCheck& check) {
    double used = static_cast<double>(check.cells - check.free_cells);
    // An image without cells would divide by zero, so its ratio is set to 0. With 10 cells, 4 of
    // them free, the line reads 0.6000; the root counts as used.
    double ratio = check.cells == 0 ? 0.0 : used / static_cast<double>(check.cells);
    std::printf("sound: %s\nkeys: %" PRIu64 "\ncells: %" PRIu64 "\nfree cells: %" PRIu64 "\nfill ratio: %.4f\n",
                check.sound() ? "yes" : "no", check.keys, check.cells, check.free_cells, ratio);
}

// Loads the image itself instead of taking a reader from run, because it asks for ImageShape::any
// and treats a bad length as a finding, not as a failure. Status 1 means the image was judged
// unsound, 2 that no judgement could be made or printed.
int run_check(const std::string& image) {
    ImageReader reader;
    int loaded = reader.load(image.c_str(), ImageShape::any);
    // Saved at once: the calls made while wording the message may change errno.
    int error = errno;
    // A length that is no whole image leaves no cells to check, yet it settles the question, so
    // the verdict goes to standard output without counts.
    if (loaded == kImageBadLength) {
        say(image + ": " +
            (may_begin_with_root(image) ? "not a complete image: " + incomplete_reason(loaded, image) : kNotAnImage));
        std::printf("sound: no\n");
        return std::fflush(stdout) == 0 ? kSomeNotFound : fail("cannot write standard output");
    }
    if (loaded != kImageOk) return fail(load_problem(loaded, image, error));

    ImageCheck check = check_image(reader.cells());
    for (const CellProblem& problem : check.problems) say(image + ": " + describe(problem, reader));
    // problems keeps the first findings while problem_count covers all: with 50 found and 24 kept,
    // this reports 26 more.
    if (check.problem_count > check.problems.size()) {
        say(image + ": " + std::to_string(check.problem_count - check.problems.size()) + " more problems");
    }
    print_counts(check);
    // ferror also catches a write that failed earlier, when the last fflush has nothing left to
    // send and succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write standard output");
    return check.sound() ? kAllFound : kSomeNotFound;
}

// Completes the phrase "cannot be dumped: " in run_dump. Only a key refused by dump_image has a
// reason; for none the text is empty.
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
        // Sequence keys store each integer in 4 bytes, so a key of 6 bytes holds one integer and
        // half of another.
        return "its " + std::to_string(problem.key.size()) + " bytes are not a whole number of integers";
    case DumpProblemKind::none:
        break;
    }
    return "";
}

int run_dump(const ImageReader& reader, const Arguments& arguments) {
    // Damage may leave a listing that looks complete (a file cut where a
    // run of free cells ends, with keys below the cut missing): only a sound
    // image is dumped.
    ImageCheck check = check_image(reader.cells());
    if (!check.sound()) {
        // front() relies on an unsound check having recorded at least one problem. The first is
        // enough here; --check lists the others.
        say(arguments.image + ": not a sound image: " + describe(check.problems.front(), reader) +
            " (see trieq --check); nothing written");
        return kSomeNotFound;
    }
    DumpProblem problem;
    int dumped = dump_image(reader, arguments.sequence_keys, stdout, problem);
    switch (dumped) {
    case kImageOk:
        return kAllFound;
    // problem is filled for this result. Its position counts from 1 in the order the keys are
    // listed.
    case kQueryUnwritableKey:
        say(arguments.image + ": key " + std::to_string(problem.position) + " " + quoted_bytes(problem.key) +
             " (value " + std::to_string(problem.value) + ") cannot be dumped: " + dump_problem_reason(problem) +
             "; nothing written");
        return kSomeNotFound;
    case kImageCorrupt:
        return fail(arguments.image + ": two nodes share a base, the keys cannot be listed (see trieq --check)");
    case kImageCellsMissing:
        say(arguments.image + ": a node has no cells in the image, so the keys below it cannot be listed " +
            "(a truncated file? see trieq --check); nothing written");
        return kSomeNotFound;
    case kQueryWriteFailed:
        return fail("cannot write standard output");
    default:
        return fail("out of memory");
    }
}

// Turns the result of answer_queries into an exit status. Failures of the streams or of a query's
// form give 2, even if answers have already been written; a query without a match gives 1.
int run_queries(const ImageReader& reader, const Arguments& arguments) {
    QueryCounts counts;
    int answered = answer_queries(reader, arguments.mode, arguments.sequence_keys, stdin, stdout, counts);
    if (answered == kQueryReadFailed) return fail("cannot read standard input");
    if (answered == kQueryNotASequence) {
        // refused_line and refused_token are set for this result alone, and the answers to the
        // lines before it are already out.
        return fail("standard input, line " + std::to_string(counts.refused_line) + ": " +
                    quoted_bytes(counts.refused_token) +
                    " is not an integer (with --seq a query is integers separated by blanks)");
    }
    if (answered == kQueryWriteFailed) return fail("cannot write standard output");
    // Empty input has no query that failed, so it ends with kAllFound.
    return counts.not_found == 0 ? kAllFound : kSomeNotFound;
}

int run(const Arguments& arguments) {
    // Has to come before the load below, which accepts fewer files: run_check does its own
    // loading.
    if (arguments.mode == QueryMode::check) return run_check(arguments.image);

    ImageReader reader;
    int loaded = reader.load(arguments.image.c_str());
    int error = errno;
    // Queries and dumps need a loaded image, so any load failure ends with status 2, including the
    // bad length that --check reports as 1.
    if (loaded != kImageOk) return fail(load_problem(loaded, arguments.image, error));
    if (arguments.mode == QueryMode::dump) return run_dump(reader, arguments);
    return run_queries(reader, arguments);
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    ArgumentResult parsed = parse_arguments(argc, argv, arguments);
    // Help and version are answered before parsed.error is looked at, so an error returned along
    // with either flag is not reported.
    if (arguments.help) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return std::fflush(stdout) == 0 ? kAllFound : kUnusable;
    }
    if (arguments.version) {
        std::printf("trieq (combtrie) %s\n", TRIEQ_VERSION);
        return std::fflush(stdout) == 0 ? kAllFound : kUnusable;
    }
    if (parsed.error != ArgumentError::none) return argument_failure(parsed);
    // Called before run, where the image is first loaded and read. The pointer stays valid because
    // arguments lives unchanged until main returns.
    guard_mapped_reads("trieq", arguments.image.c_str());
    // Checking an image and answering a block of queries both report lack of memory by this
    // exception, which becomes status 2 here instead of ending the program abnormally.
    try {
        return run(arguments);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
}
