// Building the packed form from sorted keys: the branching part of the trie
// placed as a double array of XOR-linked cells, depth first, then the key
// records and the tails in the order of the cells that hold the keys.

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "block_fit.h"
#include "packed_format.h"
#include "packed_writer.h"
#include "tail_code.h"

namespace combtrie {

namespace {

using namespace packed;

// Blocks searched for a free place before a fresh block is taken: enough to
// fill the cells well, few enough that placing stays quick.
constexpr uint64_t kSearchedBlocks = 16;
// A block in which this many nodes of several children found no place is
// closed to them: it is nearly full, and trying it again mostly fails again
// (on dense keys a node tried about nine blocks before). Single children
// still fill its last cells.
constexpr uint32_t kFailuresBeforeClosing = 64;
constexpr uint64_t kNoCell = ~uint64_t{0};

class Bits {
public:
    void resize(uint64_t count) { words_.resize((count + 63) / 64, 0); }
    bool get(uint64_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
    void set(uint64_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
    uint64_t word(uint64_t i) const { return words_[i]; }
    const std::vector<uint64_t>& words() const { return words_; }

private:
    std::vector<uint64_t> words_;
};

// A node waiting for its children to be placed: the keys [first, end) share
// its prefix of `depth` bytes.
struct Pending {
    uint32_t cell;
    uint32_t first;
    uint32_t end;
    uint32_t depth;
};

// A cell that holds a key, and where the key's tail starts.
struct KeyCell {
    uint32_t cell;
    uint32_t key;
    uint32_t tail_from;
};

struct Child {
    unsigned char label;
    uint32_t first;
    uint32_t end;
};

class Placement {
public:
    Placement() { grow(); used_.set(0); ++block_used_[0]; }

    // A base for children with these labels under the node at `node`,
    // reachable by an offset the cell can hold; kMostCells when none.
    uint64_t find_base(uint64_t node, const std::vector<Child>& children) {
        labels_.clear();
        for (const Child& child : children) labels_.push_back(child.label);
        const uint64_t blocks = block_used_.size();
        const bool several = children.size() > 1;
        for (uint64_t block : open_) {
            if (block_used_[block] + children.size() > kBlockCells) continue;
            if (several && failed_[block] >= kFailuresBeforeClosing) continue;
            uint64_t start = block * kBlockCells;
            if ((start ^ node) < kOffsetLimit) {
                // All the block's bases tried at once, bit by bit in parallel.
                uint64_t cell = first_fitting_cell(block);
                if (cell != kNoCell) return cell ^ children[0].label;
                if (several) ++failed_[block];
            } else {
                uint64_t base = start | (node & 0xFF);
                if (((base ^ node) >> 8) < kOffsetLimit && fits(base, children)) return base;
            }
        }
        uint64_t base = blocks * kBlockCells | (node & 0xFF);
        if (((base ^ node) >> 8) >= kOffsetLimit || base >= kMostCells) return kMostCells;
        grow();
        return base;
    }

    void take_base(uint64_t base) { used_base_.set(base); }
    void take_cell(uint64_t cell) {
        used_.set(cell);
        const uint64_t block = cell / kBlockCells;
        if (++block_used_[block] == kBlockCells) open_.erase(std::find(open_.begin(), open_.end(), block));
    }
    uint64_t size() const { return block_used_.size() * kBlockCells; }
    bool used(uint64_t cell) const { return used_.get(cell); }
    bool base_used(uint64_t base) const { return used_base_.get(base); }

private:
    // The cell q of `block` nearest its start such that the base q ^ (first
    // label) fits the children, as trying q one by one finds it, or kNoCell.
    uint64_t first_fitting_cell(uint64_t block) const {
        const uint64_t word = block * (kBlockCells / 64);
        unsigned cell = packed::first_fitting_cell(used_.words().data() + word, used_base_.words().data() + word,
                                                   labels_, instructions_);
        return cell < kBlockCells ? block * kBlockCells + cell : kNoCell;
    }

    bool fits(uint64_t base, const std::vector<Child>& children) const {
        if (used_base_.get(base)) return false;
        for (const Child& child : children) {
            if (used_.get(base ^ child.label)) return false;
        }
        return true;
    }
    void grow() {
        const uint64_t block = block_used_.size();
        if (block >= kSearchedBlocks && !open_.empty() && open_.front() == block - kSearchedBlocks) {
            open_.erase(open_.begin());
        }
        open_.push_back(static_cast<uint32_t>(block));
        block_used_.push_back(0);
        failed_.push_back(0);
        used_.resize(size());
        used_base_.resize(size());
    }

    Bits used_;
    Bits used_base_;
    std::vector<uint32_t> block_used_;
    std::vector<uint32_t> failed_;  // by block: nodes of several children that did not fit
    // The blocks searched, in order: the last kSearchedBlocks but those full.
    std::vector<uint32_t> open_;
    std::vector<unsigned char> labels_;  // of the children being placed
    FitInstructions instructions_ = best_fit_instructions();
};

uint32_t encode_offset(uint64_t offset) {
    if (offset < kOffsetLimit) return static_cast<uint32_t>(offset) << kOffsetShift;
    return kShiftedBit | static_cast<uint32_t>(offset >> 8) << kOffsetShift;
}

unsigned char byte_at(const KeyList& keys, uint32_t key, uint32_t depth) {
    const uint64_t begin = key == 0 ? 0 : keys.ends[key - 1];
    return static_cast<unsigned char>(keys.bytes[begin + depth]);
}

// The keys [first, end) sharing `depth` bytes, grouped by their next byte
// (every key there has one). Sorted keys with the same next byte follow one
// another, so each group's end is found by galloping from its start and
// then bisection: a node of long shared prefixes costs a few steps, not a
// pass over all the keys below it, and a small group a few reads of the
// keys next to it.
void group_children(const KeyList& keys, uint32_t first, uint32_t end, uint32_t depth, std::vector<Child>& children) {
    children.clear();
    for (uint32_t i = first; i < end;) {
        unsigned char label = byte_at(keys, i, depth);
        uint32_t low = i + 1;  // the group's end lies in [low, high]
        uint32_t high = end;
        if (byte_at(keys, end - 1, depth) != label) {
            uint32_t step = 1;
            while (step < end - i && byte_at(keys, i + step, depth) == label) step *= 2;
            low = i + step / 2 + 1;
            high = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{i} + step, end));
            while (low < high) {
                uint32_t middle = low + (high - low) / 2;
                if (byte_at(keys, middle, depth) == label) {
                    low = middle + 1;
                } else {
                    high = middle;
                }
            }
        }
        children.push_back(Child{label, i, high});
        i = high;
    }
}

// The leaf bits that hold the first bytes of `tail`: as many as the cell can
// (four, at most two of them not zero), whose number goes to `held`.
uint32_t inline_bytes(std::string_view tail, uint32_t& held) {
    uint32_t zeros = 0;
    uint32_t set = 0;
    uint32_t bits = 0;
    for (held = 0; held < std::min<size_t>(tail.size(), kMostInline); ++held) {
        auto byte = static_cast<unsigned char>(tail[held]);
        if (byte == 0) {
            zeros |= 1u << held;
        } else {
            if (set == kMostInlineSet) break;
            bits |= uint32_t{byte} << (kInlineBytesShift + 8 * set++);
        }
    }
    return bits | zeros << kZeroMaskShift | held << kInlineShift;
}

uint64_t masked_size(std::string_view tail) {
    auto zeros = static_cast<uint64_t>(std::count(tail.begin(), tail.end(), '\0'));
    return (tail.size() + kMaskGroup - 1) / kMaskGroup + tail.size() - zeros;
}

// The sizes of the tails in either coding, summed as the keys are placed,
// in key order: the records are made in the order of the cells, which
// jumps about the keys.
struct TailSizes {
    uint64_t plain = 0;
    uint64_t masked = 0;
    uint64_t longest_plain = 0;
    uint64_t longest_masked = 0;
    uint64_t counts[256] = {};  // of each byte value, for a code

