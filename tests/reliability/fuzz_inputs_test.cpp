// Replays every seed input of the fuzz targets and every input that a fuzz
// run found failing (kept under tests/data/fuzz-regressions/<target>/)
// through the same checks that the targets run; and the split reader's and
// the packed reader's seeds must be of the current formats.

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "checks.h"
#include "classifier.h"
#include "packed_reader.h"
#include "test_support.h"

namespace {

void replay_directory(const NamedFuzzCheck& check, const std::string& directory, size_t& replayed) {
    for (const std::string& name : list_directory(directory)) {
        std::string input = read_file(directory + "/" + name);
        std::string difference = check.check(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        EXPECT_EQ(difference, "") << check.name << " on " << directory << "/" << name;
        ++replayed;
    }
}

class FuzzInputs : public testing::TestWithParam<NamedFuzzCheck> {};

TEST_P(FuzzInputs, PassTheirCheck) {
    size_t replayed = 0;
    replay_directory(GetParam(), std::string(FUZZ_CORPUS_DIR) + "/" + GetParam().name, replayed);
    EXPECT_GT(replayed, 0u) << "every fuzz target has a seed corpus";
    replay_directory(GetParam(), std::string(TEST_DATA_DIR) + "/fuzz-regressions/" + GetParam().name, replayed);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, testing::ValuesIn(fuzz_checks()),
                         [](const testing::TestParamInfo<NamedFuzzCheck>& info) { return std::string(info.param.name); });

// Seeds of another format version would be refused before the reader's
// checks: the split reader's seeds must open (all but the one cut short).
TEST(FuzzSeeds, SplitModelsOfTheCurrentFormat) {
    const std::string directory = std::string(FUZZ_CORPUS_DIR) + "/combclass_split";
    for (const std::string& name : list_directory(directory)) {
        if (name == "truncated") continue;
        const std::string input = read_file(directory + "/" + name);
        ASSERT_GE(input.size(), 2u);
        const size_t size = std::min<size_t>(static_cast<unsigned char>(input[0]) |
                                                 size_t{static_cast<unsigned char>(input[1])} << 8,
                                             input.size() - 2);
        combtrie::Classifier classifier;
        EXPECT_EQ(classifier.open_bytes(input.data() + 2, size), combtrie::kClassifierOk)
            << name << ": remake the seeds with fuzz/make_split_corpus.sh";
        EXPECT_TRUE(classifier.split()) << name;
    }
}

// The packed seeds (a first byte 0, then a packed file) must open and be
// sound, so that the fuzzer starts from files past the header's checks.
TEST(FuzzSeeds, PackedFilesOfTheCurrentFormat) {
    const std::string directory = std::string(FUZZ_CORPUS_DIR) + "/darray_packed";
    for (const std::string& name : list_directory(directory)) {
        if (name.rfind("packed_", 0) != 0) continue;
        const std::string input = read_file(directory + "/" + name);
        ASSERT_GE(input.size(), 1u);
        ASSERT_EQ(input[0], 0) << name;
        combtrie::PackedReader reader;
        ASSERT_EQ(reader.load_bytes(input.data() + 1, input.size() - 1), combtrie::kPackedOk)
            << name << ": pack the seed again with this triepack";
        combtrie::PackedCheck check;
        EXPECT_EQ(reader.check(check), combtrie::kPackedOk) << name;
        EXPECT_TRUE(check.sound()) << name << ": " << check.problem;
    }
}

}  // namespace
