#include "split_compiler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <streambuf>
#include <vector>

#include "combination_line.h"
#include "compiled_format.h"
#include "feature_numbering.h"
#include "importer.h"
#include "miner.h"
#include "split_format.h"

namespace {

CompileStatus fail(CompileError error, std::string detail = {}) { return CompileStatus{error, 0, std::move(detail)}; }

// The cost model's prices, in nanoseconds, set from timings of the
// benchmarks' tasks on a shared machine (see the README): fetching a cache
// line from a structure of a given size (while other fetches are under
// way), adding one double into the sums, taking one entry of a rare
// feature's list, the fixed work of correcting one support vector, and one
// word of its bitset.
double line_ns(uint64_t structure_bytes) {
    if (structure_bytes <= (uint64_t{512} << 10)) return 1.0;
    if (structure_bytes <= (uint64_t{4} << 20)) return 2.5;
    if (structure_bytes <= (uint64_t{16} << 20)) return 5.0;
    return 10.0;
}
constexpr double kAddNs = 0.15;
constexpr double kEntryNs = 1.0;
constexpr double kVectorNs = 2.0;
constexpr double kWordNs = 0.3;

// Cache lines that `bytes` at an arbitrary 8-byte boundary span on average.
double lines_spanned(uint64_t bytes) { return (static_cast<double>(bytes) + 56) / 64; }

// The table stays within this, so that a compiled model stays small.
constexpr uint64_t kMostTableBytes = uint64_t{48} << 20;
// Support vectors taken as sample examples for the cost model, and the list
// entries they may reach in all (so that large models are sampled more
// thinly and the choice stays quick).
constexpr size_t kMostSamples = 1024;
constexpr size_t kFewestSamples = 16;
constexpr uint64_t kMostSampleEntries = uint64_t{1} << 22;

uint64_t combinations_up_to(uint64_t m, uint32_t degree) {
    uint64_t rows = m;
    if (degree >= 2 && m >= 2) rows += m * (m - 1) / 2;
    if (degree >= 3 && m >= 3) rows += m * (m - 1) * (m - 2) / 6;
    return rows;
}

// The ranks of the sample support vectors' features, each ascending: spread
// over the model, as many as kMostSamples and kMostSampleEntries allow.
std::vector<std::vector<uint32_t>> sample_ranks(const SvmModel& model, const FeatureNumbering& numbering) {
    const size_t n = model.sv_count();
    const size_t samples = std::min(n, kMostSamples);
    std::vector<std::vector<uint32_t>> ranks;
    uint64_t entries = 0;
    for (size_t i = 0; i < samples; ++i) {
        const size_t sv = i * n / samples;
        std::vector<uint32_t> sample;
        for (uint64_t f = model.feature_begin[sv]; f < model.feature_begin[sv + 1]; ++f) {
            const uint32_t rank = numbering.new_id(model.features[f]) - 1;
            sample.push_back(rank);
            entries += numbering.holder_begin[rank + 1] - numbering.holder_begin[rank];
        }
        if (ranks.size() >= kFewestSamples && entries > kMostSampleEntries) break;
        std::sort(sample.begin(), sample.end());
        ranks.push_back(std::move(sample));
    }
    return ranks;
}

// What the cost model expects one example to cost with `frequent` features
// in the table, averaged over the samples.
class CostEstimate {
public:
    CostEstimate(const SvmModel& model, const FeatureNumbering& numbering)
        : model_(model), numbering_(numbering), ranks_(sample_ranks(model, numbering)), marks_(model.sv_count(), 0) {}

