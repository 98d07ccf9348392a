#pragma once
// Batched lookups walk many keys side by side, so that each one's wait on
// memory overlaps the others'; both readers share the scheduling.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace combtrie {

namespace darray_internal {

// Keys walked side by side: enough that their waits on memory overlap (on
// 1M keys the rate grows up to about 32 and stays flat beyond), few enough
// that their state stays in the first cache level. (The packed form's
// lookups of long keys take more: packed_lookup.cpp.)
inline constexpr size_t kInFlight = 32;

// Fetches every line of `bytes`: a long key is read over many rounds, and
// a line that was not fetched would hold its walk up on the way.
[[gnu::always_inline]] inline void fetch_bytes(std::string_view bytes) {
    constexpr uintptr_t kLine = 64;
    const char* first = bytes.data();
    __builtin_prefetch(first);
    const uintptr_t end = reinterpret_cast<uintptr_t>(first) + bytes.size();
    for (uintptr_t line = (reinterpret_cast<uintptr_t>(first) | (kLine - 1)) + 1; line < end; line += kLine) {
        __builtin_prefetch(first + (line - reinterpret_cast<uintptr_t>(first)));
    }
}

// Walks every key, `in_flight` (at most Room) at a time: `make(begin, end,
// query)` gives the walk of key number `query`, `step` advances a walk by
// one node and returns false once it is done; a finished walk's place goes
// to the next key. (The number is not a parameter of the template, so that
// a reader that picks it per batch inlines its step in one loop only.)
template <typename Walk, size_t Room = kInFlight, typename Make, typename Step>
void walk_side_by_side(std::span<const std::string_view> keys, Make make, Step step, size_t in_flight = Room) {
    const size_t width = std::min(in_flight, Room);
    Walk walks[Room];
    size_t next = 0;
    size_t active = 0;
    auto start = [&](Walk& walk) {
        if (next == keys.size()) return false;
        // The bytes of a key started a while from now, so that they wait in cache.
        if (next + width < keys.size()) fetch_bytes(keys[next + width]);
        const auto* bytes = reinterpret_cast<const unsigned char*>(keys[next].data());
        walk = make(bytes, bytes + keys[next].size(), static_cast<uint32_t>(next));
        ++next;
        return true;
    };
    while (active < width && start(walks[active])) ++active;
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

}  // namespace combtrie
