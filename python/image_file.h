#pragma once
// Opening an image file for the Python module. Opening maps the file and
// refuses what cannot be a whole image; the whole structure is verified
// apart, once, before the keys are first counted or listed, so that opening
// stays cheap however large the image is (lookups need no check: every index
// they touch is bounded by the size).

#include <cstdint>

#include "image_check.h"
#include "image_reader.h"
#include "mapped_file.h"

enum : int {
    kOpenOk = 0,
    kOpenCannotOpen = -1,  // errno says why
    kOpenReadFailed = -2,  // errno says why
    kOpenBadLength = -3,   // not a whole number of 8-byte cells (or too many)
    kOpenNoMemory = -4,
    kOpenEmpty = -5,       // no cells at all
    kOpenNotSound = -6,    // see OpenedImage::problem
    kOpenIncomplete = -7,  // cannot be a whole image: see OpenedImage::load_result
};

struct OpenedImage {
    ImageReader reader;
    int error_number = 0;  // errno, for kOpenCannotOpen and kOpenReadFailed
    int load_result = 0;   // ImageReader's code, for kOpenIncomplete
};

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
    CellProblem problem{};  // the first problem found, for kOpenNotSound
};

// Verifies the whole structure (may throw std::bad_alloc).
StructureCheck check_structure(const ImageReader& reader);
