/*
 * Turns the result codes of loading or listing an image into messages for the user. Failures to
 * open or read take their reason from the error number passed in, while images of the wrong shape
 * go through incomplete_reason, which asks the file system for the size. Codes without a case of
 * their own end as "out of memory", so a new code needs its own case.
 */
#include "input_messages.h"

#include <cstring>
#include <sys/stat.h>

#include "image_reader.h"

namespace {

std::string incomplete_reason(int code, const std::string& image) {
    struct stat info;
    bool sized = stat(image.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    // -1 means the size is unknown, and the messages then leave out the number.
    long long length = sized ? static_cast<long long>(info.st_size) : -1;
    switch (code) {
    case kImageBadLength:
        if (!sized) return "not a whole number of 8-byte cells";
        // A multiple of 8 cannot have failed for its remainder, so the image must be too long.
        if (length % 8 == 0) return std::to_string(length) + " bytes is more cells than an image can have";
        return std::to_string(length) + " bytes is not a multiple of 8 (a truncated file?)";
    case kImageTooShort:
        if (length == 0) return "the file is empty";
        // Whole cells are counted: 24 bytes gives "3 cells".
        return (sized ? std::to_string(length / 8) + " cells" : std::string("too few cells")) +
               ", fewer than the root and the four free cells that end every image";
    case kImageNoRoot:
        return "cell 0 is not the root, which is base 1, check 0";
    default:
        return "it does not end with exactly four free cells after its last cell in use (a truncated file?)";
    }
}

}  // namespace

std::string image_load_problem(int code, const std::string& image, int error) {
    switch (code) {
    case kImageCannotOpen:
        return "cannot open " + image + ": " + std::strerror(error);
    case kImageReadFailed:
        return "cannot read " + image + ": " + std::strerror(error);
    case kImageBadLength:
    case kImageTooShort:
    case kImageNoRoot:
    case kImageBadTail:
        return image + ": not a complete image: " + incomplete_reason(code, image) + " (see trieq --check)";
    default:
        return "out of memory reading " + image;
    }
}

std::string image_listing_problem(int code, const std::string& image) {
    switch (code) {
    case kImageCorrupt:
        return image + ": two nodes share a base, the keys cannot be listed (see trieq --check)";
    case kImageCellsMissing:
        return image + ": a node has no cells in the image, so the keys below it cannot be listed " +
               "(a truncated file? see trieq --check); nothing written";
    default:
        return "out of memory";
    }
}
