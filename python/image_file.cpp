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

int open_image(const char* path, OpenedImage& image) {
    errno = 0;
    int loaded = image.reader.load(path);
    image.error_number = errno;
    image.load_result = loaded;
    if (loaded != kImageOk) return load_problem(loaded);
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