    void add(std::string_view tail) {
        for (char c : tail) ++counts[static_cast<unsigned char>(c)];
        plain += tail.size();
        longest_plain = std::max<uint64_t>(longest_plain, tail.size());
        const uint64_t size = masked_size(tail);
        masked += size;
        longest_masked = std::max(longest_masked, size);
    }
};

struct Trie {
    std::vector<uint32_t> cells;
    std::vector<KeyCell> key_cells;
    TailSizes tails;
    // By base: the node with children whose base it is (kNoParent for none).
    std::vector<uint32_t> parent_by_base;
    uint64_t parents = 0;
    // A byte a cell: its next sibling's byte (0: none).
    std::vector<unsigned char> links;
    // By base: the first child's byte of the node with that base.
    std::vector<unsigned char> first_by_base;
};

constexpr uint32_t kNoParent = ~uint32_t{0};

// Free cells (and the root, which no edge reaches) take a byte under which
// no node with a base in their block looks for them. One such byte exists:
// each base in use has a child in its block, so a block with a free cell has
// fewer than 256 bases in use.
void label_unreached(const Placement& placement, std::vector<uint32_t>& cells) {
    for (uint64_t cell = 0; cell < cells.size(); ++cell) {
        if (cell != 0 && placement.used(cell)) continue;
        for (uint32_t byte = 0; byte < 256; ++byte) {
            if (!placement.base_used(cell ^ byte)) {
                cells[cell] = (cells[cell] & ~kLabelMask) | byte;
                break;
            }
        }
    }
}

// The links of a node's children (in byte order), whose base is `base`.
void link_children(uint64_t base, const std::vector<Child>& children, Trie& trie) {
    trie.first_by_base[base] = children.front().label;
    for (size_t i = 0; i + 1 < children.size(); ++i) trie.links[base ^ children[i].label] = children[i + 1].label;
}

int place_trie(const KeyList& keys, Trie& trie) {
    Placement placement;
    std::vector<uint32_t>& cells = trie.cells;
    // A node per key byte at most, and a few free cells: reserved once, the
    // cells are never copied as blocks are added, and pages not reached are
    // never touched.
    cells.reserve(std::min<uint64_t>(kMostCells, keys.bytes.size() + keys.bytes.size() / 4 + 2 * kBlockCells));
    cells.assign(kBlockCells, 0);
    trie.parent_by_base.reserve(cells.capacity());
    trie.links.reserve(cells.capacity());
    trie.first_by_base.reserve(cells.capacity());
    trie.parent_by_base.assign(kBlockCells, kNoParent);
    std::vector<Pending> pending{Pending{0, 0, static_cast<uint32_t>(keys.size()), 0}};
    std::vector<Child> children;
    trie.key_cells.reserve(keys.size());  // every key ends in one cell
    while (!pending.empty()) {
        Pending node = pending.back();
        pending.pop_back();
        if (node.first < node.end && keys.key(node.first).size() == node.depth) {
            cells[node.cell] |= kEndsKeyBit;
            trie.key_cells.push_back(KeyCell{node.cell, node.first, node.depth});
            ++node.first;
        }
        group_children(keys, node.first, node.end, node.depth, children);
        if (children.empty()) {
            placement.take_base(node.cell);  // offset 0: its base is its own cell
            continue;
        }
        uint64_t base = placement.find_base(node.cell, children);
        if (base == kMostCells) return kPackTooLarge;
        placement.take_base(base);
        cells.resize(placement.size(), 0);
        trie.parent_by_base.resize(placement.size(), kNoParent);
        trie.links.resize(placement.size(), 0);
        trie.first_by_base.resize(placement.size(), 0);
        trie.parent_by_base[base] = node.cell;
        ++trie.parents;
        cells[node.cell] |= encode_offset(base ^ node.cell);
        link_children(base, children, trie);
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            uint32_t cell = static_cast<uint32_t>(base ^ child->label);
            placement.take_cell(cell);
            cells[cell] = child->label;
            if (child->end - child->first == 1) {
                std::string_view tail = keys.key(child->first).substr(node.depth + 1);
                uint32_t held = 0;
                cells[cell] |= kLeafBit | inline_bytes(tail, held);
                trie.key_cells.push_back(KeyCell{cell, child->first, node.depth + 1 + held});
                trie.tails.add(tail.substr(held));
            } else {
                pending.push_back(Pending{cell, child->first, child->end, node.depth + 1});
            }
        }
    }
    label_unreached(placement, cells);
    trie.links.resize(cells.size(), 0);
    trie.first_by_base.resize(cells.size(), 0);
    return kPackOk;
}

bool strictly_ascending(const KeyList& keys) {
    for (size_t i = 1; i < keys.size(); ++i) {
        if (!(keys.key(i - 1) < keys.key(i))) return false;  // string_view compares bytes as unsigned
    }
    return true;
}

class BitWriter {
public:
    explicit BitWriter(std::vector<uint64_t>& words) : words_(words) {}
    void put(uint32_t value, uint32_t width) {
        if (width == 0) return;
        uint64_t word = position_ / 64;
        uint32_t shift = position_ % 64;
        if (words_.size() <= word + 1) words_.resize(word + 2, 0);
        words_[word] |= uint64_t{value} << shift;
        if (shift + width > 64) words_[word + 1] |= uint64_t{value} >> (64 - shift);
        position_ += width;
    }
    uint64_t position() const { return position_; }

private:
    std::vector<uint64_t>& words_;
    uint64_t position_ = 0;
};

uint64_t align_up(uint64_t n) { return (n + kSectionAlign - 1) / kSectionAlign * kSectionAlign; }

void put_u64(unsigned char* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void put_u32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The key records and the tails, in the order of the key cells.
struct Records {
    std::vector<uint64_t> bits;
    std::string tail;
    uint32_t value_bits = 0;
    uint32_t length_bits = 0;
    uint32_t offset_bits = 0;  // 0: tails in key number order, found by the anchors
    std::vector<uint64_t> anchors;  // then: where the tails of keys 16 k and up start
    uint32_t id_bits = 0;
    uint32_t coding = kPlainTails;
    uint32_t value_kind = kStoredValues;
    uint32_t common_value = 0;
};

// Values that follow from the keys take no bits: each key's id (a file made
// from bare keys), or one value for all.
void choose_values(const KeyList& keys, Records& records) {
    bool ids = true;
    bool one = true;
    uint32_t largest = 0;
    for (size_t k = 0; k < keys.values.size(); ++k) {
        const auto value = static_cast<uint32_t>(keys.values[k]);
        ids = ids && value == k;
        one = one && keys.values[k] == keys.values[0];
        largest = std::max(largest, value);
    }
    if (ids) {
        records.value_kind = kValuesAreIds;
    } else if (one) {
        records.value_kind = kOneValue;
        records.common_value = static_cast<uint32_t>(keys.values[0]);
    } else {
        records.value_bits = static_cast<uint32_t>(std::bit_width(largest));
    }
}

// A tail in groups of 8 bytes, each a mask of its zero bytes and then its
// other bytes.
void append_masked(std::string_view tail, std::string& out) {
    for (size_t group = 0; group < tail.size(); group += kMaskGroup) {
        size_t mask_at = out.size();
        out.push_back('\0');
        uint32_t zeros = 0;
        for (size_t i = 0; i < std::min<size_t>(kMaskGroup, tail.size() - group); ++i) {
            if (tail[group + i] == '\0') {
                zeros |= 1u << i;
            } else {
                out.push_back(tail[group + i]);
            }
        }
        out[mask_at] = static_cast<char>(zeros);
    }
}

// Keys are read in the order of their cells, far apart: their ends, values
// and tails are fetched this many records ahead.
constexpr size_t kFetchedAhead = 16;

// The stored bytes of every key's tail in key number order: the key's own
// bytes for plain tails, else their masked coding in `masked`.
struct StoredTails {
    std::string masked;
    std::vector<std::string_view> tails;
};

void store_tails(const KeyList& keys, const Trie& trie, uint32_t coding, StoredTails& stored) {
    const std::vector<KeyCell>& key_cells = trie.key_cells;
    stored.tails.reserve(key_cells.size());
    std::vector<uint64_t> ends;
    if (coding == kMaskedTails) {
        stored.masked.reserve(trie.tails.masked);
        ends.reserve(key_cells.size());
    }
    for (size_t k = 0; k < key_cells.size(); ++k) {
        if (k + kFetchedAhead < key_cells.size()) {
            const KeyCell& ahead = key_cells[k + kFetchedAhead];
            __builtin_prefetch(&keys.ends[ahead.key]);
            __builtin_prefetch(keys.bytes.data() + std::max<uint64_t>(keys.ends[ahead.key], 1) - 1);
        }
        const KeyCell& held = key_cells[k];
        std::string_view tail = keys.key(held.key).substr(held.tail_from);
        if (coding == kMaskedTails) {
            append_masked(tail, stored.masked);
            ends.push_back(stored.masked.size());
        } else {
            stored.tails.push_back(tail);
        }
    }
    if (coding != kMaskedTails) return;
    uint64_t begin = 0;
    for (uint64_t end : ends) {
        stored.tails.emplace_back(stored.masked.data() + begin, end - begin);
        begin = end;
    }
}

// Bytes `skip` to `skip` + 7 of a tail counted from its end, the first of
// them in the high byte (zeros past its start): as integers they order
// tails as their reversed bytes do, but for ties.
uint64_t reversed_head(std::string_view tail, size_t skip) {
    uint64_t head = 0;
    for (size_t i = skip; i < std::min<size_t>(skip + 8, tail.size()); ++i) {
        head |= uint64_t{static_cast<unsigned char>(tail[tail.size() - 1 - i])} << (56 - 8 * (i - skip));
    }
    return head;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && std::memcmp(text.data() + text.size() - end.size(), end.data(), end.size()) == 0;
}

struct Reversed {
    uint64_t head;  // reversed_head from 0
    uint64_t next;  // and from 8
    uint32_t key;
    uint32_t length;
};

// Reversed bytes in order. Equal heads of tails of 16 bytes or less differ
// only in length (the shorter one's missing bytes read as zeros).
bool reversed_less(const Reversed& a, const Reversed& b, const std::vector<std::string_view>& tails) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    if (a.length <= 16 || b.length <= 16) return a.length < b.length;
    std::string_view x = tails[a.key], y = tails[b.key];
    for (size_t i = 16; i < x.size() && i < y.size(); ++i) {
        auto p = static_cast<unsigned char>(x[x.size() - 1 - i]);
        auto q = static_cast<unsigned char>(y[y.size() - 1 - i]);
        if (p != q) return p < q;
    }
    return x.size() < y.size();
}

// The tail section with each tail stored once: in the order of their
// reversed bytes, a tail that ends the next one is read from its end (and
// so from the end of whatever that one is read from). `offsets[k]` is where
// tail k starts.
// Whether tail a ends tail b (`b` next after `a` in reversed order). The
// heads hold the last 16 bytes: only longer tails are read again.
bool ends_next(const Reversed& a, const Reversed& b, const std::vector<std::string_view>& tails) {
    if (a.length > b.length) return false;
    if (a.length > 16) return ends_with(tails[b.key], tails[a.key]);
    auto top = [](uint64_t word, uint32_t bytes) { return bytes >= 8 ? word : bytes == 0 ? 0 : word >> (64 - 8 * bytes); };
    const uint32_t first = std::min<uint32_t>(a.length, 8);
    return top(a.head, first) == top(b.head, first) && top(a.next, a.length - first) == top(b.next, a.length - first);
}

// Tails are read about memory in an order of their own: fetched this many
// ahead.
constexpr size_t kTailsAhead = 8;

constexpr uint32_t kEveryTail = 256;

// The tails that are not empty (of those that end in a byte of class
// `last` of 8, unless kEveryTail), in the order of their reversed bytes;
// their bytes in `bytes`.
std::vector<Reversed> reversed_order(const std::vector<std::string_view>& tails, uint32_t last, uint64_t& bytes) {
    std::vector<Reversed> order;
    order.reserve(last == kEveryTail ? tails.size() : tails.size() / 4);
    bytes = 0;
    for (size_t k = 0; k < tails.size(); ++k) {
        if (k + kTailsAhead < tails.size() && !tails[k + kTailsAhead].empty()) {
            __builtin_prefetch(tails[k + kTailsAhead].data() + tails[k + kTailsAhead].size() - 1);
        }
        if (tails[k].empty()) continue;
        if (last != kEveryTail && static_cast<unsigned char>(tails[k].back()) % 8 != last) continue;
        order.push_back(Reversed{reversed_head(tails[k], 0), reversed_head(tails[k], 8), static_cast<uint32_t>(k),
                                 static_cast<uint32_t>(tails[k].size())});
        bytes += tails[k].size();
    }
    std::sort(order.begin(), order.end(), [&](const Reversed& a, const Reversed& b) { return reversed_less(a, b, tails); });
    return order;
}

// Backwards, each tail is read from the one its successor is read from,
// when it ends the successor; owner[i] holds that one's place in `order`.
std::vector<uint32_t> owners(const std::vector<Reversed>& order, const std::vector<std::string_view>& tails) {
    std::vector<uint32_t> owner(order.size());
    for (size_t i = order.size(); i-- > 0;) {
        const bool inside_next = i + 1 < order.size() && ends_next(order[i], order[i + 1], tails);
        owner[i] = inside_next ? owner[i + 1] : static_cast<uint32_t>(i);
    }
    return owner;
}

// Whether sharing the tails may take fewer bytes than laying them one after
// another, judged on those that end in one class of bytes (a tail ends
// another only if both end in the same byte, so the class keeps all its
// sharing): the bytes it saves there, scaled to all the tails, against the
// offsets every key would then need beyond the anchors (by half, so that a
// layout this only estimates is weighed in full).
bool sharing_may_pay(const std::vector<std::string_view>& tails, uint64_t all_bytes) {
    if (all_bytes == 0) return false;
    for (uint32_t last = 0; last < 8; ++last) {
        uint64_t bytes = 0;
        std::vector<Reversed> order = reversed_order(tails, last, bytes);
        if (bytes == 0 || bytes * 32 < all_bytes) continue;  // too few to tell
        const std::vector<uint32_t> owner = owners(order, tails);
        uint64_t kept = 0;
        for (size_t i = 0; i < order.size(); ++i) kept += owner[i] == i ? order[i].length : 0;
        const auto saved = static_cast<uint64_t>(static_cast<unsigned __int128>(bytes - kept) * all_bytes / bytes);
        const uint64_t offset_bits = std::bit_width(all_bytes - saved);
        const uint64_t anchor_bits = 64 / kKeysPerAnchor;
        if (offset_bits <= anchor_bits) return true;
        return 2 * 8 * saved > tails.size() * (offset_bits - anchor_bits);
    }
    return true;
}

void share_tails(const StoredTails& stored, std::string& section, std::vector<uint64_t>& offsets) {
    const std::vector<std::string_view>& tails = stored.tails;
    uint64_t bytes = 0;
    std::vector<Reversed> order = reversed_order(tails, kEveryTail, bytes);
    const std::vector<uint32_t> owner = owners(order, tails);
    section.clear();
    section.reserve(bytes);
    std::vector<uint64_t> placed(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + kTailsAhead < order.size()) __builtin_prefetch(tails[order[i + kTailsAhead].key].data());
        if (owner[i] != i) continue;
        placed[i] = section.size();
        section.append(tails[order[i].key]);
    }
    offsets.assign(tails.size(), 0);
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + kTailsAhead < order.size()) __builtin_prefetch(&offsets[order[i + kTailsAhead].key]);
        const uint32_t o = owner[i];
        offsets[order[i].key] = placed[o] + order[o].length - order[i].length;
    }
}

