// The index kind of compiled model against a plain reading of its file:
// each support vector's features gathered back from the postings, its
// kernel value with the example by a switch of this file's own, the sums
// per problem as LIBSVM forms them.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "checks.h"
#include "classifier.h"
#include "compiled_format.h"
#include "index_format.h"
#include "split_format.h"
#include "test_data.h"

namespace {

// Gives changed bytes a checksum that fits them again. Input too short for both headers, or not a
// whole number of 8-byte words, comes back as it was.
std::string with_index_checksum(std::string bytes) {
    if (bytes.size() < sizeof(CompiledHeader) + sizeof(IndexHeader) || bytes.size() % 8 != 0) return bytes;
    std::vector<uint64_t> words(bytes.size() / 8);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    // kIndexChecksumAt is a byte offset: split_checksum takes it divided by 8, as a word index,
    // while the memcpy below uses it as it is.
    const uint64_t checksum = split_checksum(words.data(), words.size(), kIndexChecksumAt / 8);
    std::memcpy(&bytes[kIndexChecksumAt], &checksum, sizeof checksum);
    return bytes;
}

// Copies all it needs out of the file in its constructor and then answers decisions() from those
// copies, with the postings turned round into one feature list per support vector.
struct PlainIndex {
    CompiledHeader header{};
    IndexHeader index{};
    std::vector<double> rho, norms, coefficients;
    std::vector<uint32_t> classes;
    // Entry s holds support vector s's (feature, value) pairs in the order of the features
    // section; kernel() relies on that order being ascending.
    std::vector<std::vector<std::pair<uint32_t, double>>> vectors;

    // Only for a file the classifier took, so its sections are in place.
    explicit PlainIndex(const std::string& file) {
        std::memcpy(&header, file.data(), sizeof header);
        std::memcpy(&index, file.data() + sizeof header, sizeof index);
        const bool binary = (index.flags & kIndexBinary) != 0;
        const IndexLayout at = index_layout(header.class_count, header.problem_count, index.prob_a_count,
                                            index.prob_b_count, index.sv_count, index.columns, header.feature_count,
                                            index.posting_count, binary, index.annotation_bytes);
        // Section offsets count 8-byte words, hence the factor 8. An empty section is skipped
        // because data() of an empty vector may be null, which memcpy must not be given.
        auto read = [&](auto& into, uint64_t word, uint64_t count) {
            into.resize(count);
            if (count > 0) std::memcpy(into.data(), file.data() + 8 * word, count * sizeof(into[0]));
        };
        read(rho, at.rho, header.problem_count);
        read(norms, at.norms, index.sv_count);
        read(coefficients, at.coefficients, index.sv_count * index.columns);
        read(classes, at.classes, index.sv_count);
        std::vector<uint32_t> features, posting_vectors;
        std::vector<uint64_t> begin;
        std::vector<double> values;
        read(features, at.features, header.feature_count);
        // One entry more than there are features, so that begin[i + 1] also closes the last
        // feature's postings. Widening before adding 1 keeps the count from wrapping in 32 bits.
        read(begin, at.begin, uint64_t{header.feature_count} + 1);
        read(posting_vectors, at.vectors, index.posting_count);
        if (!binary) read(values, at.values, index.posting_count);
        vectors.resize(index.sv_count);
        // Turns the postings round. With features {3, 9}, begin {0, 2, 3} and posting vectors {0,
        // 1, 1}, vector 0 gets feature 3 and vector 1 gets features 3 and 9.
        for (uint32_t i = 0; i < header.feature_count; ++i) {
            for (uint64_t e = begin[i]; e < begin[i + 1]; ++e)
                vectors[posting_vectors[e]].emplace_back(features[i], binary ? 1.0 : values[e]);
        }
    }

