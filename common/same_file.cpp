/*
 * Both checks stat their two arguments and compare the results; a failed call, as for an output
 * not yet created, gives false.
 */
#include "same_file.h"

#include <sys/stat.h>

namespace {

bool same_regular_file(const struct stat& a, const struct stat& b) {
    // The type of `a` alone is enough, since equal numbers make `b` the same file.
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool is_same_regular_file(int fd, const char* path) {
    struct stat input, output;
    return fstat(fd, &input) == 0 && stat(path, &output) == 0 && same_regular_file(input, output);
}

bool name_same_regular_file(const char* first, const char* second) {
    struct stat a, b;
    return stat(first, &a) == 0 && stat(second, &b) == 0 && same_regular_file(a, b);
}
