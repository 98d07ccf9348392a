#include "image_reader.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace {

constexpr uint32_t kHighestLabel = 256;
constexpr uint64_t kMostCells = std::numeric_limits<uint32_t>::max();

int32_t get_little_endian(const unsigned char* bytes) {
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[i];
    return static_cast<int32_t>(bits);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Decodes whole cells straight from the file, so that loading never holds
// the raw bytes and the cells at the same time.
int ImageReader::load(const char* file_name) {
    cells_.clear();
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(file_name, "rb"));
    if (!file) return kImageCannotOpen;
    try {
        struct stat info;
        if (fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<uint64_t>(info.st_size) / sizeof(Unit) <= kMostCells) {
            cells_.reserve(static_cast<size_t>(info.st_size) / sizeof(Unit));
        }
        unsigned char chunk[65536];
        size_t pending = 0;  // bytes of a cell cut by the end of a read, kept at the front of chunk
        for (;;) {
            size_t got = std::fread(chunk + pending, 1, sizeof chunk - pending, file.get());
            size_t available = pending + got;
            size_t whole = available / sizeof(Unit);
            if (cells_.size() + whole > kMostCells) {
                cells_.clear();
                return kImageBadLength;
            }
            for (size_t i = 0; i < whole; ++i) {
                cells_.push_back({get_little_endian(chunk + 8 * i), get_little_endian(chunk + 8 * i + 4)});
            }
            pending = available - whole * sizeof(Unit);
            std::memmove(chunk, chunk + whole * sizeof(Unit), pending);
            if (got == 0) break;
        }
        if (std::ferror(file.get())) {
            cells_.clear();
            return kImageReadFailed;
        }
        if (pending != 0) {
            cells_.clear();
            return kImageBadLength;
        }
    } catch (const std::bad_alloc&) {
        cells_.clear();
        return kImageNoMemory;
    }
    return kImageOk;
}

int ImageReader::load_bytes(const void* data, size_t length) {
    cells_.clear();
    if (length % sizeof(Unit) != 0 || length / sizeof(Unit) > kMostCells) return kImageBadLength;
    try {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        cells_.resize(length / sizeof(Unit));
        for (size_t i = 0; i < cells_.size(); ++i) {
            cells_[i].base = get_little_endian(bytes + 8 * i);
            cells_[i].check = get_little_endian(bytes + 8 * i + 4);
        }
    } catch (const std::bad_alloc&) {
        cells_.clear();
        return kImageNoMemory;
    }
    return kImageOk;
}

int ImageReader::assign(const Unit* cells, uint32_t size) {
    cells_.clear();
    try {
        cells_.assign(cells, cells + size);
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    }
    return kImageOk;
}

namespace {

// The cell for `label` under the node with base `base`, when it exists and
// belongs to that node; -1 otherwise. Bases come from the file, so anything
// from INT32_MIN to INT32_MAX is bounded here.
int64_t child_cell(const std::vector<Unit>& cells, int32_t base, uint32_t label) {
    int64_t cell = int64_t{base} + label;
    if (cell < 0 || cell >= static_cast<int64_t>(cells.size())) return -1;
    if (cells[static_cast<size_t>(cell)].check != base) return -1;
    return cell;
}

}  // namespace

bool ImageReader::find(std::string_view key, int32_t& value) const {
    if (cells_.empty()) return false;
    int32_t base = cells_[0].base;
    for (char byte : key) {
        int64_t cell = child_cell(cells_, base, static_cast<uint32_t>(static_cast<unsigned char>(byte)) + 1);
        if (cell < 0) return false;
        base = cells_[static_cast<size_t>(cell)].base;
    }
    int64_t end = child_cell(cells_, base, 0);
    if (end < 0) return false;
    value = ~cells_[static_cast<size_t>(end)].base;
    return true;
}

int ImageReader::common_prefixes(std::string_view text, std::vector<PrefixMatch>& matches) const {
    matches.clear();
    if (cells_.empty()) return kImageOk;
    try {
        int32_t base = cells_[0].base;
        for (size_t depth = 0;; ++depth) {
            int64_t end = child_cell(cells_, base, 0);
            if (end >= 0) {
                matches.push_back(PrefixMatch{static_cast<uint32_t>(depth), ~cells_[static_cast<size_t>(end)].base});
            }
            if (depth == text.size()) break;
            uint32_t label = static_cast<uint32_t>(static_cast<unsigned char>(text[depth])) + 1;
            int64_t cell = child_cell(cells_, base, label);
            if (cell < 0) break;
            base = cells_[static_cast<size_t>(cell)].base;
        }
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    }
    return kImageOk;
}

namespace {

// The cells of the image grouped by the base their check names, each group in
// index (so label) order: children[first[base + 256] .. first[base + 257])
// are the cells that child_cell finds under `base`. Building it is one pass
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

ChildIndex index_children(const std::vector<Unit>& cells) {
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

}  // namespace

// Depth-first over the nodes, children in label order, so keys come out in
// ascending order. Each base may be entered once: in a well-formed image no
// two nodes share one, and the marks bound the walk on any other cells.
int ImageReader::for_each_key(const std::function<void(const std::string& key, int32_t value)>& visit) const {
    if (cells_.empty()) return kImageOk;
    try {
        const ChildIndex index = index_children(cells_);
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
            if (!owns_cells(cell_base, size())) continue;  // a node without children: no key below it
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
