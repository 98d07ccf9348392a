#pragma once
// What both readers' complete() and complete_many() do with their walk
// (ImageCompletion or PackedCompletion): the same loops over either form,
// which differ only in the walk and in their result codes.

#include <cstddef>
#include <functional>
#include <new>
#include <span>
#include <string_view>

#include "completion.h"

namespace combtrie::darray_internal {

// Every key under `prefix`, in key order, until `visit` says stop.
template <class Walk, class Reader>
int visit_completions(const Reader& reader, std::string_view prefix,
                      const std::function<bool(std::string_view key, int32_t value)>& visit) {
    Walk walk;
    walk.start(reader, prefix);
    while (walk.next()) {
        if (!visit(walk.key(), walk.value())) break;
    }
    return walk.status();
}

// At most `limit` keys (0: all) under each prefix, one after another.
template <class Walk, class Reader>
int collect_completions(const Reader& reader, std::span<const std::string_view> prefixes, size_t limit,
                        Completions& out, int ok, int no_memory) {
    out.clear();
    try {
        out.ends.reserve(prefixes.size());
        Walk walk;
        for (std::string_view prefix : prefixes) {
            walk.start(reader, prefix);
            for (size_t found = 0; (limit == 0 || found < limit) && walk.next(); ++found) {
                out.bytes.append(walk.key());
                out.key_ends.push_back(out.bytes.size());
                out.values.push_back(walk.value());
            }
            if (walk.status() != ok) return walk.status();
            out.ends.push_back(out.values.size());
        }
    } catch (const std::bad_alloc&) {
        return no_memory;
    }
    return ok;
}

}  // namespace combtrie::darray_internal
