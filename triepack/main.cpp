// triepack IMAGE PACKED: writes the packed form of a double-array image
// (see darray/packed_format.h), which answers every lookup as the image does.
// triepack --keys KEYS PACKED: the same from bare keys, one a line in any
// order, each key's value its id.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "bare_keys.h"
#include "mapped_read_guard.h"
#include "packed_writer.h"
#include "read_keys.h"
#include "same_file.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifndef TRIEPACK_VERSION
#error "TRIEPACK_VERSION is set by the build"
#endif

namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;  // the input cannot be packed or the output not written
constexpr int kUnusable = 2; // bad arguments, or an input trieq too would refuse

const char kUsage[] = "Usage: triepack IMAGE PACKED\n       triepack --keys KEYS PACKED\n";

int fail(const std::string& message, int status) {
    std::fprintf(stderr, "triepack: %s\n", message.c_str());
    std::fflush(stderr);
    return status;
}

// Blocks of a megabyte or more come straight from the system and go back to
// it when freed: the listing's pieces, the keys and the builder's arrays
// follow one another, and a heap that kept each freed one would hold them
// all at the peak.
void map_large_blocks() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

int run(const std::string& image, const std::string& packed, bool bare_keys) {
    if (name_same_regular_file(image.c_str(), packed.c_str())) {
        return fail(packed + " is the input " + image + "; nothing written", kUnusable);
    }
    std::vector<unsigned char> file;
    {
        combtrie::KeyList keys;
        KeysRead read = bare_keys ? read_bare_keys(image, keys) : read_keys(image, keys);
        if (read.status != 0) return fail(read.refusal, read.status);
        int made = combtrie::pack_keys(std::move(keys), file);
        if (made == combtrie::kPackTooLarge) return fail(image + ": too many keys for the packed form", kRefused);
        if (made != combtrie::kPackOk) return fail("out of memory", kRefused);
    }
    if (combtrie::save_packed(file, packed.c_str()) != combtrie::kPackOk) {
        return fail("cannot write " + packed + ": " + std::strerror(errno), kRefused);
    }
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        std::fputs("Writes the packed form of a double-array image written by strtrie or seqtrie:\n"
                   "the same keys and values, read by trieq as the image is, in far fewer bytes.\n"
                   "With --keys, packs the bare keys of a text file instead, one per line in any\n"
                   "order (a CR before the line feed ends the line too; an empty line is the\n"
                   "empty key; repeats are merged), each key's value its id: its rank in key order.\n",
                   stdout);
        return std::fflush(stdout) == 0 ? kDone : kUnusable;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("triepack (combtrie) %s\n", TRIEPACK_VERSION);
        return std::fflush(stdout) == 0 ? kDone : kUnusable;
    }
    const bool bare_keys = argc > 1 && std::strcmp(argv[1], "--keys") == 0;
    if (argc != (bare_keys ? 4 : 3)) {
        std::fputs(kUsage, stderr);
        return kUnusable;
    }
    const char* input = argv[argc - 2];
    guard_mapped_reads("triepack", input);
    map_large_blocks();
    try {
        return run(input, argv[argc - 1], bare_keys);
    } catch (const std::bad_alloc&) {
        return fail("out of memory", kRefused);
    }
}
