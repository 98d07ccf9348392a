/*
 * Opens an image in two stages of different cost. open_image loads the cells, from a mapping or
 * from a copy in memory, and folds the loader's codes into the kOpen codes, leaving errno and the
 * loader's own code in OpenedImage for the message. check_structure later goes over all cells and
 * reports either the number of keys or the first problem.
 */
#include "image_file.h"

#include <cerrno>
#include <new>

namespace {

int load_problem(int loaded) {
    switch (loaded) {
    case kImageCannotOpen:
        return kOpenCannotOpen;
    case kImageReadFailed:
        return kOpenReadFailed;
    case kImageBadLength:
        return kOpenBadLength;
    case kImageTooShort:
    case kImageNoRoot:
    case kImageBadTail:
        return kOpenIncomplete;
    default:
        return kOpenNoMemory;
    }
}

}  // namespace

int read_file_copy(const char* path, MappedFile& file, int& error_number) {
    // Cleared first, so that a failure that sets no errno does not report a stale one.
    errno = 0;
    int read = file.read(path);
    error_number = errno;
    switch (read) {
    case kMapOk: return kOpenOk;
    case kMapCannotOpen: return kOpenCannotOpen;
    case kMapReadFailed: return kOpenReadFailed;
    default: return kOpenNoMemory;
    }
}

int open_image(const char* path, OpenedImage& image, bool copy) {
    int loaded;
    if (copy) {
        // The cells are decoded from the bytes read, which then go.
        MappedFile file;
        if (int read = read_file_copy(path, file, image.error_number); read != kOpenOk) return read;
        loaded = image.reader.load_bytes(file.data(), file.size());
    } else {
        errno = 0;
        loaded = image.reader.load(path);
        image.error_number = errno;
    }
    image.load_result = loaded;
    if (loaded != kImageOk) return load_problem(loaded);
    // A file of no bytes loads without error, since zero is a whole number of cells, and is
    // refused only here.
    if (image.reader.size() == 0) return kOpenEmpty;
    return kOpenOk;
}

StructureCheck check_structure(const ImageReader& reader) {
    StructureCheck result;
    ImageCheck check = check_image(reader.cells());
    if (!check.sound()) {
        result.result = kOpenNotSound;
        result.problem = check.problems.front();
    } else {
        result.keys = check.keys;
    }
    return result;
}
