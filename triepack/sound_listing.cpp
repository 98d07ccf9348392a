#include "sound_listing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

constexpr uint32_t kHighestLabel = 256;
constexpr uint32_t kTrailingFreeCells = 4;
// A label of 255 or more is stored as 255; the cell at base + 255 tells which.
constexpr uint32_t kLabelsHeld = 255;
// A walk gives back the image's pages every kReleaseStep cells, keeping the
// last kCellsKept below the highest cell it has read: the builders place each
// node's children just after the cells placed before, so a depth-first walk
// reads the image nearly in order.
constexpr uint64_t kReleaseStep = uint64_t{1} << 18;
constexpr uint64_t kCellsKept = uint64_t{1} << 16;
// The first pass, which reads the cells in order, tells its Release every
// kReachedStep cells.
constexpr uint32_t kReachedStep = uint32_t{1} << 12;
// The cells a thread of the first pass takes at least (whole words of bits),
// and the subtrees the top of the trie is cut into for the walk's threads,
// at most kDeepestCut bytes down.
constexpr uint32_t kLeastCellsAThread = uint32_t{1} << 16;
constexpr size_t kSubtrees = 256;
constexpr uint32_t kDeepestCut = 64;

bool is_free(const combtrie::Unit& cell) { return cell.base == 0 && cell.check == 0; }

// One bit a cell. The first pass's threads write whole words of their own;
// the walk's threads mark cells with set_first_time.
class Bits {
public:
    explicit Bits(size_t count) : words_((count + 63) / 64, 0) {}
    bool get(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
    void set(size_t i) { words_[i / 64] |= mask(i); }
    void clear(size_t i) { words_[i / 64] &= ~mask(i); }
    // Sets bit i; false when it was set already.
    bool set_first_time(size_t i) {
        return (std::atomic_ref<uint64_t>(words_[i / 64]).fetch_or(mask(i), std::memory_order_relaxed) & mask(i)) == 0;
    }
    uint64_t* data() { return words_.data(); }

private:
    static uint64_t mask(size_t i) { return uint64_t{1} << (i % 64); }
    std::vector<uint64_t> words_;
};

// Gives back the cells a walk has passed: from the lowest it has read to
// kCellsKept below the highest.
class Release {
public:
    explicit Release(const combtrie::ImageReader& image) : image_(image) {}
    void reached(uint64_t cell) {
        low_ = std::min(low_, cell);
        high_ = std::max(high_, cell);
        if (high_ < released_ + kReleaseStep + kCellsKept) return;
        released_ = high_ - kCellsKept;
        if (low_ < released_) image_.release_cells(low_, released_);
    }

    // Once the walk is done with its cells.
    void all() {
        if (low_ <= high_) image_.release_cells(low_, high_ + 1);
    }

private:
    const combtrie::ImageReader& image_;
    uint64_t low_ = UINT64_MAX;
    uint64_t high_ = 0;
    uint64_t released_ = 0;
};

// What the walk needs to find a node's children without trying all 257
// labels: the lowest label under each base and, for each cell, whether it is
// the last child of its parent. Every cell names its parent's base in its
// check, so one pass over the cells in order finds both.
struct Children {
    std::vector<unsigned char> first_label;  // by base: min(label, kLabelsHeld)
    Bits last;                               // by cell

