#pragma once
// Building a key set and checking the image from every side: each key read
// back with its value, the listing equal to the distinct keys, the encoding's
// invariants, the progress calls, and the cells equal to the reference build.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "build_input.h"
#include "double_array.h"


// Every call of the recording ProgressFunc since the last reset.
std::vector<std::pair<uint32_t, uint32_t>>& progress_calls();
int record_progress(uint32_t current, uint32_t total);

// While set, record_progress also notes the capacity of this object at every
// call, which shows when the array grew relative to the stored keys.
void watch_capacity(const combtrie::DoubleArray* trie);
std::vector<uint32_t>& capacities_at_progress();

// Keys in unsigned-byte order with shorter prefixes first (std::string's order).
void sort_keys(std::vector<std::string>& keys);

// Checks the encoding's invariants on a built image of `distinct_keys` keys
// whose distinct non-empty prefixes number `distinct_prefixes`.
void check_image_invariants(const combtrie::Unit* cells, uint32_t size, size_t distinct_keys, size_t distinct_prefixes);

// Builds `keys` (in the required order) with `values` (empty: null values)
// and checks everything above. Keys with a zero byte are built with explicit
// lengths; the others both ways, which must give the same image. `growths`,
// if given, receives every capacity that the reference build set.
void check_build(const std::vector<std::string>& keys, const std::vector<int32_t>& values = {},
                 std::vector<uint32_t>* growths = nullptr);

// Builds keys that may be out of order or carry negative values, and
// compares the result, the progress calls and the capacity at each of them
// with the reference build.
void check_result_against_reference(const std::vector<std::string>& keys, const std::vector<int32_t>& values);
