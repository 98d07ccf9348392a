// How fast could any walk of a compiled model be on this machine? Collects
// the memory that `combclass predict` must read for a test file -- every
// trie cell its walk steps on and every line of every weight row it adds --
// by a plain recursive walk of the compiled file, then reads those lines
// again in the same order as independent loads, each fetched 32 loads ahead
// with nothing waiting on any of them: the most overlap the memory system
// allows, and none of the walk's own work. The same loop over addresses
// folded into 4 KB gives the cost of the loop itself. The difference is a
// floor under the time of any walk that reads what this one reads; the same
// over the weight rows' lines alone, a floor under any walk that adds these
// rows, however it finds them.
//
// Models of up to 64 problems (rows headed by a problem mask).
//
// Usage: walk_floor COMPILED TEST_FILE

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "compiled_format.h"
#include "mapped_file.h"
#include "test_data.h"

namespace {

struct Model {
    CompiledHeader header;
    const uint64_t* words = nullptr;  // the whole file
    const uint64_t* weights = nullptr;
    const int32_t* cells = nullptr;
    const uint32_t* ids = nullptr;
    const uint32_t* new_ids = nullptr;
};

bool read_model(const MappedFile& file, Model& model) {
    if (file.size() < sizeof model.header) return false;
    std::memcpy(&model.header, file.data(), sizeof model.header);
    const CompiledHeader& h = model.header;
    if (std::memcmp(h.magic, kCompiledMagic, 8) != 0 || h.version != kCompiledVersion) return false;
    model.words = reinterpret_cast<const uint64_t*>(file.data());
    const uint64_t weights_at = sizeof h / 8 + (4 * uint64_t{h.class_count} + 7) / 8 + 2 * uint64_t{h.problem_count};
    model.weights = model.words + weights_at;
    model.cells = reinterpret_cast<const int32_t*>(model.weights + h.weight_words);
    model.ids = reinterpret_cast<const uint32_t*>(model.weights + h.weight_words + h.cell_count);
    model.new_ids = model.ids + h.feature_count;
    return true;
}

// Addresses are word offsets into the file; the trace keeps one per line.
class Trace {
public:
    explicit Trace(const Model& model) : model_(model) {}

