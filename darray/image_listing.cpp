// Listing every key of an image in key order, on any cells at all.

#include <new>

#include "image_reader.h"

namespace combtrie {

namespace {

constexpr uint32_t kHighestLabel = 256;

// The cells of the image grouped by the base their check names, each group in
// index (so label) order: children[first[base + 256] .. first[base + 257])
// are the cells that a lookup finds under `base`. Building it is one pass
// over the cells, so a listing never tries all 257 labels at every node.
struct ChildIndex {
    std::vector<uint32_t> first;
    std::vector<uint32_t> children;
};

constexpr int64_t kLowestOwningBase = -static_cast<int64_t>(kHighestLabel);

// Only bases from -256 up to size - 1 can own a cell of the image.
bool owns_cells(int32_t base, uint32_t size) { return base >= kLowestOwningBase && base < int64_t{size}; }

size_t slot_of(int32_t base) { return static_cast<size_t>(base - kLowestOwningBase); }

bool is_child_of_check(const Unit& cell, uint32_t index) {
    int64_t label = int64_t{index} - cell.check;
    return label >= 0 && label <= kHighestLabel;
}

ChildIndex index_children(std::span<const Unit> cells) {
    const uint32_t size = static_cast<uint32_t>(cells.size());
    ChildIndex index;
    index.first.assign(size_t{size} + kHighestLabel + 1, 0);
    for (uint32_t i = 0; i < size; ++i) {
        if (is_child_of_check(cells[i], i)) ++index.first[slot_of(cells[i].check) + 1];
    }
    for (size_t slot = 1; slot < index.first.size(); ++slot) index.first[slot] += index.first[slot - 1];
    index.children.resize(index.first.back());
    std::vector<uint32_t> filled(index.first.begin(), index.first.end() - 1);
    for (uint32_t i = 0; i < size; ++i) {
        if (is_child_of_check(cells[i], i)) index.children[filled[slot_of(cells[i].check)]++] = i;
    }
    return index;
}

bool has_children(const ChildIndex& index, int32_t base) {
    return index.first[slot_of(base)] != index.first[slot_of(base) + 1];
}

}  // namespace

// Depth-first over the nodes, children in label order, so keys come out in
// ascending order. Each base may be entered once: in a well-formed image no
// two nodes share one, and the marks bound the walk on any other cells. A
// node reached by a key byte always has children in a whole image; one
// without any in the file (its base past the end, or nothing under it) means
// keys that cannot be listed, so the listing stops rather than skip them.
int ImageReader::for_each_key(const std::function<void(const std::string& key, int32_t value)>& visit) const {
    if (size_ == 0) return kImageOk;
    try {
        const ChildIndex index = index_children(cells());
        std::vector<bool> entered(index.first.size(), false);

        struct Node {
            int32_t base;
            uint32_t next;  // position in index.children of the next child to visit
            uint32_t end;
        };
        std::vector<Node> path;
        std::string key;  // one byte per node on the path below the root
        auto enter = [&](int32_t base) {
            size_t slot = slot_of(base);
            if (entered[slot]) return false;
            entered[slot] = true;
            path.push_back(Node{base, index.first[slot], index.first[slot + 1]});
            return true;
        };

        int32_t root_base = cells_[0].base;
        if (!owns_cells(root_base, size())) return kImageOk;
        enter(root_base);
        while (!path.empty()) {
            Node& node = path.back();
            if (node.next == node.end) {
                path.pop_back();
                if (!key.empty()) key.pop_back();
                continue;
            }
            uint32_t cell = index.children[node.next++];
            uint32_t label = static_cast<uint32_t>(int64_t{cell} - node.base);
            int32_t cell_base = cells_[cell].base;
            if (label == 0) {
                visit(key, ~cell_base);
                continue;
            }
            if (!owns_cells(cell_base, size()) || !has_children(index, cell_base)) return kImageCellsMissing;
            key.push_back(static_cast<char>(label - 1));
            if (!enter(cell_base)) return kImageCorrupt;
        }
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    }
    return kImageOk;
}

int ImageReader::list_keys(std::vector<ImageEntry>& entries) const {
    entries.clear();
    try {
        return for_each_key([&](const std::string& key, int32_t value) { entries.push_back(ImageEntry{key, value}); });
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    }
}

}  // namespace combtrie
