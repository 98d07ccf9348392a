#pragma once
// Opening an image file for the Python module: the cells are loaded and the
// whole structure is verified once, so that an Image object only ever holds a
// well-formed trie (its key count is exact and listing it cannot fail).

#include <cstdint>

#include "image_check.h"
#include "image_reader.h"

enum : int {
    kOpenOk = 0,
    kOpenCannotOpen = -1,  // errno says why
    kOpenReadFailed = -2,  // errno says why
    kOpenBadLength = -3,   // not a whole number of 8-byte cells (or too many)
    kOpenNoMemory = -4,
    kOpenEmpty = -5,       // no cells at all
    kOpenNotSound = -6,    // see OpenedImage::problem
};

struct OpenedImage {
    ImageReader reader;
    uint64_t keys = 0;
    CellProblem problem{};  // the first problem found, for kOpenNotSound
    int error_number = 0;   // errno, for kOpenCannotOpen and kOpenReadFailed
};

// Loads and checks the image at `path`; on failure `image.reader` is empty.
int open_image(const char* path, OpenedImage& image);
