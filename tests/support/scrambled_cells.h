#pragma once
// An image's cells with one to four of them replaced by values of other cells
// of the same image, so that the faults look plausible: shared bases, nodes
// moved between subtrees, cells left to nobody.

#include <random>
#include <vector>

#include "double_array.h"

inline std::vector<combtrie::Unit> scrambled_cells(const std::vector<combtrie::Unit>& cells, std::mt19937& rng) {
    std::vector<combtrie::Unit> scrambled = cells;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
        combtrie::Unit& unit = scrambled[rng() % scrambled.size()];
        const combtrie::Unit& model = cells[rng() % cells.size()];
        switch (rng() % 4) {
        case 0: unit.base = model.base; break;
        case 1: unit.check = model.check; break;
        case 2: unit = model; break;
        default: unit = combtrie::Unit{0, 0}; break;
        }
    }
    return scrambled;
}
