// One libFuzzer target per check: FUZZ_CHECK names the check function. A
// check that reports a difference aborts, so the fuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string difference = FUZZ_CHECK(data, size);
    if (!difference.empty()) {
        std::fprintf(stderr, "check failed: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
