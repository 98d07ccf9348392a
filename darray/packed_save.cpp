// Writing a packed file in place of the one at its path, as the builders
// write their images.

#include <cerrno>
#include <cstdio>
#include <new>

#include "packed_writer.h"
#include "replace_file.h"

namespace combtrie {

int save_packed(std::span<const unsigned char> file, const char* path) {
    FileReplacement replacement;
    try {
        if (begin_replacement(path, replacement) != 0) return kPackCannotWrite;
        std::FILE* out = std::fopen(replacement.write_path.c_str(), "wb");
        if (!out) {
            int error = errno;
            abandon_replacement(replacement);
            errno = error;
            return kPackCannotWrite;
        }
        bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
        int error = errno;  // why the write failed, when it did
        bool closed = std::fclose(out) == 0;
        if (written && !closed) error = errno;
        if (!written || !closed) {
            abandon_replacement(replacement);
            errno = error;
            return kPackCannotWrite;
        }
        if (commit_replacement(replacement) != 0) return kPackCannotWrite;
        return kPackOk;
    } catch (const std::bad_alloc&) {
        abandon_replacement(replacement);
        return kPackNoMemory;
    }
}

}  // namespace combtrie