    double per_example(uint32_t frequent) {
        const uint32_t problems = model_.problem_count();
        const uint32_t k = model_.class_count();
        const uint64_t table_bytes = split_table_rows(frequent, model_.degree) * problems * 8;
        const double row_ns = lines_spanned(8 * uint64_t{problems}) * line_ns(table_bytes) + problems * kAddNs;
        const uint64_t words = (uint64_t{frequent} + 63) / 64;
        const uint64_t record_bytes = 8 * (words + 1 + k);
        const double vector_ns = lines_spanned(record_bytes) * line_ns(record_bytes * model_.sv_count()) +
                                 kVectorNs + words * kWordNs + k * kAddNs;
        double total = 0;
        for (const std::vector<uint32_t>& ranks : ranks_) {
            const auto first_rare = std::lower_bound(ranks.begin(), ranks.end(), frequent);
            const uint64_t m = static_cast<uint64_t>(first_rare - ranks.begin());
            uint64_t entries = 0, touched = 0;
            ++stamp_;
            for (auto r = first_rare; r != ranks.end(); ++r) {
                for (uint64_t h = numbering_.holder_begin[*r]; h < numbering_.holder_begin[*r + 1]; ++h) {
                    ++entries;
                    uint32_t& mark = marks_[numbering_.holders[h]];
                    if (mark != stamp_) {
                        mark = stamp_;
                        ++touched;
                    }
                }
            }
            total += combinations_up_to(m, model_.degree) * row_ns + entries * kEntryNs + touched * vector_ns;
        }
        return ranks_.empty() ? 0 : total / ranks_.size();
    }

private:
    const SvmModel& model_;
    const FeatureNumbering& numbering_;
    std::vector<std::vector<uint32_t>> ranks_;
    std::vector<uint32_t> marks_;
    uint32_t stamp_ = 0;
};

bool table_fits(uint64_t frequent, const SvmModel& model) {
    return split_table_rows(frequent, model.degree) * model.problem_count() * 8 <= kMostTableBytes;
}

// The candidates: every count up to 16, then steps of a sixth or so, and
// all features when the table can hold them; the cheapest by the model wins
// (the smaller on a tie). Past twice the best count, a cost half again the
// best's ends the search: the table only grows from there.
uint32_t choose_frequent(const SvmModel& model, const FeatureNumbering& numbering, double& estimate) {
    const uint32_t features = static_cast<uint32_t>(numbering.ids.size());
    std::vector<uint32_t> candidates;
    for (uint64_t f = 0; f <= features && table_fits(f, model);) {
        candidates.push_back(static_cast<uint32_t>(f));
        f = f < 16 ? f + 1 : f + std::max<uint64_t>(4, f / 6 / 4 * 4);
    }
    if (table_fits(features, model) && (candidates.empty() || candidates.back() != features))
        candidates.push_back(features);
    CostEstimate cost(model, numbering);
    uint32_t best = 0;
    estimate = cost.per_example(0);
    for (uint32_t f : candidates) {
        const double ns = cost.per_example(f);
        if (ns < estimate) {
            estimate = ns;
            best = f;
        } else if (f > 2 * uint64_t{best} + 16 && ns > 1.5 * estimate) {
            break;
        }
    }
    return best;
}

// The model with only its frequent features, renumbered by rank.
SvmModel restricted_to_frequent(const SvmModel& model, const FeatureNumbering& numbering, uint32_t frequent) {
    SvmModel restricted;
    restricted.kernel = model.kernel;
    restricted.degree = model.degree;
    restricted.gamma = model.gamma;
    restricted.coef0 = model.coef0;
    restricted.labels = model.labels;
    restricted.rho = model.rho;
    restricted.sv_counts = model.sv_counts;
    restricted.coefficients = model.coefficients;
    restricted.sv_class = model.sv_class;
    restricted.feature_begin.assign(1, 0);
    std::vector<uint32_t> ranks;
    for (size_t sv = 0; sv < model.sv_count(); ++sv) {
        ranks.clear();
        for (uint64_t f = model.feature_begin[sv]; f < model.feature_begin[sv + 1]; ++f) {
            const uint32_t rank = numbering.new_id(model.features[f]) - 1;
            if (rank < frequent) ranks.push_back(rank);
        }
        std::sort(ranks.begin(), ranks.end());
        restricted.features.insert(restricted.features.end(), ranks.begin(), ranks.end());
        restricted.feature_begin.push_back(restricted.features.size());
    }
    return restricted;
}

// An input stream over bytes already in memory, without a copy.
class BytesInput : public std::streambuf {
public:
    BytesInput(char* data, size_t size) { setg(data, data, data + size); }
};

// An output stream that hands each complete line to `take` as it is
// written, so that the miner's output is never held whole.
template <typename Take>
class LineSink : public std::streambuf {
public:
    explicit LineSink(Take take) : take_(take) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const char* end = s + n;
        while (s < end) {
            const char* feed = static_cast<const char*>(std::memchr(s, '\n', static_cast<size_t>(end - s)));
            if (feed == nullptr) {
                line_.append(s, end);
                break;
            }
            line_.append(s, feed);
            take_(std::string_view(line_));
            line_.clear();
            s = feed + 1;
        }
        return n;
    }

private:
    Take take_;
    std::string line_;
};

