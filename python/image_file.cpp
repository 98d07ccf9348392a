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
    default:
        return kOpenNoMemory;
    }
}

}  // namespace

int open_image(const char* path, OpenedImage& image) {
    errno = 0;
    int loaded = image.reader.load(path);
    image.error_number = errno;
    if (loaded != kImageOk) return load_problem(loaded);
    if (image.reader.size() == 0) return kOpenEmpty;
    try {
        ImageCheck check = check_image(image.reader.cells());
        if (!check.sound()) {
            image.problem = check.problems.front();
            image.reader = ImageReader();
            return kOpenNotSound;
        }
        image.keys = check.keys;
    } catch (const std::bad_alloc&) {
        image.reader = ImageReader();
        return kOpenNoMemory;
    }
    return kOpenOk;
}
