// strtrie File Index: builds a double-array image over the text keys of the
// entry lines in File ("-" for standard input) and writes it to Index.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "double_array.h"
#include "entry_lines.h"
#include "progress_bar.h"
#include "same_file.h"

namespace {

combtrie::ProgressBar console_bar{stdout, "Making Double-Array"};

int draw_progress(uint32_t current, uint32_t total) { return combtrie::progress_bar(console_bar, current, total); }

int fail(const char* message, const char* name) {
    std::fprintf(stderr, "%s%s\n", message, name);
    std::fflush(stderr);
    return -1;
}

int run(const char* file, const char* index) {
    bool from_stdin = std::strcmp(file, "-") == 0;
    std::FILE* in = from_stdin ? stdin : std::fopen(file, "r");
    if (in == nullptr) return fail("Cannot open: ", file);
    // Saving over the input would destroy the keys it was built from.
    if (is_same_regular_file(fileno(in), index)) return fail("FATAL: cannot open: ", index);

    auto entries = std::make_unique<EntryList>();
    ReadResult read = read_entries(in, *entries);
    if (read == ReadResult::read_error) return fail("FATAL: cannot read: ", file);
    if (read == ReadResult::too_many) return fail("FATAL: too many entries in: ", file);

    combtrie::DoubleArray trie;
    if (trie.build(static_cast<uint32_t>(entries->keys.size()), entries->keys.data(), nullptr,
                   entries->values.data(), draw_progress) < 0) {
        return fail("FATAL: cannot build Double-Array", "");
    }
    // Given back before the save, so that the image file's cache reuses the
    // keys' pages instead of fresh ones.
    entries.reset();
    if (trie.save_and_clear(index, "wb") != 0) return fail("FATAL: cannot open: ", index);

    if (!from_stdin) std::fclose(in);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s File Index\n", argv[0]);
        std::fflush(stderr);
        return 0;
    }
    // The build reports its own exhausted memory; this catches the reading's.
    try {
        return run(argv[argc - 2], argv[argc - 1]);
    } catch (const std::bad_alloc&) {
        return fail("FATAL: out of memory", "");
    }
}