    // The dot product comes from a merge of two ascending feature lists, where a feature on one
    // side only adds nothing. xx and ss serve as the squared lengths of the example and the
    // support vector.
    double kernel(const std::vector<std::pair<uint32_t, double>>& s, const Example& x, double xx, double ss) const {
        double dot = 0;
        for (size_t i = 0, j = 0; i < s.size() && j < x.features.size();) {
            if (s[i].first == x.features[j]) {
                dot += s[i++].second * x.values[j++];
            } else if (s[i].first < x.features[j]) {
                ++i;
            } else {
                ++j;
            }
        }
        // LIBSVM's kernel numbers: 0 linear, 1 polynomial, 2 radial basis, and the default branch
        // is the sigmoid.
        switch (header.kernel) {
        case 0: return dot;
        case 1: return std::pow(index.gamma * dot + index.coef0, header.degree);
        // The squared distance without forming the difference: for x = (1, 2) and s = (1, 0) it is
        // 5 + 1 - 2 * 1 = 4.
        case 2: return std::exp(-index.gamma * (xx + ss - 2 * dot));
        default: return std::tanh(index.gamma * dot + index.coef0);
        }
    }

    // Beside each problem's sum, `magnitudes` receives the sum of its terms' absolute values, from
    // which the caller derives the rounding to allow. Terms that cancel in the sum still count
    // there.
    std::vector<double> decisions(const Example& x, std::vector<double>& magnitudes) const {
        double xx = 0;
        for (double v : x.values) xx += v * v;
        std::vector<double> sums(header.problem_count, 0.0);
        magnitudes.assign(header.problem_count, 0.0);
        const uint32_t k = header.class_count;
        for (size_t s = 0; s < vectors.size(); ++s) {
            const double value = kernel(vectors[s], x, xx, norms[s]);
            // The classifier may sum the kernel value as the value at no
            // shared feature plus a correction: its rounding is that of
            // both terms.
            const double apart = kernel({}, x, xx, norms[s]);
            for (uint32_t c = 0; c < index.columns; ++c) {
                uint32_t p = 0;
                // Without classes there is a single sum, and every column goes to problem 0.
                if (k > 0) {
                    // A vector's columns stand for the other classes in order, its own left out:
                    // for own class 1, columns 0 and 1 mean classes 0 and 2.
                    const uint32_t own = classes[s], other = c < own ? c : c + 1;
                    const uint32_t i = std::min(own, other), j = std::max(own, other);
                    // Pairs are numbered (0,1), (0,2), ..., (1,2), ...: the first part counts the
                    // pairs of the classes before i. For k = 4, i = 1, j = 3 it gives 1 * 6 / 2 +
                    // 1 = 4.
                    p = i * (2 * k - i - 1) / 2 + (j - i - 1);
                }
                sums[p] += coefficients[s * index.columns + c] * value;
                magnitudes[p] += std::fabs(coefficients[s * index.columns + c] * value) +
                                 std::fabs(coefficients[s * index.columns + c] * apart);
            }
        }
        for (uint32_t p = 0; p < header.problem_count; ++p) {
            sums[p] -= rho[p];
            magnitudes[p] += std::fabs(rho[p]);
        }
        return sums;
    }
};

}  // namespace