// Coded tails: `section` (bytes of tails, each shared tail once) turned into
// the code stream, `offsets` from bytes of it into bits. The bit where byte
// j starts is that of byte 64 (j / 64) plus the codes of the bytes between,
// so only one in 64 is kept.
void code_section(const TailCode& code, std::string_view section, std::vector<uint64_t>& stream, uint64_t& bits,
                  std::vector<uint64_t>& offsets) {
    std::vector<uint64_t> every_64;
    every_64.reserve(section.size() / 64 + 1);
    stream.clear();
    stream.reserve(section.size() * 6 / 64 + 2);
    bits = 0;
    for (size_t from = 0; from < section.size(); from += 64) {
        every_64.push_back(bits);
        bits = code.encode(section.substr(from, 64), stream, bits);
    }
    for (uint64_t& offset : offsets) {
        uint64_t at = every_64.empty() ? 0 : every_64[offset / 64];
        for (uint64_t j = offset / 64 * 64; j < offset; ++j) at += code.length(static_cast<unsigned char>(section[j]));
        offset = at;
    }
}

// The section of coded tails: the code's lengths, the stream, the padding.
void code_bytes(const TailCode& code, const std::vector<uint64_t>& stream, uint64_t bits, std::string& tail) {
    tail.assign(reinterpret_cast<const char*>(code.lengths()), kCodeLengthsBytes);
    const uint64_t bytes = (bits + 7) / 8;
    tail.reserve(tail.size() + bytes + kCodePadding);
    for (uint64_t i = 0; i < bytes; ++i) tail.push_back(static_cast<char>(stream[i / 8] >> (8 * (i % 8))));
    tail.append(kCodePadding, '\0');
}

