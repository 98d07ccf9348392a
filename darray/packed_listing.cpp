// Listing every key of a packed file in key order, and checking its whole
// structure, on any bytes at all.

#include <new>

#include "packed_format.h"
#include "packed_reader.h"

namespace combtrie {

using namespace packed;

namespace {

// Depth first over the nodes, children in byte order (each node's own key
// before its children's), so keys come out in ascending order. A node's
// children are the cells of its base's block that hold the byte leading to
// them. Each base may be entered once: in a sound file no two nodes share
// one, and the marks bound the walk on any other bytes. `reached` sees every
// cell the walk reaches; `visit` every key, with its record.
template <typename Reached, typename Visit>
int walk_keys(const PackedReader& reader, Reached reached, Visit visit) {
    const uint64_t cells = reader.cell_count();
    if (reader.key_count() == 0) return kPackedOk;
    std::vector<bool> entered(cells, false);
    struct Frame {
        uint64_t base;
        uint32_t next;  // the next byte to try
    };
    std::vector<Frame> path;
    std::string key;
    // Reports the key `node` holds and enters it; false when it cannot be entered.
    auto arrive = [&](uint64_t node) {
        uint32_t at = reader.cell(node);
        reached(node, at);
        if (is_leaf(at) || ends_key(at)) {
            PackedReader::Key held = reader.key(reader.key_number(node));
            if (!held.inside) return false;
            size_t depth = key.size();
            if (is_leaf(at)) {
                if (!inline_valid(at)) return false;
                for (uint32_t i = 0; i < inline_count(at); ++i) key.push_back(static_cast<char>(inline_byte(at, i)));
                if (!append_tail(tails_of(reader), held.tail, held.length, key)) return false;
            }
            visit(key, held);
            key.resize(depth);
            if (is_leaf(at)) return true;
        }
        uint64_t base = node ^ offset_of(at);
        if (base < cells) {
            if (entered[base]) return false;
            entered[base] = true;
        }
        path.push_back(Frame{base, 0});
        return true;
    };
    if (!arrive(0)) return kPackedCorrupt;
    while (!path.empty()) {
        Frame& frame = path.back();
        uint64_t child = cells;
        while (frame.next < 256 && child == cells) {
            uint32_t byte = frame.next++;
            uint64_t q = frame.base ^ byte;
            if (q < cells && label_of(reader.cell(q)) == byte) child = q;
        }
        if (child == cells) {
            path.pop_back();
            if (!key.empty() && !path.empty()) key.pop_back();
            continue;
        }
        key.push_back(static_cast<char>(label_of(reader.cell(child))));
        size_t depth = path.size();
        if (!arrive(child)) return kPackedCorrupt;
        if (path.size() == depth) key.pop_back();  // a leaf: nothing entered below it
    }
    return kPackedOk;
}

}  // namespace

int PackedReader::for_each_key(const std::function<void(const std::string& key, int32_t value)>& visit) const {
    try {
        return walk_keys(*this, [](uint64_t, uint32_t) {},
                         [&](const std::string& key, const Key& held) { visit(key, held.value); });
    } catch (const std::bad_alloc&) {
        return kPackedNoMemory;
    }
}

int PackedReader::list_keys(std::vector<ImageEntry>& entries) const {
    entries.clear();
    try {
        return for_each_key([&](const std::string& key, int32_t value) { entries.push_back(ImageEntry{key, value}); });
    } catch (const std::bad_alloc&) {
        return kPackedNoMemory;
    }
}

namespace {

bool key_bit(const unsigned char* bits, uint64_t cell) { return (bits[cell / 8] >> (cell % 8)) & 1; }

// Whether the links of the node at `node` (not a leaf) chain exactly the
// children its block holds, in byte order.
bool links_agree(const PackedReader& reader, uint64_t node, uint32_t at) {
    const uint64_t base = node ^ offset_of(at);
    uint32_t expected = 256;  // the byte the chain must show next
    uint32_t linked = reader.first_byte(base);
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint64_t q = base ^ byte;
        if (q >= reader.cell_count() || label_of(reader.cell(q)) != byte) continue;
        if (expected == 256) {
            if (linked != byte) return false;
        } else if (expected != byte) {
            return false;
        }
        expected = reader.next_byte(q);
        if (expected == 0) expected = 257;  // the chain ends here
    }
    // A chain that ended, or no child and no first byte.
    return expected == 257 || (expected == 256 && linked == 256);
}

}  // namespace

int PackedReader::check(PackedCheck& result) const {
    result = PackedCheck{};
    result.cells = cells_count_;
    result.tail_bytes = tail_bytes_;
    result.file_bytes = size_;
    auto problem = [&](std::string text) {
        if (result.problem.empty()) result.problem = std::move(text);
    };
    try {
        // Unshared tails follow one another: each starts where the one
        // before ends, and they fill the tail bytes.
        if (offset_bits_ == 0) {
            uint64_t sum = 0;
            for (uint64_t k = 0; k < keys_ && result.problem.empty(); ++k) {
                Key held = key(k);
                if (held.tail != sum) {
                    problem("key " + std::to_string(k) + ": its tail offset is not the end of the one before");
                }
                sum += held.length;
            }
            // A code stream ends in the bits that fill its last byte.
            const uint64_t slack = tail_coding_ == kCodedTails ? 7 : 0;
            if (result.problem.empty() && (sum > tail_units_ || tail_units_ - sum > slack)) {
                problem("the tails' lengths do not add up to the tail bytes");
            }
        }
        uint64_t reached_cells = 0;
        uint64_t key_cells = 0;
        std::string previous;
        std::string restored;
        int walked = walk_keys(
            *this,
            [&](uint64_t node, uint32_t at) {
                ++reached_cells;
                bool holds = is_leaf(at) || ends_key(at);
                key_cells += holds;
                if (holds != key_bit(key_bits_, node)) {
                    problem("cell " + std::to_string(node) + ": its key bit does not say whether it holds a key");
                }
                if (!is_leaf(at) && !links_agree(*this, node, at)) {
                    problem("cell " + std::to_string(node) + ": its links do not chain its children in byte order");
                }
            },
            [&](const std::string& key, const Key& held) {
                if (result.keys > 0 && !(previous < key)) problem("keys out of order after key " + std::to_string(result.keys));
                // The k-th key in order has id k, and the id leads back to it.
                if (held.id != result.keys) problem("key " + std::to_string(result.keys) + " has the id " + std::to_string(held.id));
                if (!this->key(result.keys, restored) || restored != key) {
                    problem("id " + std::to_string(result.keys) + " does not lead back to its key");
                }
                previous = key;
                ++result.keys;
            });
        if (walked == kPackedCorrupt) {
            problem("a node is reached twice, a leaf's cell holds tail bytes that no leaf holds, or a key's tail lies "
                    "outside the tail bytes");
        }
        if (result.problem.empty() && key_cells != keys_) {
            problem(std::to_string(keys_ - key_cells) + " key cells that no node reaches");
        }
        result.free_cells = cells_count_ - reached_cells;
    } catch (const std::bad_alloc&) {
        return kPackedNoMemory;
    }
    return kPackedOk;
}

}  // namespace combtrie