std::string check_combclass_index(const uint8_t* data, size_t size) {
    if (size < 2) return "";
    // The first two bytes are the model's length, low byte first, capped at what follows them; the
    // bytes after the model are test lines. 0x10 0x01 asks for 272 bytes.
    const size_t model_size = std::min<size_t>(data[0] | size_t{data[1]} << 8, size - 2);
    const std::string model = with_index_checksum(std::string(reinterpret_cast<const char*>(data) + 2, model_size));
    std::string_view tests(reinterpret_cast<const char*>(data) + 2 + model_size, size - 2 - model_size);
    combtrie::Classifier classifier;
    // A refused model is no difference. PlainIndex does not bound its reads, so it may be built
    // only after this succeeds.
    if (classifier.open_bytes(model.data(), model.size()) != combtrie::kClassifierOk) return "";
    if (!classifier.index()) return "";  // the other kinds are the other targets'
    const PlainIndex plain(model);
    // The comparisons below index the classifier's decisions by the plain reading's problem count,
    // so the two counts must agree first.
    if (classifier.class_count() != plain.header.class_count ||
        classifier.problem_count() != plain.header.problem_count)
        return "the counts differ from the header's";
    // Powers of a high degree are rounded differently by std::pow.
    const bool comparable = plain.header.kernel != 1 || plain.header.degree <= 16;

    combtrie::Classifier::Workspace workspace;
    std::vector<double> decisions(classifier.problem_count());
    std::vector<double> probabilities(classifier.class_count());
    Example example;
    // Every example again, all at once: the same bits as one at a time.
    std::vector<Example> examples;
    std::vector<double> one_at_a_time;
    // At most 32 lines keep a single input's time bounded; lines that fail to parse count too.
    for (size_t lines = 0; !tests.empty() && lines < 32; ++lines) {
        const size_t feed = tests.find('\n');
        const std::string_view line = tests.substr(0, feed);
        // npos + 1 would wrap to 0 and leave a last line without a newline in place, so that case
        // drops everything.
        tests.remove_prefix(feed == std::string_view::npos ? tests.size() : feed + 1);
        if (parse_example(line, example) != ExampleError::none) continue;
        if (!classifier.decision_values(example.features.data(), example.values.data(), example.features.size(),
                                        workspace, decisions.data()))
            return "the index kind refused real values";
        examples.push_back(example);
        one_at_a_time.insert(one_at_a_time.end(), decisions.begin(), decisions.end());
        std::vector<double> magnitudes;
        const std::vector<double> expected = plain.decisions(example, magnitudes);
        for (size_t p = 0; comparable && p < expected.size(); ++p) {
            // Where terms overflow or come close to it, the order of summation can decide between
            // a number and infinity, so nothing is compared.
            if (!std::isfinite(magnitudes[p]) || magnitudes[p] > 1e300 || !std::isfinite(expected[p])) continue;
            // The larger of a tolerance on the result and one on its terms: expected 0.5 with
            // magnitude 2000 allows max(1e-9, 2e-8) = 2e-8.
            const double allowed = std::max(1e-9 * std::max(1.0, std::fabs(expected[p])), 1e-11 * magnitudes[p]);
            // Written as a negation so that a NaN decision value, for which every comparison is
            // false, is reported.
            if (!(std::fabs(expected[p] - decisions[p]) <= allowed))
                return "decision values differ from the plain kernel sum";
        }
        // A decision value of exactly 0 counts as -1.
        if (classifier.model_kind() == combtrie::ModelKind::one_class &&
            classifier.value(decisions.data()) != (decisions[0] > 0 ? 1.0 : -1.0))
            return "one-class's sign is not the decision value's";
        if (classifier.has_probability() && classifier.model_kind() == combtrie::ModelKind::classes) {
            const uint32_t best = classifier.probabilities(decisions.data(), workspace, probabilities.data());
            double sum = 0;
            for (double q : probabilities) sum += q;
            if (std::isfinite(sum) && std::fabs(sum - 1) > 1e-9) return "the probabilities do not sum to 1";
            if (best >= classifier.class_count()) return "the most probable class is no class";
        }
    }
    if (examples.empty()) return "";
    // Pointers into the examples are gathered only now, when the vector no longer grows.
    std::vector<const uint32_t*> features;
    std::vector<const double*> values;
    std::vector<size_t> counts;
    for (const Example& e : examples) {
        features.push_back(e.features.data());
        values.push_back(e.values.data());
        counts.push_back(e.features.size());
    }
    std::vector<double> many(one_at_a_time.size());
    if (!classifier.decision_values_many(features.data(), values.data(), counts.data(), examples.size(), workspace,
                                         many.data()))
        return "the index kind refused real values";
    // Compares bits, with no tolerance: even 0.0 against -0.0 is a difference, while identical
    // NaNs pass.
    if (std::memcmp(many.data(), one_at_a_time.data(), many.size() * sizeof(double)) != 0)
        return "decision values of several examples at once differ from one at a time";
    return "";
}
