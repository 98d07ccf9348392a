// seqtrie_phases File Index: does what seqtrie does, with the same calls,
// and prints the seconds each step took: "read sort arrays build save".

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "double_array.h"
#include "seq_entries.h"

namespace {

// Moves start up to the moment just measured, so successive calls time adjoining steps, with no
// gap between them and nothing counted twice.
double seconds_since(std::chrono::steady_clock::time_point& start) {
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    start = now;
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage %s File Index\n", argv[0]);
        return 2;
    }
    auto clock = std::chrono::steady_clock::now();
    std::FILE* in = std::fopen(argv[1], "r");
    if (in == nullptr) return 1;
    SeqEntryList list;
    if (read_entries(in, list) != kReadOk) return 1;
    std::fclose(in);
    // Covers opening, reading and closing the input, since the clock was started before fopen.
    double read = seconds_since(clock);

    sort_entries(list.entries);
    double sort = seconds_since(clock);

    // Must follow the sort, so that the arrays handed to the build are made from the sorted
    // entries.
    BuildArrays build_arrays = take_build_arrays(list);
    double arrays = seconds_since(clock);

    combtrie::DoubleArray trie;
    const BuildArrays& a = build_arrays;
    if (trie.build(static_cast<uint32_t>(a.keys.size()), a.keys.data(), a.lengths.data(), a.values.data(), nullptr) !=
        combtrie::kBuildOk) {
        return 1;
    }
    double build = seconds_since(clock);
    if (trie.save_and_clear(argv[2], "wb") != 0) return 1;
    double save = seconds_since(clock);
    // Reached only when every step succeeded; a failure returns 1 earlier and leaves standard
    // output empty, so a line of times stands for a complete run.
    std::printf("%.3f %.3f %.3f %.3f %.3f\n", read, sort, arrays, build, save);
    return 0;
}
