#include "compiler.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "compiled_format.h"
#include "double_array.h"
#include "combination_line.h"
#include "feature_numbering.h"
#include "split_format.h"
#include "line_reader.h"

namespace {

// A combination's new ids, each + 1, in 21-bit fields from the top: numeric
// order is the byte order of the encoded keys, a prefix first.
using PackedKey = uint64_t;

#pragma pack(push, 4)
struct KeyEntry {
    PackedKey key;
    uint32_t row;  // word offset of the weight row
};
#pragma pack(pop)
static_assert(sizeof(KeyEntry) == 12);

// Lines checked against the model's own weights: the first ones and then
// one in every kSampleStride, so that the check spans the file.
constexpr uint64_t kSampleHead = 1024;
constexpr uint64_t kSampleStride = 4096;

// True when `longer` holds all the items of `key` and more (keys sort a
// prefix right before its extensions).
bool extends(PackedKey longer, PackedKey key) {
    for (int shift = 42; shift >= 0; shift -= 21) {
        const PackedKey field = PackedKey{(1u << 21) - 1} << shift;
        if ((key & field) == 0) return (longer & field) != 0;
        if ((key & field) != (longer & field)) return false;
    }
    return false;
}

// The weight rows in reading order, in blocks so that growing never copies
// (nor holds) the rows twice.
class RowStore {
public:
    uint64_t size() const { return size_; }
    void append(const uint64_t* words, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (size_ % kBlockWords == 0) blocks_.push_back(std::make_unique<uint64_t[]>(kBlockWords));
            blocks_.back()[size_ % kBlockWords] = words[i];
            ++size_;
        }
    }
    uint64_t at(uint64_t i) const { return blocks_[i / kBlockWords][i % kBlockWords]; }
    void clear() {
        blocks_.clear();
        blocks_.shrink_to_fit();
        size_ = 0;
    }

private:
    static constexpr uint64_t kBlockWords = uint64_t{1} << 18;
    std::vector<std::unique_ptr<uint64_t[]>> blocks_;
    uint64_t size_ = 0;
};

// Words of the row whose first word is `head`.
uint64_t row_words(uint64_t head, uint32_t problems) {
    if (problems <= kMostMaskedProblems) return 1 + static_cast<uint64_t>(std::popcount(head));
    const uint64_t entries = static_cast<uint32_t>(head);
    return entries == problems ? 1 + entries : 1 + (entries + 1) / 2 + entries;
}

class Compiler {
public:
    Compiler(const SvmModel& model, std::FILE* out) : model_(model), out_(out) {}
    CompileStatus run(std::FILE* in, CompileSummary& summary);

private:
    CompileStatus read_combinations(std::FILE* in);
    CompileStatus take_line(uint64_t line_number);
    CompileStatus check_against_model(uint64_t line_number);
    void store_row();
    bool write_words(const void* data, size_t words);
    CompileStatus sort_keys();
    uint64_t line_of(uint32_t row) const;
    bool write_rows_in_key_order();
    CompileStatus build_and_write_trie(CompileSummary& summary);
    bool write_cells_with_leaves_folded(const combtrie::Unit* cells, uint32_t size);
    bool write_feature_map();

    const SvmModel& model_;
    std::FILE* out_;
    FeatureNumbering numbering_;
    CombinationLine line_;
    std::vector<uint32_t> new_ids_;  // the line's items renumbered, ascending
    std::vector<KeyEntry> keys_;
    std::vector<bool> used_;         // per new id: in some combination
    std::vector<uint64_t> row_;      // the row being stored
    RowStore rows_;
    std::vector<double> expected_;   // per problem, for the check
    std::vector<double> magnitude_;
    uint64_t weight_words_ = 0;
    bool write_failed_ = false;
};

bool Compiler::write_words(const void* data, size_t words) {
    if (std::fwrite(data, 8, words, out_) != words) write_failed_ = true;
    return !write_failed_;
}

CompileStatus fail(CompileError error, uint64_t line = 0, std::string detail = {}) {
    return CompileStatus{error, line, std::move(detail)};
}

std::string items_text(const std::vector<uint32_t>& items) {
    std::string text;
    for (uint32_t item : items) {
        if (!text.empty()) text.push_back(' ');
        text.append(std::to_string(item));
    }
    return text;
}

