/*
 * Loads a packed file, has the reader walk its structure, and turns the outcome into messages, a
 * report and an exit status. A file that was read but refused by the loader still gets a report,
 * with "sound: no"; one that could not be read gets a message only.
 */
#include "packed_check.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "packed_reader.h"
#include "trie_messages.h"

namespace {

void say(const std::string& message) {
    std::fprintf(stderr, "trieq: %s\n", message.c_str());
    std::fflush(stderr);
}

// Returns false when standard output could not be written; the verdict itself comes from the
// caller.
bool print_report(bool sound, const combtrie::PackedCheck& check) {
    double used = static_cast<double>(check.cells - check.free_cells);
    double ratio = check.cells == 0 ? 0.0 : used / static_cast<double>(check.cells);
    std::printf("sound: %s\nform: packed\nkeys: %" PRIu64 "\ncells: %" PRIu64 "\nfree cells: %" PRIu64
                "\nfill ratio: %.4f\ntail bytes: %" PRIu64 "\nfile bytes: %" PRIu64 "\n",
                sound ? "yes" : "no", check.keys, check.cells, check.free_cells, ratio, check.tail_bytes,
                check.file_bytes);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

int run_packed_check(const std::string& file) {
    combtrie::PackedReader reader;
    int loaded = reader.load(file.c_str());
    int error = errno;
    // These codes say nothing about the file's contents, so no verdict is printed.
    if (loaded == combtrie::kPackedCannotOpen || loaded == combtrie::kPackedReadFailed || loaded == combtrie::kPackedNoMemory) {
        say(packed_problem(loaded, file, error));
        return 2;
    }
    combtrie::PackedCheck check;
    // No walk has run at this point, so the counts printed are those of an untouched PackedCheck.
    if (loaded != combtrie::kPackedOk) {
        say(packed_problem(loaded, file, error));
        return print_report(false, check) ? 1 : 2;
    }
    if (reader.check(check) != combtrie::kPackedOk) {
        say("out of memory");
        return 2;
    }
    if (!check.sound()) say(file + ": " + check.problem);
    if (!print_report(check.sound(), check)) {
        say("cannot write standard output");
        return 2;
    }
    return check.sound() ? 0 : 1;
}