// One problem's column of the table, from the miner run on its lines.
CompileStatus expand_problem(const SvmModel& restricted, uint32_t frequent, uint32_t problem,
                             std::vector<double>& table) {
    char* text = nullptr;
    size_t text_size = 0;
    std::FILE* lines = open_memstream(&text, &text_size);
    if (lines == nullptr) return fail(CompileError::no_memory);
    const int written = write_combmine_model(restricted, lines, problem);
    std::fclose(lines);
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    if (written != 0) return fail(CompileError::no_memory);

    const uint32_t problems = restricted.problem_count();
    CompileStatus status;
    CombinationLine line;
    auto take = [&](std::string_view text_line) {
        if (status.error != CompileError::none) return;
        if (!parse_combination_line(text_line, line) || line.items.size() > restricted.degree) {
            status = fail(CompileError::malformed, std::string(text_line));
            return;
        }
        const std::vector<uint32_t>& i = line.items;
        for (size_t n = 0; n < i.size(); ++n) {
            if (i[n] >= frequent || (n > 0 && i[n] <= i[n - 1])) {
                status = fail(CompileError::malformed, std::string(text_line));
                return;
            }
        }
        const uint64_t row = i.size() == 1   ? i[0]
                             : i.size() == 2 ? pair_row(frequent, i[0], i[1])
                                             : triple_row(frequent, i[0], i[1], i[2]);
        for (auto [line_problem, weight] : line.scores) {
            if (line_problem != problem) {
                status = fail(CompileError::problem_range, std::to_string(line_problem));
                return;
            }
            table[row * problems + problem] = weight;
        }
    };
    BytesInput input(text, text_size);
    std::istream in(&input);
    LineSink<decltype(take)> sink(take);
    std::ostream out(&sink);
    Miner(0.0, 1, restricted.degree).run(in, out);
    if (!out) return fail(CompileError::no_memory);
    return status;
}

// The table of the frequent features' combinations: combmine's miner, at
// sigma 0 and minsup 1, expands the restricted model's lines, and each
// combination it writes goes to its row. The miner runs once a problem:
// a problem's weights are sums over its own lines alone, in model order
// either way, and the miner then holds one problem's lines at a time.
CompileStatus expand_frequent(const SvmModel& model, const FeatureNumbering& numbering, uint32_t frequent,
                              std::vector<double>& table) {
    const uint32_t problems = model.problem_count();
    table.assign(split_table_rows(frequent, model.degree) * problems, 0.0);
    if (frequent == 0 || problems == 0) return {};
    const SvmModel restricted = restricted_to_frequent(model, numbering, frequent);
    for (uint32_t problem = 0; problem < problems; ++problem) {
        if (CompileStatus status = expand_problem(restricted, frequent, problem, table); status.error != CompileError::none)
            return status;
    }
    return {};
}

// (g n + r)^d for n shared features, n = 0 .. longest support vector; n for a
// linear kernel.
std::vector<double> kernel_powers(const SvmModel& model) {
    uint64_t longest = 0;
    for (size_t sv = 0; sv < model.sv_count(); ++sv)
        longest = std::max(longest, model.feature_begin[sv + 1] - model.feature_begin[sv]);
    std::vector<double> powers(longest + 1);
    for (uint64_t n = 0; n <= longest; ++n) {
        const double dot = static_cast<double>(n);
        if (model.kernel == SvmKernel::linear) {
            powers[n] = dot;
            continue;
        }
        const double base = model.gamma * dot + model.coef0;
        double power = 1;
        for (uint32_t d = 0; d < model.degree; ++d) power *= base;
        powers[n] = power;
    }
    return powers;
}

