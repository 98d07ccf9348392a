#pragma once
// The structure check of both forms, for a file handed over from elsewhere:
// whether every key can be listed and every cell is where the format puts
// it, with the counts that trieq --check prints, or the first problems.
//
// An image: the root cell, every node reached from it, every cell that
// belongs to no node, the four free cells that end every image, and at least
// one key. A packed file: see PackedReader::check, which check_packed calls.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "double_array.h"
#include "packed_reader.h"

namespace combtrie {

enum class CellProblemKind {
    no_root,               // the image has no cells at all
    bad_root,              // cell 0 is not {base 1, check 0}
    bad_node_base,         // a node reached by a key byte has a base below 1
    childless_node,        // a node reached by a key byte has no child cell
    bad_end_of_key,        // an end-of-key cell's base is not negative (~value)
    shared_base,           // a node's base is already the base of another node
    stray_cell,            // a cell that belongs to no node is not free
    missing_free_tail,     // fewer than four free cells end the image
    extra_free_tail,       // more than four free cells end the image
    no_keys,               // no key is reached from the root (no builder writes such an image)
};

struct CellProblem {
    CellProblemKind kind;
    uint32_t cell;  // the cell concerned (for the tail problems: the first cell of the tail)
};

struct ImageCheck {
    uint64_t keys = 0;        // end-of-key cells reached from the root
    uint64_t cells = 0;
    uint64_t free_cells = 0;  // cells other than the root with base 0 and check 0
    uint64_t problem_count = 0;
    std::vector<CellProblem> problems;  // the first ones, in the order found (at most a few dozen)

    bool sound() const { return problem_count == 0; }
};

// Checks every cell. Each node is entered once, so any cells at all are
// checked in time linear in their number. Throws std::bad_alloc when memory
// runs out.
ImageCheck check_image(std::span<const Unit> cells);

// The problem in words, naming its cell: "cell 12 is a node without children".
std::string message(const CellProblem& problem);

// The structure of a packed file walked whole (PackedReader::check):
// kPackedOk with the counts in `result` (its `problem` empty when sound), or
// kPackedNoMemory.
inline int check_packed(const PackedReader& reader, PackedCheck& result) { return reader.check(result); }

}  // namespace combtrie