// The bytes tails and their fields in the records take, laid out in one
// way: shared (an offset a key) or one after another (an anchor every 16
// keys), in units of `unit_bits` (8 or 1).
struct TailLayout {
    uint64_t keys;
    uint64_t units;           // of the section's tails
    uint64_t longest;         // length in a record
    uint32_t unit_bits;
    uint64_t overhead;        // bytes besides the tails' (a code's table)
    uint64_t bytes(bool shared) const {
        const uint64_t section = (units * unit_bits + 7) / 8;
        const uint64_t in_units = section * 8 / unit_bits;
        const uint64_t fields = keys * (std::bit_width(longest) + (shared ? std::bit_width(in_units) : 0));
        const uint64_t anchors = shared ? 0 : 8 * ((keys + kKeysPerAnchor - 1) / kKeysPerAnchor);
        return overhead + section + (fields + 7) / 8 + anchors;
    }
};

bool make_records(const KeyList& keys, const Trie& trie, Records& records) {
    const std::vector<KeyCell>& key_cells = trie.key_cells;
    const uint64_t keys_count = key_cells.size();
    choose_values(keys, records);
    records.id_bits = static_cast<uint32_t>(std::bit_width(key_cells.empty() ? 0 : key_cells.size() - 1));
    // Every coding and layout weighed by the bytes it takes: tails shared
    // where many end others (file names), one after another where they are
    // few or short (a word list, n-grams); coded unless a handful, masked
    // where zero bytes abound (integer sequences).
    StoredTails stored;
    store_tails(keys, trie, kPlainTails, stored);
    const TailSizes& sizes = trie.tails;
    // Sharing is tried only where it may pay: sorting every tail costs a
    // third of the packing where tails are many and short (tokens).
    const bool may_share = sharing_may_pay(stored.tails, sizes.plain);
    constexpr uint64_t kNever = ~uint64_t{0};
    std::vector<uint64_t> offsets(keys_count, 0);
    if (may_share) share_tails(stored, records.tail, offsets);
    const TailLayout plain_shared{keys_count, records.tail.size(), sizes.longest_plain, 8, 0};
    const TailLayout plain_sequential{keys_count, sizes.plain, sizes.longest_plain, 8, 0};
    const TailLayout masked{keys_count, sizes.masked, sizes.longest_masked, 8, 0};
    TailCode code;
    unsigned char lengths[256];
    TailCode::lengths_for(sizes.counts, lengths);
    const bool codable = code.assign(lengths) == TailCodeError::kNone;
    std::vector<uint64_t> stream;
    std::vector<uint64_t> coded_offsets;
    uint64_t coded = 0;
    uint64_t longest_coded = 0;
    uint64_t shared_bits = 0;
    if (codable) {
        for (std::string_view tail : stored.tails) {
            const uint64_t bits = code.bits_of(tail);
            coded += bits;
            longest_coded = std::max(longest_coded, bits);
        }
        if (may_share) {
            coded_offsets = offsets;
            code_section(code, records.tail, stream, shared_bits, coded_offsets);
        }
    }
    // Shared, a coded tail's length counts its bytes (its codes are read
    // until that many are decoded); one after another, its bits, which
    // find where the next one starts.
    const TailLayout coded_shared{keys_count, shared_bits, sizes.longest_plain, 1, kCodedOverhead};
    const TailLayout coded_sequential{keys_count, coded, longest_coded, 1, kCodedOverhead};
    const uint64_t plain_shared_bytes = may_share ? plain_shared.bytes(true) : kNever;
    const uint64_t coded_shared_bytes = may_share ? coded_shared.bytes(true) : kNever;
    uint64_t best = std::min(plain_shared_bytes, plain_sequential.bytes(false));
    bool shared = plain_shared_bytes < plain_sequential.bytes(false);
    records.coding = kPlainTails;
    records.length_bits = static_cast<uint32_t>(std::bit_width(sizes.longest_plain));
    if (codable && std::min(coded_shared_bytes, coded_sequential.bytes(false)) < best) {
        records.coding = kCodedTails;
        shared = coded_shared_bytes < coded_sequential.bytes(false);
        records.length_bits = static_cast<uint32_t>(std::bit_width(shared ? sizes.longest_plain : longest_coded));
        best = std::min(coded_shared_bytes, coded_sequential.bytes(false));
        if (shared) offsets.swap(coded_offsets);
    }
    // Masked tails are weighed as they lie one after another, and shared
    // when that takes fewer bytes still.
    if (masked.bytes(false) < best) {
        records.coding = kMaskedTails;
        records.length_bits = static_cast<uint32_t>(std::bit_width(sizes.longest_masked));
        stored = StoredTails{};
        store_tails(keys, trie, kMaskedTails, stored);
        records.tail.clear();
        if (may_share) share_tails(stored, records.tail, offsets);
        const TailLayout masked_shared{keys_count, records.tail.size(), sizes.longest_masked, 8, 0};
        shared = may_share && masked_shared.bytes(true) < masked.bytes(false);
    }
    if (records.tail.empty()) shared = false;
    const bool with_code = records.coding == kCodedTails;
    const bool bit_lengths = with_code && !shared;
    uint64_t units = with_code ? (shared_bits + 7) / 8 * 8 : records.tail.size();
    records.offset_bits = static_cast<uint32_t>(std::bit_width(units));
    if (!shared) {
        records.offset_bits = 0;
        records.tail.clear();
        stream.clear();
        uint64_t at = 0;
        if (!with_code) records.tail.reserve(records.coding == kMaskedTails ? sizes.masked : sizes.plain);
        for (size_t k = 0; k < keys_count; ++k) {
            if (k % kKeysPerAnchor == 0) records.anchors.push_back(with_code ? at : records.tail.size());
            if (with_code) {
                at = code.encode(stored.tails[k], stream, at);
            } else {
                records.tail.append(stored.tails[k]);
            }
        }
        shared_bits = at;
    }
    if (with_code) code_bytes(code, stream, shared_bits, records.tail);
    std::vector<uint64_t>().swap(stream);
    if (records.length_bits > 32 || records.offset_bits > 32) return false;
    const uint32_t record_bits = records.value_bits + records.length_bits + records.offset_bits + records.id_bits;
    records.bits.reserve((key_cells.size() * record_bits + 63) / 64 + 2);
    BitWriter writer(records.bits);
    for (size_t k = 0; k < key_cells.size(); ++k) {
        if (k + kFetchedAhead < key_cells.size()) __builtin_prefetch(&keys.values[key_cells[k + kFetchedAhead].key]);
        const KeyCell& held = key_cells[k];
        const uint64_t length = bit_lengths ? code.bits_of(stored.tails[k]) : stored.tails[k].size();
        writer.put(static_cast<uint32_t>(keys.values[held.key]), records.value_bits);
        writer.put(static_cast<uint32_t>(length), records.length_bits);
        writer.put(static_cast<uint32_t>(offsets[k]), records.offset_bits);
        writer.put(held.key, records.id_bits);  // the keys are sorted: a key's index is its rank
    }
    records.bits.resize((writer.position() + 63) / 64);
    return true;
}