// Validates and renumbers the line just read, appends its row and key.
CompileStatus Compiler::take_line(uint64_t line_number) {
    const uint32_t problems = model_.problem_count();
    if (line_.items.size() > model_.degree)
        return fail(CompileError::too_long, line_number, items_text(line_.items));
    for (size_t s = 0; s < line_.scores.size(); ++s) {
        if (line_.scores[s].first >= problems)
            return fail(CompileError::problem_range, line_number, std::to_string(line_.scores[s].first));
        if (s > 0 && line_.scores[s].first <= line_.scores[s - 1].first)
            return fail(CompileError::problem_order, line_number);
    }
    new_ids_.clear();
    for (uint32_t item : line_.items) {
        uint32_t id = numbering_.new_id(item);
        if (id == 0) return fail(CompileError::unknown_item, line_number, std::to_string(item));
        new_ids_.push_back(id - 1);
    }
    std::sort(new_ids_.begin(), new_ids_.end());
    PackedKey key = 0;
    for (size_t i = 0; i < new_ids_.size(); ++i) {
        if (i > 0 && new_ids_[i] == new_ids_[i - 1])
            return fail(CompileError::repeated_item, line_number, items_text(line_.items));
        key |= PackedKey{new_ids_[i] + 1} << (42 - 21 * i);
        used_[new_ids_[i]] = true;
    }
    if (line_number <= kSampleHead || line_number % kSampleStride == 0) {
        if (CompileStatus status = check_against_model(line_number); status.error != CompileError::none)
            return status;
    }
    if (rows_.size() >= kMostWeightWords) return fail(CompileError::too_large);
    keys_.push_back(KeyEntry{key, static_cast<uint32_t>(rows_.size())});
    store_row();
    return {};
}

// The row of the line: a problem mask and its weights, or with many problems
// the entries listed (all problems densely when it reaches every one). A
// row that reaches at least half of the problems is stored whole, with a
// zero for each problem it does not reach: adding a zero leaves a sum as it
// is, and a whole row is added without going through its mask. Such rows
// are few (a tenth of them on the langid bench) but the frequent
// combinations that most examples hold.
void Compiler::store_row() {
    const uint32_t problems = model_.problem_count();
    const size_t n = line_.scores.size();
    row_.clear();
    if (problems <= kMostMaskedProblems && 2 * n >= problems) {
        row_.push_back(problems == 64 ? ~uint64_t{0} : (uint64_t{1} << problems) - 1);
        row_.resize(1 + problems, 0);
        for (auto [problem, weight] : line_.scores) row_[1 + problem] = std::bit_cast<uint64_t>(weight);
    } else if (problems <= kMostMaskedProblems) {
        uint64_t mask = 0;
        for (auto [problem, weight] : line_.scores) mask |= uint64_t{1} << problem;
        row_.push_back(mask);
        for (auto [problem, weight] : line_.scores) row_.push_back(std::bit_cast<uint64_t>(weight));
    } else if (n == problems) {
        row_.push_back(n);
        for (auto [problem, weight] : line_.scores) row_.push_back(std::bit_cast<uint64_t>(weight));
    } else {
        row_.push_back(n);
        for (size_t e = 0; e < n; e += 2) {
            uint64_t second = e + 1 < n ? line_.scores[e + 1].first : 0;
            row_.push_back(uint64_t{line_.scores[e].first} | second << 32);
        }
        for (auto [problem, weight] : line_.scores) row_.push_back(std::bit_cast<uint64_t>(weight));
    }
    rows_.append(row_.data(), row_.size());
}

// The weights the model gives the combination: over the support vectors
// holding all its items, coefficient times the kernel's scale times the
// expansion coefficient of its size.
CompileStatus Compiler::check_against_model(uint64_t line_number) {
    const uint32_t k = model_.class_count();
    const double factor = kernel_scale(model_) * expansion_coefficient(model_.degree, new_ids_.size());
    expected_.assign(model_.problem_count(), 0.0);
    magnitude_.assign(model_.problem_count(), 0.0);
    uint32_t rarest = new_ids_[0];
    for (uint32_t id : new_ids_) {
        if (numbering_.holder_begin[id + 1] - numbering_.holder_begin[id] <
            numbering_.holder_begin[rarest + 1] - numbering_.holder_begin[rarest])
            rarest = id;
    }
    for (uint64_t h = numbering_.holder_begin[rarest]; h < numbering_.holder_begin[rarest + 1]; ++h) {
        const uint32_t sv = numbering_.holders[h];
        const uint32_t* first = model_.features.data() + model_.feature_begin[sv];
        const uint32_t* last = model_.features.data() + model_.feature_begin[sv + 1];
        bool holds_all = true;
        for (uint32_t id : new_ids_) holds_all = holds_all && std::binary_search(first, last, numbering_.ids[id]);
        if (!holds_all) continue;
        const uint32_t own = model_.sv_class[sv];
        for (uint32_t column = 0; column + 1 < k; ++column) {
            uint32_t other = opponent_of(own, column);
            uint32_t p = problem_of(std::min(own, other), std::max(own, other), k);
            double term = model_.coefficients[sv * (k - 1) + column] * factor;
            expected_[p] += term;
            magnitude_[p] += std::fabs(term);
        }
    }
    for (auto [problem, weight] : line_.scores) {
        if (std::fabs(weight - expected_[problem]) > 1e-9 * std::max(1.0, magnitude_[problem])) {
            char text[160];
            std::snprintf(text, sizeof text, "problem %u: %.17g in the file, %.17g from the model", problem, weight,
                          expected_[problem]);
            return fail(CompileError::mismatch, line_number, text);
        }
    }
    return {};
}