    explicit Children(size_t size) : first_label(size, 0), last(size) {}
};

// The first pass over cells [begin, end): false when a cell in use can be
// nobody's child (its check names no base whose children can lie at it, so
// no walk reaches it). Counts the cells in use. Bases below `begin` are left
// to fix_boundary, as are those whose children go on past `end`.
bool find_children(std::span<const combtrie::Unit> cells, uint32_t begin, uint32_t end, Children& children,
                   uint64_t& cells_in_use, Release& release) {
    uint64_t in_use = 0;
    // The previous child of each base that can still have children at i:
    // bases i - 256 .. i, told apart by their value modulo 512.
    struct Latest {
        int64_t base = -1;
        uint32_t cell = 0;
    };
    std::array<Latest, 2 * kHighestLabel> latest{};
    // Held in locals: the byte stores below could otherwise be any memory to
    // the compiler, which would read every pointer again after each.
    unsigned char* const first_label = children.first_label.data();
    uint64_t* const last = children.last.data();
    release.reached(begin);
    for (uint32_t i = begin; i < end; ++i) {
        if (i % kReachedStep == 0) release.reached(i);
        const combtrie::Unit& cell = cells[i];
        if (is_free(cell)) continue;
        ++in_use;
        const int64_t base = cell.check;
        if (base < 1 || base > i || i - base > kHighestLabel) return false;
        if (base < begin) continue;
        Latest& before = latest[static_cast<size_t>(base) % latest.size()];
        if (before.base == base) {
            last[before.cell / 64] &= ~(uint64_t{1} << (before.cell % 64));
        } else {
            before.base = base;
            first_label[static_cast<size_t>(base)] = static_cast<unsigned char>(std::min<int64_t>(i - base, kLabelsHeld));
        }
        before.cell = i;
        last[i / 64] |= uint64_t{1} << (i % 64);
    }
    if (begin < end) release.reached(end - 1);
    cells_in_use = in_use;
    return true;
}

// The children of the bases just below `boundary`, which two threads of the
// first pass saw in part, found again by trying every label.
void fix_boundary(std::span<const combtrie::Unit> cells, uint32_t boundary, Children& children) {
    const uint64_t size = cells.size();
    for (uint64_t base = boundary > kHighestLabel ? boundary - kHighestLabel : 1; base < boundary; ++base) {
        bool seen = false;
        uint64_t previous = 0;
        for (uint64_t cell = base; cell <= base + kHighestLabel && cell < size; ++cell) {
            if (cells[cell].check != static_cast<int64_t>(base)) continue;
            if (seen) {
                children.last.clear(previous);
            } else {
                children.first_label[base] = static_cast<unsigned char>(std::min<uint64_t>(cell - base, kLabelsHeld));
                seen = true;
            }
            children.last.set(cell);
            previous = cell;
        }
    }
}

// Runs `work(0) .. work(count - 1)` on up to `threads` threads, each index once,
// in rising order of start. std::bad_alloc in any is thrown again here.
template <typename Work>
void run_threads(unsigned threads, size_t count, Work work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> out_of_memory{false};
    auto worker = [&] {
        try {
            for (size_t i = next++; i < count; i = next++) work(i);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    };
    std::vector<std::thread> started;
    for (unsigned t = 1; t < threads && t < count; ++t) started.emplace_back(worker);
    worker();
    for (std::thread& thread : started) thread.join();
    if (out_of_memory) throw std::bad_alloc();
}

bool ends_with_free_tail(std::span<const combtrie::Unit> cells) {
    const size_t size = cells.size();
    if (size < kTrailingFreeCells + 2) return false;
    for (size_t i = size - kTrailingFreeCells; i < size; ++i) {
        if (!is_free(cells[i])) return false;
    }
    return !is_free(cells[size - kTrailingFreeCells - 1]);
}

// A node waiting to be walked: its base and its key bytes, the last of
// them `byte` (none for the root).
struct Pending {
    uint32_t base;
    uint32_t depth;
    unsigned char byte;
};

// The walk's state shared by its threads.
struct Walk {
    const combtrie::ImageReader& image;
    std::span<const combtrie::Unit> cells;
    const Children& children;
    Bits met;
    std::atomic<bool> failed{false};
};

// The cells one thread's walk has met.
struct Met {
    uint64_t cells = 0;
};

// The first child of the node whose base is `base`, or the number of cells
// when it has none.
uint32_t first_child(const Walk& walk, uint32_t base) {
    const uint32_t size = static_cast<uint32_t>(walk.cells.size());
    const unsigned char label = walk.children.first_label[base];
    uint32_t cell = base + label;
    if (label == kLabelsHeld && (cell >= size || walk.cells[cell].check != int64_t{base})) ++cell;
    return cell < size && walk.cells[cell].check == int64_t{base} ? cell : size;
}

// The next child of `base` after `cell`, which is not its last child.
uint32_t next_child(const Walk& walk, uint32_t base, uint32_t cell) {
    do {
        ++cell;
    } while (walk.cells[cell].check != int64_t{base});
    return cell;
}

// The children of one node, in label order: each marked met (a cell met
// twice means two nodes share a base, or a node is its own descendant), the
// end of a key handed to `key_end` with its value, the nodes below put in
// `below`. False at a fault.
template <typename KeyEnd>
bool take_children(Walk& walk, const Pending& node, std::vector<Pending>& below, Met& met, Release& release,
                   KeyEnd&& key_end) {
    const uint32_t size = static_cast<uint32_t>(walk.cells.size());
    uint32_t cell = first_child(walk, node.base);
    if (cell == size) return false;  // a node without children
    below.clear();
    for (;;) {
        if (!walk.met.set_first_time(cell)) return false;
        ++met.cells;
        release.reached(cell);
        const int32_t base = walk.cells[cell].base;
        if (cell == node.base) {  // label 0: the end of a key
            if (base >= 0) return false;
            key_end(~base);
        } else {
            if (base < 1 || static_cast<uint32_t>(base) >= size) return false;
            below.push_back(
                Pending{static_cast<uint32_t>(base), node.depth + 1, static_cast<unsigned char>(cell - node.base - 1)});
        }
        if (walk.children.last.get(cell)) return true;
        cell = next_child(walk, node.base, cell);
    }
}

// A piece of the listing in key order: a key that ends above the cut, or a
// subtree below it, walked by one thread.
struct Piece {
    std::string prefix;  // the key, or the subtree's key bytes
    bool is_key;
    int32_t value;       // of a key
    uint32_t base;       // of a subtree's node
    combtrie::KeyList keys;        // a subtree's keys, once walked
};

// Depth first, each node's children taken at once and walked lowest label
// first, so keys come out in order. A node's only child is walked at once,
// without the stack.
bool walk_subtree(Walk& walk, Piece& piece, Met& piece_met) {
    // Kept apart from the pieces, which other threads write beside.
    Met met;
    combtrie::KeyList keys;
    Release release(walk.image);
    std::string key = piece.prefix;
    std::vector<Pending> pending{Pending{piece.base, static_cast<uint32_t>(key.size()),
                                         key.empty() ? static_cast<unsigned char>(0)
                                                     : static_cast<unsigned char>(key.back())}};
    std::vector<Pending> below;
    auto key_end = [&](int32_t value) { keys.add(key, value); };
    while (!pending.empty()) {
        if (walk.failed.load(std::memory_order_relaxed)) return false;
        Pending node = pending.back();
        pending.pop_back();
        key.resize(node.depth);
        if (node.depth > 0) key.back() = static_cast<char>(node.byte);
        for (;;) {
            if (!take_children(walk, node, below, met, release, key_end)) return false;
            if (below.size() != 1) break;
            node = below[0];
            key.push_back(static_cast<char>(node.byte));
        }
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    release.all();
    piece.keys = std::move(keys);
    piece_met = met;
    return true;
}

// The top of the trie walked level by level until it falls into kSubtrees
// subtrees (or no deeper than kDeepestCut), in key order.
bool cut_top(Walk& walk, std::vector<Piece>& pieces, Met& met) {
    Release release(walk.image);
    std::vector<Pending> below;
    pieces.clear();
    pieces.push_back(Piece{"", false, 0, 1, {}});
    for (uint32_t depth = 0; depth < kDeepestCut; ++depth) {
        size_t subtrees = static_cast<size_t>(
            std::count_if(pieces.begin(), pieces.end(), [](const Piece& piece) { return !piece.is_key; }));
        if (subtrees == 0 || subtrees >= kSubtrees) break;
        std::vector<Piece> next;
        for (Piece& piece : pieces) {
            if (piece.is_key || subtrees >= kSubtrees) {
                next.push_back(std::move(piece));
                continue;
            }
            const Pending node{piece.base, static_cast<uint32_t>(piece.prefix.size()), 0};
            auto key_end = [&](int32_t value) { next.push_back(Piece{piece.prefix, true, value, 0, {}}); };
            if (!take_children(walk, node, below, met, release, key_end)) return false;
            subtrees = subtrees - 1 + below.size();
            for (const Pending& child : below) {
                next.push_back(Piece{piece.prefix + static_cast<char>(child.byte), false, 0, child.base, {}});
            }
        }
        pieces = std::move(next);
    }
    return true;
}

void give_back_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The pieces copied into `keys` in order, side by side, each freed once
// copied: the keys are sized first, so each thread faults in the pages it
// fills.
void join(std::vector<Piece>& pieces, combtrie::KeyList& keys, unsigned threads) {
    std::vector<uint64_t> first_key(pieces.size() + 1, 0);
    std::vector<uint64_t> first_byte(pieces.size() + 1, 0);
    for (size_t p = 0; p < pieces.size(); ++p) {
        const Piece& piece = pieces[p];
        first_key[p + 1] = first_key[p] + (piece.is_key ? 1 : piece.keys.size());
        first_byte[p + 1] = first_byte[p] + (piece.is_key ? piece.prefix.size() : piece.keys.bytes.size());
    }
    keys.bytes.resize(first_byte.back());
    keys.ends.resize(first_key.back());
    keys.values.resize(first_key.back());
    run_threads(threads, pieces.size(), [&](size_t p) {
        Piece& piece = pieces[p];
        char* bytes = keys.bytes.data() + first_byte[p];
        const uint64_t key = first_key[p];
        if (piece.is_key) {
            std::copy(piece.prefix.begin(), piece.prefix.end(), bytes);
            keys.ends[key] = first_byte[p] + piece.prefix.size();
            keys.values[key] = piece.value;
            return;
        }
        std::copy(piece.keys.bytes.begin(), piece.keys.bytes.end(), bytes);
        for (size_t i = 0; i < piece.keys.size(); ++i) keys.ends[key + i] = first_byte[p] + piece.keys.ends[i];
        std::copy(piece.keys.values.begin(), piece.keys.values.end(), keys.values.begin() + static_cast<ptrdiff_t>(key));
        combtrie::KeyList freed = std::move(piece.keys);  // moved from, a vector gives up its buffer
    });
}

// The first pass and the walk, the pieces in `pieces`: false at a fault.
bool walk_image(const combtrie::ImageReader& image, unsigned threads, std::vector<Piece>& pieces) {
    const std::span<const combtrie::Unit> cells = image.cells();
    const uint32_t size = static_cast<uint32_t>(cells.size());
    Children children(size);
    const uint32_t chunk = std::max<uint32_t>(kLeastCellsAThread, (size / threads + 63) / 64 * 64);
    const size_t chunks = (size_t{size} + chunk - 1) / chunk;
    std::vector<uint64_t> in_use(chunks, 0);
    std::vector<char> named(chunks, 0);
    run_threads(threads, chunks, [&](size_t c) {
        Release release(image);
        const uint32_t begin = std::max<uint32_t>(1, static_cast<uint32_t>(c * chunk));
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(size, (c + 1) * uint64_t{chunk}));
        named[c] = find_children(cells, begin, end, children, in_use[c], release);
    });
    if (std::count(named.begin(), named.end(), 0) > 0) return false;
    for (size_t c = 1; c < chunks; ++c) fix_boundary(cells, static_cast<uint32_t>(c * chunk), children);

    Walk walk{image, cells, children, Bits(size)};
    Met top;
    if (!cut_top(walk, pieces, top)) return false;
    std::vector<Met> met(pieces.size());
    run_threads(threads, pieces.size(), [&](size_t p) {
        if (!pieces[p].is_key && !walk_subtree(walk, pieces[p], met[p])) walk.failed = true;
    });
    if (walk.failed) return false;
    uint64_t cells_met = top.cells;
    for (const Met& m : met) cells_met += m.cells;
    uint64_t cells_in_use = 0;
    for (uint64_t n : in_use) cells_in_use += n;
    return cells_met == cells_in_use;
}

}  // namespace

// The checks of check_image, fault for fault: the root, the four free cells
// at the end, every cell in use named by a check that can reach it (first
// pass), every node's base in the image with children, every end of a key
// with a value, no cell met twice (the walk), and every cell in use met,
// with at least one key. The pieces are joined once the walk's bits are
// freed.
bool list_sound_image(const combtrie::ImageReader& image, combtrie::KeyList& keys, unsigned threads) {
    keys = combtrie::KeyList{};
    const std::span<const combtrie::Unit> cells = image.cells();
    if (!ends_with_free_tail(cells) || cells[0].base != 1 || cells[0].check != 0) return false;
    std::vector<Piece> pieces;
    if (!walk_image(image, std::max(1u, threads), pieces)) return false;
    join(pieces, keys, std::max(1u, threads));
    // The pieces were made on other threads, whose heaps keep what is freed.
    pieces.clear();
    give_back_freed_memory();
    return keys.size() > 0;
}
