#pragma once
// The base search's long stretches: windows of 256 positions in which no
// list of siblings can fit passed over at once, on processors with 256-bit
// vectors.

#include <cstddef>
#include <cstdint>

namespace combtrie {

namespace darray_internal {

constexpr uint64_t kSkipWindow = 256;
// Offsets a skip takes at most (a list's siblings after the first).
constexpr size_t kMaxSkipOffsets = 256;

// Whether this processor runs skip_unfitting_windows; where it does not,
// the search goes on 64 positions at a time.
bool window_skip_available();

// A position q >= pos such that no position in [pos, q) passes the tests
// of a fit (cell p free, base p - first_label unused and cell p +
// offsets[i] free for each of the `count` offsets, at most kMaxSkipOffsets)
// and either some position of [q, q + 256) passes them or q + 256 > end
// (q is then at most end; pos itself when pos + 256 > end). A position that
// fails them fits none of the lists whose first label and further offsets
// they are. The bitmaps are read up to cell end + the largest offset + 320,
// and the used bases up to end - first_label + 320.
uint64_t skip_unfitting_windows(const uint64_t* occupied_cells, const uint64_t* used_bases, uint64_t pos,
                                uint64_t end, uint64_t first_label, const uint64_t* offsets, size_t count);

}  // namespace darray_internal

}  // namespace combtrie