CompileStatus Compiler::read_combinations(std::FILE* in) {
    LineReader reader(in);
    std::string_view text;
    uint64_t line_number = 0;
    while (reader.next(text)) {
        ++line_number;
        if (!parse_combination_line(text, line_)) return fail(CompileError::malformed, line_number);
        if (CompileStatus status = take_line(line_number); status.error != CompileError::none) return status;
    }
    if (reader.failed()) return fail(CompileError::cannot_read);
    return {};
}

// The line that stored the row at `row`: rows are stored in reading order,
// one per line, so it is the number of rows stored before it, plus one.
uint64_t Compiler::line_of(uint32_t row) const {
    uint64_t before = 0;
    for (const KeyEntry& entry : keys_) before += entry.row < row;
    return before + 1;
}

CompileStatus Compiler::sort_keys() {
    std::sort(keys_.begin(), keys_.end(), [](const KeyEntry& a, const KeyEntry& b) { return a.key < b.key; });
    for (size_t i = 1; i < keys_.size(); ++i) {
        if (keys_[i].key == keys_[i - 1].key) {
            std::vector<uint32_t> items;
            for (int shift = 42; shift >= 0; shift -= 21) {
                uint32_t id = (keys_[i].key >> shift) & ((1u << 21) - 1);
                if (id != 0) items.push_back(numbering_.ids[id - 1]);
            }
            std::sort(items.begin(), items.end());
            CompileStatus status = fail(CompileError::repeated_combination, 0, items_text(items));
            status.first_line = line_of(std::min(keys_[i - 1].row, keys_[i].row));
            status.line = line_of(std::max(keys_[i - 1].row, keys_[i].row));
            return status;
        }
    }
    if (keys_.size() >= (uint64_t{1} << 31)) return fail(CompileError::too_large);
    return {};
}

// The rows go out in the order of their keys, so that the rows of a node's
// extensions lie side by side as the walk meets them; each key then points
// at its row's new place. The stored rows are freed.
bool Compiler::write_rows_in_key_order() {
    const uint32_t problems = model_.problem_count();
    std::vector<uint64_t> buffer;
    for (KeyEntry& entry : keys_) {
        const uint64_t from = entry.row;
        const uint64_t words = row_words(rows_.at(from), problems);
        entry.row = static_cast<uint32_t>(weight_words_);
        for (uint64_t w = 0; w < words; ++w) buffer.push_back(rows_.at(from + w));
        weight_words_ += words;
        if (buffer.size() >= (1u << 16)) {
            if (!write_words(buffer.data(), buffer.size())) return false;
            buffer.clear();
        }
    }
    rows_.clear();
    return write_words(buffer.data(), buffer.size());
}

// Hands the keys' bytes to the double-array build and writes the cells.
// Each stage frees what the next does not need.
CompileStatus Compiler::build_and_write_trie(CompileSummary& summary) {
    const uint32_t count = static_cast<uint32_t>(keys_.size());
    std::vector<char> bytes;
    std::vector<uint32_t> lengths(count);
    std::vector<int32_t> values(count);
    bytes.reserve(static_cast<size_t>(count) * 4);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        for (int shift = 42; shift >= 0; shift -= 21) {
            uint32_t id = (keys_[i].key >> shift) & ((1u << 21) - 1);
            if (id == 0) break;
            uint32_t code = encode_feature(id - 1);
            for (uint32_t b = 0; b < (code >> 24); ++b) bytes.push_back(static_cast<char>((code >> (8 * b)) & 255));
            length += code >> 24;
        }
        lengths[i] = length;
        values[i] = static_cast<int32_t>(2 * keys_[i].row + (i + 1 < count && extends(keys_[i + 1].key, keys_[i].key)));
    }
    std::vector<KeyEntry>().swap(keys_);
    std::vector<const char*> pointers(count);
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        pointers[i] = bytes.data() + at;
        at += lengths[i];
    }
    combtrie::DoubleArray trie;
    int32_t built = count == 0 ? combtrie::kBuildOk : trie.build(count, pointers.data(), lengths.data(), values.data(), nullptr);
    if (built == combtrie::kBuildNoMemory) return fail(CompileError::no_memory);
    if (built != combtrie::kBuildOk) return fail(CompileError::too_large);
    std::vector<const char*>().swap(pointers);
    std::vector<char>().swap(bytes);
    std::vector<uint32_t>().swap(lengths);
    std::vector<int32_t>().swap(values);
    summary.keys = count;
    summary.cells = count == 0 ? 0 : trie.size();
    if (count > 0 && !write_cells_with_leaves_folded(trie.units(), trie.size()))
        return fail(CompileError::cannot_write);
    return {};
}

