// Keys back from their ids, one at a time or many side by side: up from the
// key's cell to the root, a byte a cell (see packed_format.h), then the
// leaf's tail.
//
// Each cell climbed costs three reads that wait on one another: the cell
// (its byte gives its parent's base), the base bits around the base (their
// count numbers the parent entry) and the parent entry (the next cell). A
// climb is split into those three steps so that many climbs can take turns,
// each fetching what its next step reads while the others go on.

#include <algorithm>

#include "packed_format.h"
#include "packed_reader.h"

using namespace packed;

namespace {

// Climbs side by side: enough that a path of 50 cells or more waits on
// memory while the others run, few enough to stay in the first cache level.
constexpr size_t kClimbsInFlight = 16;

enum Step : uint32_t { kReadCell, kCountBase, kReadParent, kDone, kFailed };

}  // namespace

// One climb's state between steps.
struct PackedReader::Climb {
    uint64_t node = 0;    // the cell reached
    uint64_t base = 0;    // the base of its parent
    uint64_t start = 0;   // the key's cell
    uint64_t number = 0;  // the key's number
    uint64_t climbed = 0;
    uint32_t start_at = 0;
    uint32_t step = kFailed;
    std::string* key = nullptr;  // the bytes so far, last first
};

// Reads the key cell of `id` and fetches what the first step reads.
void PackedReader::start_climb(uint64_t id, std::string& key_bytes, Climb& climb) const {
    key_bytes.clear();
    climb.key = &key_bytes;
    climb.climbed = 0;
    climb.step = kFailed;
    if (id >= keys_) return;
    climb.start = get_bits(key_cells_, id * cell_bits_, cell_bits_);
    if (climb.start >= cells_count_) return;
    climb.node = climb.start;
    climb.step = kReadCell;
    __builtin_prefetch(cells_ + 4 * climb.start);
    __builtin_prefetch(key_bits_ + climb.start / 8);
}

// Takes one step of the climb; fetches what the next one reads.
void PackedReader::climb_step(Climb& climb) const {
    switch (climb.step) {
    case kReadCell: {
        const uint32_t at = cell(climb.node);
        if (climb.climbed == 0) {
            climb.start_at = at;
            climb.number = key_number(climb.start);
            if (climb.number < keys_) __builtin_prefetch(records_ + climb.number * record_bits() / 8);
        } else if ((climb.node ^ offset_of(at)) != climb.base) {
            climb.step = kFailed;  // the parent entry names a cell that is not that node
            return;
        }
        if (climb.node == 0) {
            climb.step = kDone;
            return;
        }
        if (climb.climbed == cells_count_) {
            climb.step = kFailed;  // a damaged file may climb in a circle
            return;
        }
        ++climb.climbed;
        climb.key->push_back(static_cast<char>(label_of(at)));
        climb.base = climb.node ^ label_of(at);
        if (climb.base >= cells_count_) {
            climb.step = kFailed;
            return;
        }
        __builtin_prefetch(base_bits_ + climb.base / 512 * 64);
        climb.step = kCountBase;
        return;
    }
    case kCountBase: {
        if (((base_bits_[climb.base / 8] >> (climb.base % 8)) & 1) == 0) {
            climb.step = kFailed;
            return;
        }
        climb.node = base_number(climb.base) * cell_bits_;  // the entry's bit position, for now
        __builtin_prefetch(parents_ + climb.node / 8);
        climb.step = kReadParent;
        return;
    }
    case kReadParent: {
        const uint64_t parent = get_bits(parents_, climb.node, cell_bits_);
        if (parent >= cells_count_) {
            climb.step = kFailed;
            return;
        }
        __builtin_prefetch(cells_ + 4 * parent);
        climb.node = parent;
        climb.step = kReadCell;
        return;
    }
    default:
        return;
    }
}

// The climb at the root: its bytes in order, then the leaf's tail.
bool PackedReader::finish_climb(uint64_t id, Climb& climb) const {
    std::string& key_bytes = *climb.key;
    if (climb.step != kDone) {
        key_bytes.clear();
        return false;
    }
    std::reverse(key_bytes.begin(), key_bytes.end());
    const uint32_t start_at = climb.start_at;
    Key held = this->key(climb.number);
    if ((!is_leaf(start_at) && !ends_key(start_at)) || !held.inside || held.id != id) {
        key_bytes.clear();
        return false;
    }
    if (is_leaf(start_at)) {
        if (!inline_valid(start_at)) {
            key_bytes.clear();
            return false;
        }
        for (uint32_t i = 0; i < inline_count(start_at); ++i) {
            key_bytes.push_back(static_cast<char>(inline_byte(start_at, i)));
        }
        append_tail(tail_ + held.tail, held.length, tail_coding_, key_bytes);
    }
    return true;
}

// One climb alone: the same reads in one loop.
bool PackedReader::key(uint64_t id, std::string& key_bytes) const {
    Climb climb;
    start_climb(id, key_bytes, climb);
    if (climb.step == kReadCell) {
        climb.step = kFailed;
        uint64_t node = climb.start;
        uint32_t at = cell(node);
        climb.start_at = at;
        climb.number = key_number(node);
        for (uint64_t climbed = 0;; ++climbed) {
            if (node == 0) {
                climb.step = kDone;
                break;
            }
            if (climbed == cells_count_) break;  // a damaged file may climb in a circle
            key_bytes.push_back(static_cast<char>(label_of(at)));
            const uint64_t base = node ^ label_of(at);
            if (base >= cells_count_ || ((base_bits_[base / 8] >> (base % 8)) & 1) == 0) break;
            node = get_bits(parents_, base_number(base) * cell_bits_, cell_bits_);
            if (node >= cells_count_) break;
            at = cell(node);
            if ((node ^ offset_of(at)) != base) break;
        }
    }
    return finish_climb(id, climb);
}

void PackedReader::key_many(std::span<const uint64_t> ids, std::span<std::string> keys,
                            std::span<bool> found) const {
    Climb climbs[kClimbsInFlight];
    size_t owners[kClimbsInFlight];
    size_t next = 0;
    size_t active = 0;
    auto start = [&](size_t slot) {
        if (next == ids.size()) return false;
        if (next + kClimbsInFlight < ids.size() && ids[next + kClimbsInFlight] < keys_) {
            __builtin_prefetch(key_cells_ + ids[next + kClimbsInFlight] * cell_bits_ / 8);
        }
        owners[slot] = next;
        start_climb(ids[next], keys[next], climbs[slot]);
        ++next;
        return true;
    };
    while (active < kClimbsInFlight && start(active)) ++active;
    while (active > 0) {
        for (size_t i = 0; i < active;) {
            climb_step(climbs[i]);
            if (climbs[i].step < kDone) {
                ++i;
                continue;
            }
            found[owners[i]] = finish_climb(ids[owners[i]], climbs[i]);
            if (!start(i)) {
                --active;
                climbs[i] = climbs[active];
                owners[i] = owners[active];
            }
        }
    }
}
