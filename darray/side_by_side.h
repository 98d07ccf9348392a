#pragma once
// Batched lookups walk many keys side by side, so that each one's wait on
// memory overlaps the others'; both readers share the scheduling.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace darray_internal {

// Keys walked side by side: enough that their waits on memory overlap (on
// 1M keys the rate grows up to about 32 and stays flat beyond), few enough
// that their state stays in the first cache level.
inline constexpr size_t kInFlight = 32;

// Walks every key, kInFlight at a time: `make(begin, end, query)` gives the
// walk of key number `query`, `step` advances a walk by one node and
// returns false once it is done; a finished walk's place goes to the next
// key.
template <typename Walk, typename Make, typename Step>
void walk_side_by_side(std::span<const std::string_view> keys, Make make, Step step) {
    Walk walks[kInFlight];
    size_t next = 0;
    size_t active = 0;
    auto start = [&](Walk& walk) {
        if (next == keys.size()) return false;
        // The bytes of a key started a while from now, so that they wait in cache.
        if (next + kInFlight < keys.size()) __builtin_prefetch(keys[next + kInFlight].data());
        const auto* bytes = reinterpret_cast<const unsigned char*>(keys[next].data());
        walk = make(bytes, bytes + keys[next].size(), static_cast<uint32_t>(next));
        ++next;
        return true;
    };
    while (active < kInFlight && start(walks[active])) ++active;
    while (active > 0) {
        for (size_t i = 0; i < active;) {
            if (step(walks[i]) || start(walks[i])) {
                ++i;
            } else {
                walks[i] = walks[--active];  // not yet stepped this round: taken next
            }
        }
    }
}

}  // namespace darray_internal