// The file written word by word, its checksum taken on the way (the
// checksum's own word counts as 0 and is written last, in place).
class SplitWriter {
public:
    explicit SplitWriter(std::FILE* out) : out_(out) {}
    // A section: its bytes, then zeros to the next word.
    void add(const void* data, size_t bytes) {
        append(data, bytes);
        end_section();
    }
    template <typename T>
    void add_all(const std::vector<T>& items) {
        add(items.data(), items.size() * sizeof(T));
    }
    // Bytes of a section that goes on.
    void append(const void* data, size_t bytes) {
        const unsigned char* at = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < bytes; ++i) {
            pending_[pending_bytes_] = at[i];
            if (++pending_bytes_ == 8) put_word();
        }
    }
    void end_section() {
        if (pending_bytes_ > 0) put_word();
    }
    // Writes the checksum into its place; false when any write failed.
    bool finish() {
        const uint64_t value = checksum_.value();
        return !failed_ && std::fflush(out_) == 0 && std::fseek(out_, kSplitChecksumAt, SEEK_SET) == 0 &&
               std::fwrite(&value, 8, 1, out_) == 1 && std::fflush(out_) == 0;
    }
    uint64_t bytes() const { return 8 * words_; }

private:
    void put_word() {
        uint64_t word = 0;
        std::memcpy(&word, pending_, pending_bytes_);
        checksum_.add(words_ == kSplitChecksumAt / 8 ? 0 : word);
        ++words_;
        if (std::fwrite(&word, 8, 1, out_) != 1) failed_ = true;
        pending_bytes_ = 0;
    }

    std::FILE* out_;
    SplitChecksum checksum_;
    uint64_t words_ = 0;
    unsigned char pending_[8] = {};  // the next word's first pending_bytes_ bytes
    unsigned pending_bytes_ = 0;
    bool failed_ = false;
};

// Per support vector: its frequent features' bitset, its class, and its
// coefficient against every class (0 against its own).
void add_vector_records(const SvmModel& model, const FeatureNumbering& numbering, uint32_t frequent,
                        uint32_t bitset_words, SplitWriter& file) {
    const uint32_t k = model.class_count();
    std::vector<uint64_t> record(bitset_words + 1 + k);
    for (size_t sv = 0; sv < model.sv_count(); ++sv) {
        std::fill(record.begin(), record.end(), 0);
        for (uint64_t f = model.feature_begin[sv]; f < model.feature_begin[sv + 1]; ++f) {
            const uint32_t rank = numbering.new_id(model.features[f]) - 1;
            if (rank < frequent) record[rank / 64] |= uint64_t{1} << (rank % 64);
        }
        const uint32_t own = model.sv_class[sv];
        record[bitset_words] = own;
        for (uint32_t column = 0; column + 1 < k; ++column)
            record[bitset_words + 1 + opponent_of(own, column)] =
                std::bit_cast<uint64_t>(model.coefficients[sv * (k - 1) + column]);
        file.add_all(record);
    }
}

std::string describe(const SvmModel& model, uint32_t frequent, uint32_t features, uint64_t rows, uint64_t entries,
                     bool chosen, double estimate) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "split model: %u frequent features of %u in a table of %llu rows (%.1f MB), %u rare with %llu "
                  "support vector entries; %s",
                  frequent, features, static_cast<unsigned long long>(rows),
                  rows * model.problem_count() * 8 / 1048576.0, features - frequent,
                  static_cast<unsigned long long>(entries), chosen ? "chosen by the cost model" : "as asked");
    std::string line = text;
    std::snprintf(text, sizeof text, ", %.2f us an example estimated", estimate / 1000);
    return line + text;
}

