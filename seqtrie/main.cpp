// seqtrie File Index: builds a double-array trie image over integer-sequence
// keys read from File ("-" for standard input) and writes it to Index.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "double_array.h"
#include "progress_bar.h"
#include "same_file.h"
#include "seq_entries.h"

namespace {

constexpr int kFailure = -1;

combtrie::ProgressBar trie_bar{stderr, "Making TRIE        "};

int draw_trie_progress(uint32_t current, uint32_t total) { return combtrie::progress_bar(trie_bar, current, total); }

// Writes one message line without allocating, so that it also works once
// memory has run out.
int fail(const char* message, const char* name = "") {
    std::fputs(message, stderr);
    std::fputs(name, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return kFailure;
}

// Reads every entry of `file`; prints the failure and returns kFailure when
// the input cannot be opened or read whole, or is the file `index` names
// (saving would destroy it).
int read_input(const char* file, const char* index, SeqEntryList& list) {
    bool from_stdin = std::strcmp(file, "-") == 0;
    std::FILE* in = from_stdin ? stdin : std::fopen(file, "r");
    if (in == nullptr) return fail("FATAL: cannot open ", file);
    if (is_same_regular_file(fileno(in), index)) {
        if (!from_stdin) std::fclose(in);
        return fail("FATAL: cannot save ", index);
    }
    int result = read_entries(in, list);
    if (!from_stdin) std::fclose(in);
    if (result == kReadKeyTooLong) return fail("FATAL: key too long in ", file);
    if (result != kReadOk) return fail("FATAL: cannot read ", file);
    if (list.entries.size() > std::numeric_limits<uint32_t>::max()) return fail("FATAL: too many entries in ", file);
    return 0;
}

// Builds the trie over the sorted entries. The entry records are released
// once the build arrays are made from them; the keys stay in the list's store.
int32_t build_trie(SeqEntryList& list, combtrie::DoubleArray& trie) {
    BuildArrays arrays = take_build_arrays(list);
    return trie.build(static_cast<uint32_t>(arrays.keys.size()), arrays.keys.data(), arrays.lengths.data(),
                      arrays.values.data(), draw_trie_progress);
}

int run(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("Usage ", stderr);
        std::fputs(argc > 0 ? argv[0] : "seqtrie", stderr);
        std::fputs(" File Index\n", stderr);
        std::fflush(stderr);
        return kFailure;
    }
    const char* file = argv[argc - 2];
    const char* index = argv[argc - 1];

    SeqEntryList list;
    if (read_input(file, index, list) != 0) return kFailure;
    sort_entries(list.entries);

    combtrie::DoubleArray trie;
    // A failed build leaves the trie empty, and saving an empty trie fails:
    // only exhausted memory needs its own message.
    if (build_trie(list, trie) == combtrie::kBuildNoMemory) return fail("FATAL: out of memory");
    // Given back before the save, so that the image file's cache reuses the
    // keys' pages instead of fresh ones.
    list = SeqEntryList();
    int saved = trie.save_and_clear(index, "wb");
    if (saved != 0) return fail("FATAL: cannot save ", index);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail("FATAL: out of memory");
    }
}