    void example(const std::vector<uint32_t>& features) {
        codes_.clear();
        std::vector<uint32_t> ids;
        const uint32_t* end = model_.ids + model_.header.feature_count;
        for (uint32_t feature : features) {
            const uint32_t* at = std::lower_bound(model_.ids, end, feature);
            if (at != end && *at == feature) ids.push_back(model_.new_ids[at - model_.ids]);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (uint32_t id : ids) codes_.push_back(encode_feature(id));
        if (model_.header.cell_count > 0) below(static_cast<uint32_t>(model_.cells[0]), 0, 1);
    }

    const std::vector<uint64_t>& lines() const { return lines_; }
    const std::vector<uint64_t>& row_lines() const { return row_lines_; }
    uint64_t steps = 0, rows = 0;

private:
    uint64_t cell_word(uint64_t cell) const { return static_cast<uint64_t>(reinterpret_cast<const uint64_t*>(model_.cells) - model_.words) + cell; }

    void touch(uint64_t word) { lines_.push_back(word); }

    void add_row(uint32_t row) {
        ++rows;
        const uint64_t head = static_cast<uint64_t>(model_.weights - model_.words) + row;
        const uint64_t mask = model_.weights[row] & ((model_.header.problem_count >= 64) ? ~uint64_t{0} : (uint64_t{1} << model_.header.problem_count) - 1);
        const uint64_t last = head + static_cast<uint64_t>(__builtin_popcountll(mask));
        for (uint64_t line = head / 8; line <= last / 8; ++line) {
            touch(line == head / 8 ? head : line * 8);
            row_lines_.push_back(lines_.back());
        }
    }

    // From node `base`, every later item: its code's cells, then the key it
    // ends and the keys below it.
    void below(uint32_t base, size_t first, uint32_t depth) {
        const uint64_t n = model_.header.cell_count;
        for (size_t j = first; j < codes_.size(); ++j) {
            const uint32_t code = codes_[j];
            uint32_t b = base;
            bool found = true;
            for (uint32_t byte = 0; byte < (code >> 24); ++byte) {
                const uint64_t p = uint64_t{b} + ((code >> (8 * byte)) & 255) + 1;
                ++steps;
                if (p < n) touch(cell_word(p));
                if (p >= n || model_.cells[2 * p + 1] != static_cast<int32_t>(b)) {
                    found = false;
                    break;
                }
                b = static_cast<uint32_t>(model_.cells[2 * p]);
            }
            if (!found) continue;
            if (static_cast<int32_t>(b) < 0) {
                add_row(static_cast<uint32_t>(~static_cast<int32_t>(b)) >> 1);
                continue;
            }
            bool extends = true;
            if (b < n && model_.cells[2 * b + 1] == static_cast<int32_t>(b) && model_.cells[2 * b] < 0) {
                touch(cell_word(b));
                const uint32_t value = static_cast<uint32_t>(~model_.cells[2 * b]);
                add_row(value >> 1);
                extends = (value & 1) != 0;
            }
            if (extends && depth < model_.header.degree) below(b, j + 1, depth + 1);
        }
    }

    const Model& model_;
    std::vector<uint32_t> codes_;
    std::vector<uint64_t> lines_;
    std::vector<uint64_t> row_lines_;  // the weight rows' part of lines_
};

// Reads the word at every offset, each fetched `kAhead` loads before it is
// read; the sum keeps the loads.
double replay(const uint64_t* memory, const std::vector<uint64_t>& offsets, uint64_t fold, uint64_t& sum) {
    constexpr size_t kAhead = 32;
    const auto start = std::chrono::steady_clock::now();
    const size_t n = offsets.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(memory + (offsets[i + kAhead] & fold));
        sum += memory[offsets[i] & fold];
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "Usage: walk_floor COMPILED TEST_FILE\n";
        return 2;
    }
    MappedFile file;
    Model model;
    if (file.open(argv[1]) != kMapOk || !read_model(file, model)) {
        std::cerr << "walk_floor: " << argv[1] << ": cannot read the compiled model\n";
        return 1;
    }
    std::ifstream test(argv[2]);
    if (!test) {
        std::cerr << "walk_floor: " << argv[2] << ": cannot open\n";
        return 1;
    }
    Trace trace(model);
    Example example;
    uint64_t examples = 0;
    for (std::string line; std::getline(test, line); ++examples) {
        if (parse_example(line, example) != ExampleError::none) {
            std::cerr << "walk_floor: " << argv[2] << ":" << examples + 1 << ": not an example\n";
            return 1;
        }
        trace.example(example.features);
    }
    // Medians of 5: all the lines, then the weight rows' lines alone (what
    // any walk must read once it has found the combinations).
    uint64_t sum = 0;
    auto floor = [&](const std::vector<uint64_t>& lines, double& total, double& loop) {
        std::vector<double> memory, loops;
        for (int run = 0; run < 5; ++run) {
            memory.push_back(replay(model.words, lines, ~uint64_t{0}, sum));
            loops.push_back(replay(model.words, lines, 511, sum));
        }
        std::sort(memory.begin(), memory.end());
        std::sort(loops.begin(), loops.end());
        total = memory[2];
        loop = loops[2];
    };
    double total = 0, loop = 0, row_total = 0, row_loop = 0;
    floor(trace.lines(), total, loop);
    floor(trace.row_lines(), row_total, row_loop);
    std::printf("%llu examples: %llu trie steps, %llu weight rows, %zu lines read (%zu of them rows')\n",
                static_cast<unsigned long long>(examples), static_cast<unsigned long long>(trace.steps),
                static_cast<unsigned long long>(trace.rows), trace.lines().size(), trace.row_lines().size());
    std::printf("replayed (median of 5): %.3f s, of which the loop %.3f s: memory floor %.3f s\n", total, loop,
                total - loop);
    std::printf("the weight rows' lines alone: %.3f s, of which the loop %.3f s: %.3f s (checksum %llu)\n",
                row_total, row_loop, row_total - row_loop, static_cast<unsigned long long>(sum % 1000));
    return 0;
}
