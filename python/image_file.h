#pragma once
// Opening an image file for the Python module, in either form: the image or
// its packed form (triepack's), told apart by the file's first bytes, and the
// queries on whichever is open. Opening maps the file and
// refuses what cannot be a whole image; the whole structure is verified
// apart, once, before the keys are first counted or listed, so that opening
// stays cheap however large the image is (lookups need no check: every index
// they touch is bounded by the size).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "structure_check.h"
#include "image_reader.h"
#include "completion.h"
#include "mapped_file.h"
#include "packed_reader.h"

enum : int {
    kOpenOk = 0,
    kOpenCannotOpen = -1,  // errno says why
    kOpenReadFailed = -2,  // errno says why
    kOpenBadLength = -3,   // not a whole number of 8-byte cells (or too many)
    kOpenNoMemory = -4,
    kOpenEmpty = -5,       // no cells at all
    kOpenNotSound = -6,    // see OpenedImage::problem
    kOpenIncomplete = -7,  // cannot be a whole image: see OpenedImage::load_result
    kOpenPackedRefused = -8,  // a packed file that cannot be read: see OpenedImage::load_result
};

struct OpenedImage {
    combtrie::ImageReader reader;
    combtrie::PackedReader packed;
    bool is_packed = false;  // `packed` is open, not `reader`
    int error_number = 0;  // errno, for kOpenCannotOpen and kOpenReadFailed
    int load_result = 0;   // ImageReader's code, for kOpenIncomplete; PackedReader's, for kOpenPackedRefused
};

// The reader's queries (see image_reader.h), on whichever form is open.
bool find_key(const OpenedImage& image, std::string_view key, int32_t& value);
void lookup_keys(const OpenedImage& image, std::span<const std::string_view> keys, std::span<combtrie::Lookup> results);
int prefixes_of(const OpenedImage& image, std::string_view text, std::vector<combtrie::PrefixMatch>& matches);
int visit_keys(const OpenedImage& image, const std::function<void(const std::string& key, int32_t value)>& visit);

// The keys that begin with a prefix, one at a time in key order, on
// whichever form is open (see completion.h). The image must outlive the walk.
class KeyWalk {
public:
    void start(const OpenedImage& image, std::string_view prefix);
    bool next() { return packed_ ? packed_walk_.next() : image_walk_.next(); }
    std::string_view key() const { return packed_ ? packed_walk_.key() : image_walk_.key(); }
    int32_t value() const { return packed_ ? packed_walk_.value() : image_walk_.value(); }
    // kImageOk, or why the walk stopped early (the reader's code).
    int status() const { return packed_ ? packed_walk_.status() : image_walk_.status(); }

private:
    bool packed_ = false;
    combtrie::ImageCompletion image_walk_;
    combtrie::PackedCompletion packed_walk_;
};

// The number of keys: the packed header's count, or the image's end-of-key
// cells (a cell whose check is its own index: label 0 under its base), one
// pass over the cells. Exact for a sound structure, which this does not
// verify (see check_structure).
uint64_t count_keys(const OpenedImage& image);

// Why a packed file cannot be read (kOpenPackedRefused), worded.
std::string packed_refusal_text(int load_result);

// Loads the image at `path`, mapped, or with `copy` read into memory (see
// read_file_copy); on failure `image.reader` is empty.
int open_image(const char* path, OpenedImage& image, bool copy = false);

// Reads the whole file at `path` into `file` instead of mapping it, so that
// no change of the file by another program can reach the bytes. Returns
// kOpenOk, kOpenCannotOpen or kOpenReadFailed (with `error_number`) or
// kOpenNoMemory.
int read_file_copy(const char* path, MappedFile& file, int& error_number);

// The structure check of an opened image.
struct StructureCheck {
    int result = kOpenOk;   // kOpenOk or kOpenNotSound
    uint64_t keys = 0;      // when sound
    uint64_t cells = 0;
    uint64_t free_cells = 0;
    uint64_t tail_bytes = 0;  // packed only
    uint64_t file_bytes = 0;  // packed only
    combtrie::CellProblem problem{};  // the first problem found, for kOpenNotSound
    std::string packed_problem;  // the same for a packed file
};

// Verifies the whole structure (may throw std::bad_alloc).
StructureCheck check_structure(const OpenedImage& image);
