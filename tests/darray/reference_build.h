#pragma once
// A plain recursive transcription of the build, position by position, kept
// beside the library as the slow reference that the real build (and any
// faster base search) must match cell for cell.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "double_array.h"

struct ReferenceImage {
    int32_t result = 0;
    std::vector<combtrie::Unit> cells;  // all `capacity` cells
    uint32_t size = 0;
    std::vector<std::pair<uint32_t, uint32_t>> progress;  // (current, total) per call
    std::vector<uint32_t> capacity_at_progress;           // the capacity at each progress call
    std::vector<uint32_t> growths;                        // every capacity the array was given
};

// keys in the order given; explicit_lengths false: each key ends at its first
// zero byte; values empty: each key's value is its index.
ReferenceImage reference_build(const std::vector<std::string>& keys, bool explicit_lengths,
                               const std::vector<int32_t>& values);
