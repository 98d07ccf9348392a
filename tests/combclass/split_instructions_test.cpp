// The split model's correction has a copy of its loops for each instruction
// set it uses; whichever the processor allows, a model limited to a lower
// one gives the same decision values, bit for bit.

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "split_compiler.h"
#include "split_model.h"
#include "svm_model.h"
#include "svm_reference.h"

namespace {

using Instructions = SplitModel::Instructions;

// The split model of `model` with `frequent` features in the table, as
// compile writes it, in 8-byte words.
std::vector<uint64_t> compiled_words(const ReferenceModel& model, int64_t frequent) {
    const std::string text = model.libsvm_text();
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    SvmModel svm;
    EXPECT_EQ(read_svm_model(in, svm).error, ModelError::none);
    std::fclose(in);
    std::FILE* out = std::tmpfile();
    SplitOptions options;
    options.frequent = frequent;
    SplitSummary summary;
    EXPECT_EQ(compile_split_model(svm, options, out, summary).error, CompileError::none);
    std::fseek(out, 0, SEEK_END);
    std::vector<uint64_t> words((static_cast<size_t>(std::ftell(out)) + 7) / 8);
    std::rewind(out);
    EXPECT_EQ(std::fread(words.data(), 1, words.size() * 8, out), words.size() * 8);
    std::fclose(out);
    return words;
}

// Class counts with a loop of their own (2, 10) and beyond (12); frequent
// features filling one bitset word, two, and (at degree 2: the table of
// their triples would be too large) three.
TEST(SplitInstructions, EveryCopyGivesTheSameValues) {
    std::mt19937 random(41);
    for (uint32_t classes : {2u, 10u, 12u}) {
        for (int64_t frequent : {5, 70, 140}) {
            for (uint32_t degree : {2u, 3u}) {
                if (degree == 3 && frequent > 128) continue;
                SCOPED_TRACE(std::to_string(classes) + " classes, " + std::to_string(frequent) + " frequent, degree " +
                             std::to_string(degree));
                const ReferenceModel model = random_model(random, false, degree, 1, 200, classes);
                std::vector<uint64_t> words = compiled_words(model, frequent);
                const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
                SplitModel best;
                ASSERT_EQ(best.adopt(bytes, words.size() * 8), combtrie::kClassifierOk);
                const std::vector<ReferenceExample> examples = random_examples(random, model, 40, 220);
                for (Instructions limit : {Instructions::popcnt, Instructions::portable}) {
                    SplitModel lower;
                    ASSERT_EQ(lower.adopt(bytes, words.size() * 8), combtrie::kClassifierOk);
                    lower.limit_instructions(limit);
                    combtrie::Classifier::Workspace one, other;
                    std::vector<double> expected(model.rho.size()), got(model.rho.size());
                    for (const ReferenceExample& e : examples) {
                        best.decision_values(e.features.data(), e.features.size(), one, expected.data());
                        lower.decision_values(e.features.data(), e.features.size(), other, got.data());
                        EXPECT_EQ(std::memcmp(expected.data(), got.data(), expected.size() * sizeof(double)), 0)
                            << "limited to " << static_cast<int>(limit);
                    }
                }
            }
        }
    }
}

}  // namespace