void key_bits(const Trie& trie, Bits& bits) {
    bits.resize(trie.cells.size());
    for (const KeyCell& held : trie.key_cells) bits.set(held.cell);
}

// Key cells in the order of their cells: each moved to its key's number, the
// count of key bits below its cell, in one pass (the keys were placed depth
// first, far from cell order).
void order_by_cell(const Bits& bits, std::vector<KeyCell>& key_cells) {
    const std::vector<uint64_t>& words = bits.words();
    std::vector<uint32_t> below(words.size());
    uint32_t count = 0;
    for (size_t w = 0; w < words.size(); ++w) {
        below[w] = count;
        count += static_cast<uint32_t>(std::popcount(words[w]));
    }
    std::vector<KeyCell> ordered(key_cells.size());
    for (const KeyCell& held : key_cells) {
        const uint64_t lower = words[held.cell / 64] & ((uint64_t{1} << (held.cell % 64)) - 1);
        ordered[below[held.cell / 64] + static_cast<uint32_t>(std::popcount(lower))] = held;
    }
    key_cells.swap(ordered);
}

void write_words(unsigned char* at, const std::vector<uint64_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) put_u64(at + 8 * i, words[i]);
}

// The tables that take a key's id back to its key: the cell of each id, and
// the parents of the nodes with children by their bases; and their first
// children's bytes in the same order.
struct Climb {
    Bits base_bits;
    std::vector<unsigned char> first_bytes;
    std::vector<uint64_t> parents;
    std::vector<uint64_t> key_cells;
    uint32_t cell_bits = 0;
};

