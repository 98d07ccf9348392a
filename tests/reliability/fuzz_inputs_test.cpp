// Replays every seed input of the fuzz targets and every input that a fuzz
// run found failing (kept under tests/data/fuzz-regressions/<target>/)
// through the same checks that the targets run.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "checks.h"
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

}  // namespace
