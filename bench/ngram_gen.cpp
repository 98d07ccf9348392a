// ngram_gen COUNT [SEED]: writes COUNT distinct n-gram entry lines
// ("value id...", 1 to 4 word ids) in random order to standard output.
// Word ids follow a Zipf distribution over 1 .. 2^20, as word frequencies do.
// The output depends only on COUNT and SEED.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kVocabulary = 1u << 20;
constexpr double kZipfExponent = 1.0;

struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    uint64_t below(uint64_t n) { return next() % n; }
};

// Word ids 1..n; unused positions of shorter grams are 0, so plain array
// order tells grams apart.
using Gram = std::array<uint32_t, 4>;

std::vector<double> zipf_cumulative() {
    std::vector<double> cumulative(kVocabulary);
    double sum = 0;
    for (uint32_t rank = 1; rank <= kVocabulary; ++rank) {
        sum += 1.0 / std::pow(static_cast<double>(rank), kZipfExponent);
        cumulative[rank - 1] = sum;
    }
    for (double& c : cumulative) c /= sum;
    return cumulative;
}

uint32_t zipf_word(SplitMix64& random, const std::vector<double>& cumulative) {
    auto at = std::lower_bound(cumulative.begin(), cumulative.end(), random.unit());
    if (at == cumulative.end()) --at;
    return static_cast<uint32_t>(at - cumulative.begin()) + 1;
}

Gram random_gram(SplitMix64& random, const std::vector<double>& cumulative) {
    static const int kLengthPercent[] = {10, 30, 30, 30};  // 1-, 2-, 3-, 4-grams
    int pick = static_cast<int>(random.below(100));
    int length = 1;
    while (pick >= kLengthPercent[length - 1]) pick -= kLengthPercent[length++ - 1];
    Gram gram{};
    for (int i = 0; i < length; ++i) gram[i] = zipf_word(random, cumulative);
    return gram;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage %s COUNT [SEED]\n", argv[0]);
        return 2;
    }
    size_t count = std::strtoull(argv[1], nullptr, 10);
    SplitMix64 random{argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1};
    std::vector<double> cumulative = zipf_cumulative();

    // Draw, drop repeats, and draw again until there are enough distinct grams.
    std::vector<Gram> grams;
    while (grams.size() < count) {
        size_t missing = count - grams.size();
        for (size_t i = 0; i < missing + missing / 4 + 16; ++i) grams.push_back(random_gram(random, cumulative));
        std::sort(grams.begin(), grams.end());
        grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    }
    for (size_t i = grams.size() - 1; i > 0; --i) std::swap(grams[i], grams[random.below(i + 1)]);
    grams.resize(count);

    std::string out;
    for (const Gram& gram : grams) {
        out += std::to_string(1 + random.below(1000000));
        for (uint32_t word : gram) {
            if (word == 0) break;
            out += ' ';
            out += std::to_string(word);
        }
        out += '\n';
        if (out.size() > (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