void make_climb(const Trie& trie, Climb& climb) {
    climb.cell_bits = static_cast<uint32_t>(std::bit_width(trie.cells.size() - 1));
    climb.base_bits.resize(trie.cells.size());
    climb.parents.reserve((trie.parents * climb.cell_bits + 63) / 64 + 2);
    climb.first_bytes.reserve(trie.parents);
    BitWriter parents(climb.parents);
    for (uint64_t base = 0; base < trie.parent_by_base.size(); ++base) {
        if (trie.parent_by_base[base] == kNoParent) continue;
        climb.base_bits.set(base);
        parents.put(trie.parent_by_base[base], climb.cell_bits);
        climb.first_bytes.push_back(trie.first_by_base[base]);
    }
    climb.parents.resize((parents.position() + 63) / 64);
    std::vector<uint32_t> cell_of_id(trie.key_cells.size());
    for (const KeyCell& held : trie.key_cells) cell_of_id[held.key] = held.cell;
    climb.key_cells.reserve((cell_of_id.size() * climb.cell_bits + 63) / 64 + 2);
    BitWriter cells(climb.key_cells);
    for (uint32_t cell : cell_of_id) cells.put(cell, climb.cell_bits);
    climb.key_cells.resize((cells.position() + 63) / 64);
}

void serialize(const Trie& trie, const Bits& bits, const Records& records, const Climb& climb,
               std::vector<unsigned char>& file) {
    const uint64_t cells_at = align_up(kHeaderBytes);
    const uint64_t key_bits_at = align_up(cells_at + 4 * trie.cells.size());
    const uint64_t records_at = align_up(key_bits_at + 8 * bits.words().size());
    const uint64_t record_bytes = 8 * (records.bits.size() + records.anchors.size()) + kRecordPadding;
    const uint64_t base_bits_at = align_up(records_at + record_bytes);
    const uint64_t parents_at = align_up(base_bits_at + 8 * climb.base_bits.words().size());
    const uint64_t key_cells_at = align_up(parents_at + 8 * climb.parents.size() + kRecordPadding);
    const uint64_t links_at = align_up(key_cells_at + 8 * climb.key_cells.size() + kRecordPadding);
    const uint64_t tail_at = align_up(links_at + trie.links.size() + climb.first_bytes.size());
    const uint64_t size = tail_at + records.tail.size();
    file.assign(size, 0);
    unsigned char* out = file.data();
    std::copy(std::begin(kMagic), std::end(kMagic), out);
    put_u32(out + 8, kVersion);
    put_u32(out + 12, kByteOrderMark);
    put_u64(out + kKeysAt, trie.key_cells.size());
    put_u64(out + kCellsCountAt, trie.cells.size());
    put_u64(out + kTailBytesAt, records.tail.size());
    put_u32(out + kValueBitsAt, records.value_bits);
    put_u32(out + kLengthBitsAt, records.length_bits);
    put_u32(out + kTailCodingAt, records.coding);
    put_u32(out + kValueKindAt, records.value_kind);
    put_u32(out + kIdBitsAt, records.id_bits);
    put_u32(out + kCommonValueAt, records.common_value);
    put_u64(out + kParentsAt, trie.parents);
    put_u32(out + kCellBitsAt, climb.cell_bits);
    put_u32(out + kTailOffsetBitsAt, records.offset_bits);
    put_u64(out + kCellsOffsetAt, cells_at);
    put_u64(out + kKeyBitsOffsetAt, key_bits_at);
    put_u64(out + kRecordsOffsetAt, records_at);
    put_u64(out + kBaseBitsOffsetAt, base_bits_at);
    put_u64(out + kParentsOffsetAt, parents_at);
    put_u64(out + kKeyCellsOffsetAt, key_cells_at);
    put_u64(out + kTailOffsetAt, tail_at);
    put_u64(out + kFileSizeAt, size);
    put_u64(out + kLinksOffsetAt, links_at);
    for (size_t i = 0; i < trie.cells.size(); ++i) put_u32(out + cells_at + 4 * i, trie.cells[i]);
    write_words(out + key_bits_at, bits.words());
    write_words(out + records_at, records.bits);
    write_words(out + records_at + 8 * records.bits.size(), records.anchors);
    write_words(out + base_bits_at, climb.base_bits.words());
    write_words(out + parents_at, climb.parents);
    write_words(out + key_cells_at, climb.key_cells);
    std::copy(trie.links.begin(), trie.links.end(), out + links_at);
    std::copy(climb.first_bytes.begin(), climb.first_bytes.end(), out + links_at + trie.links.size());
    std::copy(records.tail.begin(), records.tail.end(), out + tail_at);
}

