// Keys back from their ids, one at a time or many side by side: up from the
// key's cell to the root, a byte a cell (see packed_format.h), then the
// leaf's tail.
//
// Each cell climbed costs three reads that wait on one another: the cell
// (its byte gives its parent's base), the base bits around the base (their
// count numbers the parent entry) and the parent entry (the next cell).
// Many climbs take turns a cell each, so that the processor overlaps their
// waits, and each fetches the base bits of its next cell as it arrives.

#include <algorithm>

#include "packed_format.h"
#include "packed_reader.h"

namespace combtrie {

using namespace packed;

namespace {

// Climbs side by side: enough that their waits overlap, few enough that
// their state stays in the first cache level. A file that fits in the
// caches has short waits, where fewer climbs a round cost less keeping
// (on the 1.8 MB word list, 8 take 15% less time than 16; on 28 MB of
// keys, 16 take 4% less than 8).
constexpr size_t kClimbsInFlight = 16;
constexpr size_t kCachedClimbs = 8;
constexpr size_t kCachedFileBytes = size_t{4} << 20;

enum Step : uint32_t { kStarting, kClimbing, kDone, kFailed };

}  // namespace

// One climb's state between cells.
struct PackedReader::Climb {
    uint64_t node = 0;    // the cell reached
    uint64_t start = 0;   // the key's cell
    uint64_t number = 0;  // the key's number
    uint64_t climbed = 0;
    uint64_t base = 0;   // of node's parent (key_many)
    uint64_t entry = 0;  // the bit where the parent entry starts (key_many)
    uint32_t at = 0;  // node's content
    uint32_t start_at = 0;
    uint32_t step = kFailed;
    std::string* key = nullptr;  // the bytes so far, last first
};

// Reads the key cell of `id` and fetches its content and key bits.
[[gnu::always_inline]] inline void PackedReader::start_climb(uint64_t id, std::string& key_bytes, Climb& climb) const {
    key_bytes.clear();
    climb.key = &key_bytes;
    climb.climbed = 0;
    climb.step = kFailed;
    if (id >= keys_) return;
    climb.start = get_bits(key_cells_, id * cell_bits_, cell_bits_);
    if (climb.start >= cells_count_) return;
    climb.node = climb.start;
    __builtin_prefetch(cells_ + 4 * climb.start);
    __builtin_prefetch(key_bits_ + climb.start / 64 * 8);
    __builtin_prefetch(rank_.data() + climb.start / 64);
    climb.step = kStarting;
}

// Up one cell: its byte, then its parent. The base bits the next cell reads
// are fetched, so that a climb among others finds them in cache.
[[gnu::always_inline]] inline void PackedReader::climb_step(Climb& climb) const {
    if (climb.step == kStarting) {  // the key's cell, and its number: its record is read at the end
        climb.at = climb.start_at = cell(climb.start);
        climb.number = key_number(climb.start);
        if (climb.number < keys_) __builtin_prefetch(records_ + climb.number * record_bits() / 8);
        climb.step = kClimbing;
        return;
    }
    if (climb.node == 0) {
        climb.step = kDone;
        return;
    }
    climb.step = kFailed;
    if (climb.climbed == cells_count_) return;  // a damaged file may climb in a circle
    ++climb.climbed;
    const uint32_t label = label_of(climb.at);
    climb.key->push_back(static_cast<char>(label));
    const uint64_t base = climb.node ^ label;
    if (base >= cells_count_) return;
    uint64_t word = get_u64(base_bits_ + base / 64 * 8);
    if (((word >> (base % 64)) & 1) == 0) return;
    const uint64_t parent = get_bits(parents_, base_number(base) * cell_bits_, cell_bits_);
    if (parent >= cells_count_) return;
    const uint32_t at = cell(parent);
    if ((parent ^ offset_of(at)) != base) return;  // the entry names a cell that is not that node
    const uint64_t next = parent ^ label_of(at);
    if (next < cells_count_) {
        __builtin_prefetch(base_bits_ + next / 64 * 8);
        __builtin_prefetch(base_rank_.data() + next / 64);
    }
    climb.node = parent;
    climb.at = at;
    climb.step = kClimbing;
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
    Key held = key_to_read(climb.number);
    if ((!is_leaf(start_at) && !ends_key(start_at)) || !held.inside || held.id != id) {
        key_bytes.clear();
        return false;
    }
    if (is_leaf(start_at)) {
        if (!inline_valid(start_at)) {
            key_bytes.clear();
            return false;
        }
        char bytes[kMostInline];
        const uint32_t count = inline_count(start_at);
        for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(inline_byte(start_at, i));
        key_bytes.append(bytes, count);
        if (held.length != 0 && !append_tail(tails_of(*this), held.tail, held.length, key_bytes)) {
            key_bytes.clear();
            return false;
        }
    }
    return true;
}

bool PackedReader::key(uint64_t id, std::string& key_bytes) const {
    Climb climb;
    start_climb(id, key_bytes, climb);
    while (climb.step < kDone) climb_step(climb);
    return finish_climb(id, climb);
}

// The climbs take their three reads in lockstep: every climb its cell, then
// every climb its base bits, then every climb its parent entry, each read
// fetched a round before; a climb that ends waits for the round's end, where
// the next id takes its place.
void PackedReader::key_many(std::span<const uint64_t> ids, std::span<std::string> keys,
                            std::span<bool> found) const {
    Climb climbs[kClimbsInFlight];
    size_t owners[kClimbsInFlight];
    const size_t in_flight = size_ <= kCachedFileBytes ? kCachedClimbs : kClimbsInFlight;
    size_t next = 0;
    size_t active = 0;
    auto start = [&](size_t slot) {
        if (next == ids.size()) return false;
        if (next + in_flight < ids.size() && ids[next + in_flight] < keys_) {
            __builtin_prefetch(key_cells_ + ids[next + in_flight] * cell_bits_ / 8);
        }
        owners[slot] = next;
        start_climb(ids[next], keys[next], climbs[slot]);
        ++next;
        return true;
    };
    while (active < in_flight && start(active)) ++active;
    while (active > 0) {
        for (size_t i = 0; i < active; ++i) {  // the cells
            Climb& climb = climbs[i];
            if (climb.step == kStarting) {
                climb.at = climb.start_at = cell(climb.start);
                climb.number = key_number(climb.start);
                if (climb.number < keys_) __builtin_prefetch(records_ + climb.number * record_bits() / 8);
                climb.step = kClimbing;
            } else if (climb.step == kClimbing) {
                climb.at = cell(climb.node);
                if ((climb.node ^ offset_of(climb.at)) != climb.base) climb.step = kFailed;
            }
            if (climb.step != kClimbing) continue;
            if (climb.node == 0) {
                climb.step = kDone;
                continue;
            }
            const uint32_t label = label_of(climb.at);
            climb.base = climb.node ^ label;
            if (climb.climbed == cells_count_ || climb.base >= cells_count_) {
                climb.step = kFailed;
                continue;
            }
            ++climb.climbed;
            climb.key->push_back(static_cast<char>(label));
            __builtin_prefetch(base_bits_ + climb.base / 64 * 8);
            __builtin_prefetch(base_rank_.data() + climb.base / 64);
        }
        for (size_t i = 0; i < active; ++i) {  // the base bits
            Climb& climb = climbs[i];
            if (climb.step != kClimbing) continue;
            if (((base_bits_[climb.base / 8] >> (climb.base % 8)) & 1) == 0) {
                climb.step = kFailed;
                continue;
            }
            climb.entry = base_number(climb.base) * cell_bits_;
            __builtin_prefetch(parents_ + climb.entry / 8);
        }
        for (size_t i = 0; i < active; ++i) {  // the parent entries
            Climb& climb = climbs[i];
            if (climb.step != kClimbing) continue;
            climb.node = get_bits(parents_, climb.entry, cell_bits_);
            if (climb.node >= cells_count_) {
                climb.step = kFailed;
                continue;
            }
            __builtin_prefetch(cells_ + 4 * climb.node);
        }
        for (size_t i = 0; i < active;) {  // the climbs that ended
            if (climbs[i].step == kClimbing) {
                ++i;
                continue;
            }
            found[owners[i]] = finish_climb(ids[owners[i]], climbs[i]);
            if (start(i)) {
                ++i;
            } else {
                --active;
                climbs[i] = climbs[active];
                owners[i] = owners[active];
            }
        }
    }
}

}  // namespace combtrie
