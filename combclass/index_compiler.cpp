/*
 * Turns a support vector model into an inverted index and writes it as one block of 8-byte words.
 * The vectors' feature lists become postings, which give for each feature the vectors holding it,
 * while norms, kernel base values and per-problem constants are worked out once here. The layout
 * then gives each section its word offset, the sections are copied into a zeroed image, and the
 * checksum goes in after them. Output starts once the image is complete, so an error found earlier
 * leaves the stream untouched.
 */
#include "index_compiler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "compiled_format.h"
#include "index_format.h"
#include "kernel.h"
#include "split_format.h"

namespace {

// The words of the file, each section put at its place of the layout.
class Words {
public:
    // The zero fill doubles as padding for sections that end partway through a word.
    explicit Words(uint64_t count) : words_(count, 0) {}
    // The offset counts 8-byte words but count is in elements of T, and the section must fit in
    // the size given at construction. An empty vector may hand over a null pointer, which memcpy
    // must not receive even for zero bytes, hence the test.
    template <typename T>
    void put(uint64_t at_word, const T* values, size_t count) {
        if (count > 0) std::memcpy(reinterpret_cast<unsigned char*>(words_.data() + at_word), values, count * sizeof(T));
    }
    std::vector<uint64_t>& words() { return words_; }

private:
    std::vector<uint64_t> words_;
};

const char* kernel_words(const SvmModel& model) {
    switch (model.kernel) {
    case SvmKernel::linear: return "linear";
    case SvmKernel::polynomial: return "polynomial";
    case SvmKernel::rbf: return "rbf";
    case SvmKernel::sigmoid: return "sigmoid";
    // Leaves the switch for the shared return, which also covers a value outside the enumeration.
    case SvmKernel::precomputed: break;
    }
    return "precomputed";
}

CompileStatus compile(const SvmModel& model, std::FILE* out, IndexSummary& summary, std::string_view annotation) {
    const uint64_t n = model.sv_count();
    const uint32_t columns = model.columns();
    const uint32_t problems = model.decision_count();
    const uint32_t k = model.class_count();
    const bool binary = model.binary();
    // Postings store vector indices in 32 bits, so the count is checked before anything is
    // allocated.
    if (n >= (uint64_t{1} << 32) || model.features.size() >= (uint64_t{1} << 40))
        return CompileStatus{CompileError::too_large, 0, {}};

    // The postings: for each distinct feature, its vectors in file order.
    std::vector<uint32_t> ids(model.features);
    std::sort(ids.begin(), ids.end());
    // A feature's position in this sorted, distinct list is its index in the postings, found again
    // below by binary search.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<uint64_t> begin(ids.size() + 1, 0);
    // Counts go one slot high so that the running sum turns them into start offsets. Vectors {3,
    // 7} and {7} give ids {3, 7} and counts {0, 1, 2}, then begin {0, 1, 3}: feature 7 owns
    // postings 1 and 2.
    for (uint32_t feature : model.features) ++begin[std::lower_bound(ids.begin(), ids.end(), feature) - ids.begin() + 1];
    for (size_t i = 0; i < ids.size(); ++i) begin[i + 1] += begin[i];
    // Write cursors, one per feature, kept apart because begin itself goes into the file.
    std::vector<uint64_t> next(begin.begin(), begin.end() - 1);
    std::vector<uint32_t> vectors(model.features.size());
    // Stays empty for a binary model, whose values section is then written with no elements.
    std::vector<double> values(binary ? 0 : model.features.size());
    for (uint64_t sv = 0; sv < n; ++sv) {
        for (uint64_t f = model.feature_begin[sv]; f < model.feature_begin[sv + 1]; ++f) {
            const uint64_t at = next[std::lower_bound(ids.begin(), ids.end(), model.features[f]) - ids.begin()]++;
            vectors[at] = static_cast<uint32_t>(sv);
            if (!binary) values[at] = model.value(f);
        }
    }

    // Per vector |s|^2 and k0(s); per problem C_p.
    const Kernel kernel = kernel_of(model);
    std::vector<double> norms(n), bases(n), constants(problems, 0.0);
    for (uint64_t sv = 0; sv < n; ++sv) {
        double ss = 0;
        for (uint64_t f = model.feature_begin[sv]; f < model.feature_begin[sv + 1]; ++f) ss += model.value(f) * model.value(f);
        norms[sv] = ss;
        bases[sv] = kernel.at_no_overlap(ss);
        const uint32_t own = model.sv_class[sv];
        for (uint32_t c = 0; c < columns; ++c) {
            const double coefficient = model.coefficients[sv * columns + c];
            // Models that are not classifiers add every column to problem 0. For a classifier the
            // column selects the opposing class, and the pair is passed lower class first.
            uint32_t p = 0;
            if (is_classifier(model.svm_type)) {
                const uint32_t other = opponent_of(own, c);
                p = problem_of(std::min(own, other), std::max(own, other), k);
            }
            constants[p] += coefficient * bases[sv];
        }
    }

    const IndexLayout at = index_layout(k, problems, model.prob_a.size(), model.prob_b.size(), n, columns, ids.size(),
                                        vectors.size(), binary, annotation.size());
    Words file(at.end);
    CompiledHeader header{};
    std::memcpy(header.magic, kCompiledMagic, sizeof header.magic);
    header.version = kCompiledVersion;
    header.byte_order = kByteOrderMark;
    header.class_count = k;
    header.problem_count = problems;
    header.degree = model.degree;
    header.kernel = static_cast<uint32_t>(model.kernel);
    header.feature_count = static_cast<uint32_t>(ids.size());
    header.kind = kIndexKind;
    IndexHeader index{};
    index.svm_type = static_cast<uint32_t>(model.svm_type);
    index.flags = binary ? kIndexBinary : 0;
    index.gamma = model.gamma;
    index.coef0 = model.coef0;
    index.sv_count = n;
    index.posting_count = vectors.size();
    index.columns = columns;
    index.prob_a_count = static_cast<uint32_t>(model.prob_a.size());
    index.prob_b_count = static_cast<uint32_t>(model.prob_b.size());
    // The cast loses nothing, as compile_index_model has already refused longer annotations.
    index.annotation_bytes = static_cast<uint32_t>(annotation.size());
    file.put(0, &header, 1);
    // Word 8 is byte 64, right behind the CompiledHeader.
    file.put(8, &index, 1);
    file.put(at.labels, model.labels.data(), model.labels.size());
    file.put(at.rho, model.rho.data(), model.rho.size());
    file.put(at.prob_a, model.prob_a.data(), model.prob_a.size());
    file.put(at.prob_b, model.prob_b.data(), model.prob_b.size());
    file.put(at.constants, constants.data(), constants.size());
    file.put(at.norms, norms.data(), norms.size());
    file.put(at.bases, bases.data(), bases.size());
    file.put(at.classes, model.sv_class.data(), model.sv_class.size());
    file.put(at.coefficients, model.coefficients.data(), model.coefficients.size());
    file.put(at.features, ids.data(), ids.size());
    file.put(at.begin, begin.data(), begin.size());
    file.put(at.vectors, vectors.data(), vectors.size());
    file.put(at.values, values.data(), values.size());
    file.put(at.annotation, annotation.data(), annotation.size());
    std::vector<uint64_t>& words = file.words();
    // Must follow every put, since the sum is taken over the filled words. The offset constant is
    // in bytes, hence the division.
    words[kIndexChecksumAt / 8] = split_checksum(words.data(), words.size(), kIndexChecksumAt / 8);
    // Flushing here brings out errors that buffered writes would otherwise hide until the stream
    // is closed.
    if (std::fwrite(words.data(), 8, words.size(), out) != words.size() || std::fflush(out) != 0)
        return CompileStatus{CompileError::cannot_write, 0, {}};

    summary.features = static_cast<uint32_t>(ids.size());
    summary.postings = vectors.size();
    summary.bytes = 8 * words.size();
    summary.choice = std::string("index model: ") + kernel_words(model) + " kernel, " +
                     (binary ? "0/1" : "real") + " values, " + std::to_string(n) + " support vectors held by " +
                     std::to_string(ids.size()) + " features (" + std::to_string(vectors.size()) + " postings), " +
                     std::to_string(summary.bytes) + " bytes";
    return {};
}

}  // namespace

CompileStatus compile_index_model(const SvmModel& model, std::FILE* out, IndexSummary& summary,
                                  std::string_view annotation) {
    if (annotation.size() > UINT32_MAX) return CompileStatus{CompileError::too_large, 0, {}};
    try {
        return compile(model, out, summary, annotation);
    } catch (const std::bad_alloc&) {
        return CompileStatus{CompileError::no_memory, 0, {}};
    }
}