// `consumed`, when given, is `keys`, emptied once the records hold what
// the file needs of it.
int pack(const KeyList& keys, KeyList* consumed, std::vector<unsigned char>& file) {
    file.clear();
    if (!strictly_ascending(keys)) return kPackBadOrder;
    try {
        Trie trie;
        int placed = place_trie(keys, trie);
        if (placed != kPackOk) return placed;
        Bits bits;
        key_bits(trie, bits);
        order_by_cell(bits, trie.key_cells);
        Records records;
        if (!make_records(keys, trie, records)) return kPackTooLarge;
        if (consumed) {
            KeyList freed = std::move(*consumed);  // moved from, a vector gives up its buffer
        }
        Climb climb;
        make_climb(trie, climb);
        std::vector<uint32_t>().swap(trie.parent_by_base);
        std::vector<unsigned char>().swap(trie.first_by_base);
        serialize(trie, bits, records, climb, file);
    } catch (const std::bad_alloc&) {
        file.clear();
        return kPackNoMemory;
    }
    return kPackOk;
}

}  // namespace

int pack_keys(const KeyList& keys, std::vector<unsigned char>& file) { return pack(keys, nullptr, file); }

int pack_keys(KeyList&& keys, std::vector<unsigned char>& file) {
    int packed = pack(keys, &keys, file);
    KeyList freed = std::move(keys);
    return packed;
}

}  // namespace combtrie