CompileStatus compile(const SvmModel& model, const SplitOptions& options, std::FILE* out, SplitSummary& summary) {
    FeatureNumbering numbering;
    if (!number_features(model, numbering, UINT32_MAX)) return fail(CompileError::too_many_features);
    const uint32_t features = static_cast<uint32_t>(numbering.ids.size());
    double estimate = 0;
    uint32_t frequent = 0;
    if (options.frequent < 0) {
        frequent = choose_frequent(model, numbering, estimate);
    } else {
        frequent = static_cast<uint32_t>(std::min<int64_t>(options.frequent, features));
        if (!table_fits(frequent, model)) return fail(CompileError::too_large);
        estimate = CostEstimate(model, numbering).per_example(frequent);
    }
    std::vector<double> table;
    if (CompileStatus status = expand_frequent(model, numbering, frequent, table); status.error != CompileError::none)
        return status;

    const uint32_t rare = features - frequent;
    const uint32_t bitset_words = (frequent + 63) / 64;
    const uint64_t entries = numbering.holders.size() - numbering.holder_begin[frequent];
    if (entries >= (uint64_t{1} << 32)) return fail(CompileError::too_large);
    const std::vector<double> powers = kernel_powers(model);

    CompiledHeader header{};
    std::memcpy(header.magic, kCompiledMagic, sizeof header.magic);
    header.version = kCompiledVersion;
    header.byte_order = kByteOrderMark;
    header.class_count = model.class_count();
    header.problem_count = model.problem_count();
    header.degree = model.degree;
    header.kernel = static_cast<uint32_t>(model.kernel);
    header.feature_count = features;
    header.kind = kSplitKind;
    SplitHeader split{};
    split.sv_count = rare > 0 ? model.sv_count() : 0;
    split.frequent_count = frequent;
    split.frequent_words = bitset_words;
    split.table_rows = split_table_rows(frequent, model.degree);
    split.power_count = static_cast<uint32_t>(powers.size());
    split.rare_count = rare;
    split.entry_count = entries;
    split.annotation_bytes = options.annotation.size();

    SplitWriter file(out);
    file.add(&header, sizeof header);
    file.add(&split, sizeof split);
    file.add_all(model.labels);
    file.add_all(kernel_constants(model));
    file.add_all(model.rho);
    file.add_all(powers);
    std::vector<std::pair<uint32_t, uint32_t>> map;  // (feature id, rank)
    for (uint32_t rank = 0; rank < features; ++rank) map.emplace_back(numbering.ids[rank], rank);
    std::sort(map.begin(), map.end());
    std::vector<uint32_t> halves;
    for (auto [id, rank] : map) halves.push_back(id);
    for (auto [id, rank] : map) halves.push_back(rank);
    file.add_all(halves);
    file.add_all(table);
    std::vector<double>().swap(table);
    if (rare > 0) add_vector_records(model, numbering, frequent, bitset_words, file);
    std::vector<uint32_t> list_ends;
    const uint64_t first = numbering.holder_begin[frequent];
    for (uint32_t r = frequent; r <= features; ++r)
        list_ends.push_back(static_cast<uint32_t>(numbering.holder_begin[r] - first));
    file.append(list_ends.data(), list_ends.size() * sizeof(uint32_t));
    file.append(numbering.holders.data() + first, (numbering.holders.size() - first) * sizeof(uint32_t));
    file.end_section();
    file.add(options.annotation.data(), options.annotation.size());

    if (!file.finish()) return fail(CompileError::cannot_write);

    summary.frequent = frequent;
    summary.rare = rare;
    summary.table_rows = split.table_rows;
    summary.bytes = file.bytes();
    summary.estimated_ns = estimate;
    summary.choice = describe(model, frequent, features, split.table_rows, entries, options.frequent < 0, estimate);
    return {};
}

}  // namespace

CompileStatus compile_split_model(const SvmModel& model, const SplitOptions& options, std::FILE* out,
                                  SplitSummary& summary) {
    try {
        return compile(model, options, out, summary);
    } catch (const std::bad_alloc&) {
        return fail(CompileError::no_memory);
    }
}

CompileStatus compile_split_model(const SvmModel& model, std::FILE* out, SplitSummary& summary,
                                  std::string_view annotation) {
    SplitOptions options;
    options.annotation = annotation;
    return compile_split_model(model, options, out, summary);
}
