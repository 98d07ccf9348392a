/*
 * Checks an array of cells in two passes that share one bitmap. The first follows bases down from
 * the root, using an index of cells grouped by their check, and marks each cell it reaches. The
 * second goes over the cells in order and reports those that are neither free nor marked, so it
 * must run after the walk. Problems are gathered in the result rather than stopping the check;
 * only an empty array ends it early.
 */
#include "structure_check.h"

namespace combtrie {

namespace {

constexpr uint32_t kHighestLabel = 256;
constexpr uint32_t kTrailingFreeCells = 4;
constexpr size_t kProblemsKept = 32;

bool is_free(const Unit& cell) { return cell.base == 0 && cell.check == 0; }

// The count goes on after the list is full, so soundness is judged by the count and a badly
// damaged image cannot make the list grow without bound.
void report(ImageCheck& check, CellProblemKind kind, uint32_t cell) {
    ++check.problem_count;
    if (check.problems.size() < kProblemsKept) check.problems.push_back(CellProblem{kind, cell});
}

// The cells grouped by the base their check names, each group in index (so
// label) order: children[first[b] .. first[b + 1]) are the cells at b .. b +
// 256 whose check is b. Only bases 1 .. size - 1 can own cells.
struct ChildIndex {
    std::vector<uint32_t> first;
    std::vector<uint32_t> children;
};

// The root's check of 0 fails the first test, so the root is never listed as a child. The
// subtraction is done in 64 bits and may be negative, when a cell lies below the base it names.
bool is_child_of_its_check(const Unit& cell, uint32_t index, uint32_t size) {
    if (cell.check < 1 || static_cast<int64_t>(cell.check) >= int64_t{size}) return false;
    int64_t label = int64_t{index} - cell.check;
    return label >= 0 && label <= kHighestLabel;
}

// A counting sort by check. Counts go one place late, at check + 1, so that the running sums turn
// first[b] into the start of group b. With six cells, where 1 and 3 have check 1 and 4 has check
// 2, first becomes 0 0 2 3 3 3 3 and children 1 3 4.
ChildIndex index_children(std::span<const Unit> cells) {
    const uint32_t size = static_cast<uint32_t>(cells.size());
    ChildIndex index;
    index.first.assign(size_t{size} + 1, 0);
    for (uint32_t i = 0; i < size; ++i) {
        if (is_child_of_its_check(cells[i], i, size)) ++index.first[static_cast<size_t>(cells[i].check) + 1];
    }
    for (size_t b = 1; b < index.first.size(); ++b) index.first[b] += index.first[b - 1];
    index.children.resize(index.first.back());
    std::vector<uint32_t> filled(index.first.begin(), index.first.end() - 1);
    for (uint32_t i = 0; i < size; ++i) {
        if (is_child_of_its_check(cells[i], i, size)) {
            index.children[filled[static_cast<size_t>(cells[i].check)]++] = i;
        }
    }
    return index;
}

// Walks every node reachable from the root, marking the cells that belong to
// one. A base met a second time is reported and not entered again, so the
// walk ends on any cells.
void walk_nodes(std::span<const Unit> cells, ImageCheck& check, std::vector<bool>& belongs) {
    const uint32_t size = static_cast<uint32_t>(cells.size());
    const ChildIndex index = index_children(cells);
    std::vector<bool> base_taken(size, false);
    std::vector<int32_t> pending;

    int32_t root_base = cells[0].base;
    // Nothing is marked in this case, so the caller reports the occupied cells as stray and the
    // image as having no keys.
    if (root_base < 1 || root_base >= static_cast<int64_t>(size)) return;
    base_taken[static_cast<size_t>(root_base)] = true;
    pending.push_back(root_base);
    while (!pending.empty()) {
        int32_t base = pending.back();
        pending.pop_back();
        for (uint32_t at = index.first[static_cast<size_t>(base)]; at < index.first[static_cast<size_t>(base) + 1];
             ++at) {
            uint32_t cell = index.children[at];
            // Marked before its base is judged, so a node with a bad base is reported for that
            // alone and not again as stray.
            belongs[cell] = true;
            int32_t cell_base = cells[cell].base;
            if (int64_t{cell} == base) {  // label 0: the end of a key
                ++check.keys;
                if (cell_base >= 0) report(check, CellProblemKind::bad_end_of_key, cell);
                continue;
            }
            // The order of these tests matters: the base must be known to lie in 1 .. size - 1
            // before it indexes the group starts or base_taken.
            if (cell_base < 1) {
                report(check, CellProblemKind::bad_node_base, cell);
            } else if (cell_base >= static_cast<int64_t>(size) ||
                       index.first[static_cast<size_t>(cell_base)] == index.first[static_cast<size_t>(cell_base) + 1]) {
                report(check, CellProblemKind::childless_node, cell);
            } else if (base_taken[static_cast<size_t>(cell_base)]) {
                report(check, CellProblemKind::shared_base, cell);
            } else {
                base_taken[static_cast<size_t>(cell_base)] = true;
                pending.push_back(cell_base);
            }
        }
    }
}

// Needs at least one cell, since size - 1 would wrap at zero. With ten cells of which 5 to 9 are
// free, the tail is 5 and cell 5 is reported; with no free tail the reported number is the size
// itself, one past the last cell.
void check_free_tail(std::span<const Unit> cells, ImageCheck& check) {
    const uint32_t size = static_cast<uint32_t>(cells.size());
    uint32_t tail = 0;  // free cells at the end, the root never among them
    while (tail < size - 1 && is_free(cells[size - 1 - tail])) ++tail;
    if (tail < kTrailingFreeCells) {
        report(check, CellProblemKind::missing_free_tail, size - tail);
    } else if (tail > kTrailingFreeCells) {
        report(check, CellProblemKind::extra_free_tail, size - tail);
    }
}

}  // namespace

ImageCheck check_image(std::span<const Unit> cells) {
    ImageCheck check;
    check.cells = cells.size();
    if (cells.empty()) {
        report(check, CellProblemKind::no_root, 0);
        return check;
    }
    // A wrong root does not end the check: the walk still starts from whatever base it holds, if
    // that is in range.
    if (cells[0].base != 1 || cells[0].check != 0) report(check, CellProblemKind::bad_root, 0);

    std::vector<bool> belongs(cells.size(), false);
    walk_nodes(cells, check, belongs);
    for (uint32_t i = 1; i < cells.size(); ++i) {
        if (is_free(cells[i])) {
            ++check.free_cells;
        } else if (!belongs[i]) {
            report(check, CellProblemKind::stray_cell, i);
        }
    }
    check_free_tail(cells, check);
    if (check.keys == 0) report(check, CellProblemKind::no_keys, 0);
    return check;
}

std::string message(const CellProblem& problem) {
    std::string cell = "cell " + std::to_string(problem.cell);
    switch (problem.kind) {
    case CellProblemKind::no_root:
        return "the file is empty";
    case CellProblemKind::bad_root:
        return "cell 0 is not the root (base 1, check 0)";
    case CellProblemKind::bad_node_base:
        return cell + " is a node with a base below 1";
    case CellProblemKind::childless_node:
        return cell + " is a node without children";
    case CellProblemKind::bad_end_of_key:
        return cell + " ends a key but its base is not negative";
    case CellProblemKind::shared_base:
        return cell + " is a node whose base another node has too";
    case CellProblemKind::stray_cell:
        return cell + " is not free but belongs to no node";
    case CellProblemKind::missing_free_tail:
    case CellProblemKind::extra_free_tail:
        return "it does not end with exactly four free cells";
    case CellProblemKind::no_keys:
        return "no key is reached from the root (an image holds at least one key)";
    }
    return "";
}

}  // namespace combtrie