namespace {

// The value of the end-of-key cell at b when it ends a key that no longer
// key extends (the flag bit clear), else -1.
int64_t leaf_value(const combtrie::Unit* cells, uint32_t size, int32_t b) {
    if (b <= 0 || static_cast<uint32_t>(b) >= size) return -1;
    const combtrie::Unit& end = cells[b];
    if (end.check != b || end.base >= 0 || (~end.base & 1) != 0) return -1;
    return ~int64_t{end.base};
}

}  // namespace

// Writes the cells with every key that ends a branch folded into the cell
// of its last byte: that cell's base becomes the key's (negative) value and
// its end-of-key cell is freed, which saves the walk one dependent load per
// such key.
bool Compiler::write_cells_with_leaves_folded(const combtrie::Unit* cells, uint32_t size) {
    std::vector<combtrie::Unit> buffer;
    buffer.reserve(1 << 16);
    for (uint32_t i = 0; i < size; ++i) {
        combtrie::Unit cell = cells[i];
        if (int64_t value = leaf_value(cells, size, cell.base); value >= 0) {
            cell.base = static_cast<int32_t>(~value);
        } else if (cell.check == static_cast<int32_t>(i) && leaf_value(cells, size, static_cast<int32_t>(i)) >= 0) {
            cell = combtrie::Unit{0, 0};
        }
        buffer.push_back(cell);
        if (buffer.size() == buffer.capacity()) {
            if (!write_words(buffer.data(), buffer.size())) return false;
            buffer.clear();
        }
    }
    return write_words(buffer.data(), buffer.size());
}

// The features that some combination holds, by ascending id, with their new
// ids.
bool Compiler::write_feature_map() {
    std::vector<std::pair<uint32_t, uint32_t>> map;
    for (uint32_t x = 0; x < used_.size(); ++x) {
        if (used_[x]) map.emplace_back(numbering_.ids[x], x);
    }
    std::sort(map.begin(), map.end());
    std::vector<uint32_t> words;
    for (auto [id, x] : map) words.push_back(id);
    for (auto [id, x] : map) words.push_back(x);
    if (words.size() % 2 != 0) words.push_back(0);
    return write_words(words.data(), words.size() / 2);
}

CompileStatus Compiler::run(std::FILE* in, CompileSummary& summary) {
    if (!number_features(model_, numbering_, kMostFeatures)) return fail(CompileError::too_many_features);
    used_.assign(numbering_.ids.size(), false);
    const uint32_t k = model_.class_count();
    const uint32_t problems = model_.problem_count();

    CompiledHeader header{};
    std::memcpy(header.magic, kCompiledMagic, sizeof header.magic);
    header.version = kCompiledVersion;
    header.byte_order = kByteOrderMark;
    header.class_count = k;
    header.problem_count = problems;
    header.degree = model_.degree;
    header.kernel = static_cast<uint32_t>(model_.kernel);
    header.kind = kExpansionKind;
    write_words(&header, sizeof header / 8);

    std::vector<int32_t> labels(model_.labels);
    if (labels.size() % 2 != 0) labels.push_back(0);
    write_words(labels.data(), labels.size() / 2);
    const std::vector<double> constants = kernel_constants(model_);
    write_words(constants.data(), problems);
    write_words(model_.rho.data(), problems);
    if (write_failed_) return fail(CompileError::cannot_write);

    if (CompileStatus status = read_combinations(in); status.error != CompileError::none) return status;
    if (CompileStatus status = sort_keys(); status.error != CompileError::none) return status;
    if (!write_rows_in_key_order()) return fail(CompileError::cannot_write);
    header.weight_words = weight_words_;
    if (CompileStatus status = build_and_write_trie(summary); status.error != CompileError::none) return status;
    if (!write_feature_map()) return fail(CompileError::cannot_write);
    header.key_count = summary.keys;
    header.cell_count = summary.cells;
    header.feature_count = 0;
    for (bool used : used_) header.feature_count += used;
    if (std::fflush(out_) != 0) return fail(CompileError::cannot_write);
    summary.bytes = static_cast<uint64_t>(std::ftell(out_));
    if (std::fseek(out_, 0, SEEK_SET) != 0 || !write_words(&header, sizeof header / 8) || std::fflush(out_) != 0)
        return fail(CompileError::cannot_write);
    return {};
}

}  // namespace

CompileStatus compile_model(const SvmModel& model, std::FILE* in, std::FILE* out, CompileSummary& summary) {
    try {
        Compiler compiler(model, out);
        return compiler.run(in, summary);
    } catch (const std::bad_alloc&) {
        return fail(CompileError::no_memory);
    }
}
