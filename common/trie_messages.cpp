/*
 * Turns the result codes of loading an image or a packed file, and the findings of the structure
 * check, into message text; the functions return strings and print nothing. For an image that was
 * read but has the wrong shape, load_problem goes through incomplete_problem, which looks at the
 * file again by name: first its opening bytes, to tell a foreign file from a damaged image, then
 * its length, to give figures. The wording of a check finding instead takes its figures from the
 * cells the reader still holds.
 */
#include "trie_messages.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packed_reader.h"

// The length comes from a fresh stat of the name, not from the load. It stays -1 for a pipe or a
// name that cannot be examined, and the wording then does without figures.
std::string incomplete_reason(int code, const std::string& image) {
    struct stat info;
    bool sized = stat(image.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    long long length = sized ? static_cast<long long>(info.st_size) : -1;
    switch (code) {
    case combtrie::kImageBadLength:
        if (!sized) return "not a whole number of 8-byte cells";
        // A whole number of cells refused for its length can only be too many; 20 bytes, by
        // contrast, leaves a remainder of 4 and gets the next message.
        if (length % 8 == 0) return std::to_string(length) + " bytes is more cells than an image can have";
        return std::to_string(length) + " bytes is not a multiple of 8 (a truncated file?)";
    case combtrie::kImageTooShort:
        // An unknown length is -1, so it is not mistaken for an empty file. A file of 24 bytes
        // goes on to read "3 cells, fewer than the root...".
        if (length == 0) return "the file is empty";
        return (sized ? std::to_string(length / 8) + (length / 8 == 1 ? " cell" : " cells")
                      : std::string("too few cells")) +
               ", fewer than the root and the four free cells that end every image";
    case combtrie::kImageNoRoot:
        return "cell 0 is not the root, which is base 1, check 0";
    default:
        // Of the codes load_problem passes on, kImageBadTail is the one that ends here.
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
    ssize_t got = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? pread(fd, first, sizeof first, 0) : -1;
    close(fd);
    // Only the bytes obtained are compared, so a file cut to 3 bytes still passes if they are 1,
    // 0, 0. An empty file or a failed read passes too, which leaves the verdict to
    // incomplete_reason.
    return got <= 0 || std::memcmp(first, kRoot, static_cast<size_t>(got)) == 0;
}

// A const at namespace scope is private to its file unless declared extern, and users of the
// header must be able to link to this one.
extern const char kNotAnImage[];
const char kNotAnImage[] = "not an image: it does not begin with the root cell (base 1, check 0) of every image";

namespace {

// The root test comes first, so a text file of 10 bytes is called no image rather than a truncated
// one.
std::string incomplete_problem(int code, const std::string& image) {
    if (!may_begin_with_root(image)) return image + ": " + kNotAnImage;
    return image + ": not a complete image: " + incomplete_reason(code, image) + " (see trieq --check)";
}

}  // namespace

// The caller passes errno as saved right after the load, since later calls may change it; only the
// open and read failures use it.
std::string load_problem(int code, const std::string& image, int error) {
    switch (code) {
    case combtrie::kImageCannotOpen:
        return "cannot open " + image + ": " + std::strerror(error);
    case combtrie::kImageReadFailed:
        return "cannot read " + image + ": " + std::strerror(error);
    case combtrie::kImageBadLength:
    case combtrie::kImageTooShort:
    case combtrie::kImageNoRoot:
    case combtrie::kImageBadTail:
        return incomplete_problem(code, image);
    default:
        return "out of memory reading " + image;
    }
}

namespace {

// The index is not checked: `cell` must be below reader.size().
std::string cell_text(const combtrie::ImageReader& reader, uint32_t cell) {
    const combtrie::Unit& unit = reader.cells()[cell];
    return "cell " + std::to_string(cell) + " (base " + std::to_string(unit.base) + ", check " +
           std::to_string(unit.check) + ")";
}

}  // namespace

std::string describe(const combtrie::CellProblem& problem, const combtrie::ImageReader& reader) {
    // For the two tail kinds problem.cell is where the free cells at the end begin: with 100 cells
    // and cell 93, the tail is 7.
    uint64_t tail = reader.size() - problem.cell;
    switch (problem.kind) {
    // An empty image has no cell 0, so this text must not be built with cell_text.
    case combtrie::CellProblemKind::no_root:
        return "the file is empty: an image has at least its root cell";
    case combtrie::CellProblemKind::bad_root:
        return cell_text(reader, 0) + ": not the root, which is base 1, check 0";
    case combtrie::CellProblemKind::bad_node_base:
        return cell_text(reader, problem.cell) + ": a node with a base below 1";
    case combtrie::CellProblemKind::childless_node:
        return cell_text(reader, problem.cell) + ": a node without children";
    case combtrie::CellProblemKind::bad_end_of_key:
        return cell_text(reader, problem.cell) + ": an end-of-key cell whose base is not negative";
    case combtrie::CellProblemKind::shared_base:
        return cell_text(reader, problem.cell) + ": a node whose base another node has too";
    case combtrie::CellProblemKind::stray_cell:
        return cell_text(reader, problem.cell) + ": not free, but its check names no node";
    case combtrie::CellProblemKind::missing_free_tail:
        return "the image ends with " + std::to_string(tail) + " free cells, not 4";
    case combtrie::CellProblemKind::extra_free_tail:
        return "the image ends with " + std::to_string(tail) + " free cells, not 4 (from cell " +
               std::to_string(problem.cell) + ")";
    case combtrie::CellProblemKind::no_keys:
        return "no key is reached from the root (an image holds at least one key)";
    }
    // Each case above returns, so only a kind without a case gets here.
    return "";
}

// The second text says that nothing was written, so it is true only if the caller has put out no
// keys before the failure.
std::string listing_problem(int code, const std::string& image) {
    if (code == combtrie::kImageCorrupt) return image + ": two nodes share a base, the keys cannot be listed (see trieq --check)";
    return image + ": a node has no cells in the image, so the keys below it cannot be listed " +
           "(a truncated file? see trieq --check); nothing written";
}

std::string packed_problem(int code, const std::string& file, int error) {
    switch (code) {
    case combtrie::kPackedCannotOpen:
        return "cannot open " + file + ": " + std::strerror(error);
    case combtrie::kPackedReadFailed:
        return "cannot read " + file + ": " + std::strerror(error);
    case combtrie::kPackedBadVersion:
        return file + ": a packed file of a version this program does not read";
    case combtrie::kPackedOldVersion:
        return file + ": a packed file of an older version: run triepack again on its image";
    case combtrie::kPackedBadByteOrder:
        return file + ": not a sound packed file: its byte order mark is wrong";
    case combtrie::kPackedBadSize:
        return file + ": not a complete packed file: its length is not the one its header gives (a truncated file?)";
    case combtrie::kPackedBadLayout:
        return file + ": not a sound packed file: its header's counts and offsets do not fit together (see trieq --check)";
    case combtrie::kPackedCorrupt:
        return file + ": not a sound packed file: a node is reached twice or a key lies outside the tail (see trieq "
                      "--check); nothing written";
    // A code without a case above is also reported as lack of memory, so a new code needs its own
    // case.
    default:
        return "out of memory reading " + file;
    }
}
