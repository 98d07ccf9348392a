#pragma once
// Where in a block of 256 cells a node's children fit, all the block's
// bases tried at once on its bit words: the packed builder's inner loop.

#include <cstdint>
#include <span>

namespace combtrie {

namespace packed {

// The ways first_fitting_cell can run; every one gives the same answer.
enum class FitInstructions { portable, avx2 };

// The fastest way this processor can run.
FitInstructions best_fit_instructions();

// The lowest cell y of a block (0 to 255) such that y is free, y ^ labels[0]
// ^ labels[i] is free for every other label, and the base y ^ labels[0] is
// not taken: the first child's cell of the base nearest the block's start
// by that cell; 256 when none fits. `used` and `used_bases` are the block's
// four words (bit x of word x / 64 stands for cell x of the block).
unsigned first_fitting_cell(const uint64_t* used, const uint64_t* used_bases, std::span<const unsigned char> labels,
                            FitInstructions instructions);

}  // namespace packed

}  // namespace combtrie
