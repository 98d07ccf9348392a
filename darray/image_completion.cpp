// Completion on an image (see completion.h): the node of the prefix, then
// its subtree depth first, each node's labels followed along the reader's
// child links (made once, on the first walk).

#include <algorithm>
#include <new>

#include "completion.h"
#include "completion_runs.h"

namespace combtrie {

namespace {

constexpr uint32_t kLabels = 257;  // 0 ends a key, byte + 1 leads on
constexpr uint32_t kNone = ImageChildLinks::kNoLabel;

// One pass in cell order: cell c is the child of base check(c) under label
// c - check(c) when that is 0 .. 256, so each base's children come in label
// order, and the last one met is where the next is linked on. These are
// exactly the cells that a pass over base .. base + 256 finds. A second
// pass gives each cell the first label under its base, so that a walk
// reads a child's cell and its entry side by side and knows where to go on.
void make_links(const Unit* cells, uint32_t size, ImageChildLinks& links) {
    links.entries.resize(size);
    for (uint32_t c = 0; c < size; ++c) links.entries[c] = {cells[c].base, kNone | kNone << 16};
    std::vector<uint32_t> last(size, ~uint32_t{0});  // by base: its child met last
    std::vector<uint16_t> first(size, static_cast<uint16_t>(kNone));  // by base
    for (uint32_t c = 0; c < size; ++c) {
        const int64_t base = cells[c].check;
        const int64_t label = int64_t{c} - base;
        if (base < 0 || base >= size || label < 0 || label >= kLabels) continue;
        uint32_t& before = last[static_cast<uint32_t>(base)];
        if (before == ~uint32_t{0}) {
            first[static_cast<uint32_t>(base)] = static_cast<uint16_t>(label);
        } else {
            links.entries[before].links = static_cast<uint32_t>(label) << 16 | kNone;
        }
        before = c;
    }
    std::vector<uint32_t>().swap(last);
    for (uint32_t c = 0; c < size; ++c) {
        const int64_t base = cells[c].base;
        uint32_t& entry = links.entries[c].links;
        if (base >= 0 && base < size) entry = (entry & ~uint32_t{0xFFFF}) | first[static_cast<uint32_t>(base)];
    }
}

}  // namespace

const ImageChildLinks* ImageReader::child_links() const {
    if (!links_) return nullptr;
    LazyLinks& lazy = *links_;
    std::call_once(lazy.made, [&] {
        try {
            make_links(cells_, size_, lazy.links);
            lazy.ok = true;
        } catch (const std::bad_alloc&) {
            lazy.links = ImageChildLinks{};
        }
    });
    return lazy.ok ? &lazy.links : nullptr;
}

bool ImageCompletion::stop(int status) {
    status_ = status;
    frames_.clear();
    return false;
}

void ImageCompletion::grow_key() { key_.resize(std::max<size_t>(64, 2 * key_.size())); }

void ImageCompletion::start(const ImageReader& reader, std::string_view prefix) {
    frames_.clear();
    if (key_.size() < prefix.size() + 1) key_.resize(std::max<size_t>(64, 2 * prefix.size()));
    prefix.copy(key_.data(), prefix.size());
    length_ = prefix.size();
    value_ = 0;
    entered_ = 0;
    status_ = kImageOk;
    const Unit* cells = reader.cells().data();
    cells_ = reader.size();
    if (cells_ == 0) return;
    const ImageChildLinks* links = reader.child_links();
    if (links == nullptr) {
        stop(kImageNoMemory);
        return;
    }
    entries_ = links->entries.data();
    uint32_t node = 0;
    for (unsigned char byte : prefix) {
        const int32_t base = cells[node].base;
        uint64_t cell = static_cast<uint64_t>(int64_t{base} + byte + 1);
        if (cell >= cells_ || cells[cell].check != base) return;
        node = static_cast<uint32_t>(cell);
    }
    // The prefix's own node without any cell under it simply has no keys, as
    // a lookup finds none.
    const ImageChildLinks::Entry entry = entries_[node];
    const uint32_t first = entry.links & 0xFFFF;
    entered_ = 1;
    if (first == kNone) return;
    try {
        frames_.push_back(Frame{entry.base, first, static_cast<uint32_t>(length_)});
    } catch (const std::bad_alloc&) {
        stop(kImageNoMemory);
    }
}

bool ImageCompletion::next() {
    try {
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            const uint32_t label = frame.next;
            const uint32_t depth = frame.depth;
            // A cell: the links name no other.
            const ImageChildLinks::Entry entry = entries_[static_cast<uint32_t>(int64_t{frame.base} + label)];
            const uint32_t sibling = entry.links >> 16;
            if (sibling == kNone) {
                frames_.pop_back();
            } else {
                frame.next = sibling;
                // Read while the walk goes down this label's subtree, which
                // is often a leaf or two.
                __builtin_prefetch(&entries_[static_cast<uint32_t>(int64_t{frame.base} + sibling)]);
            }
            if (label == 0) {
                length_ = depth;
                value_ = ~entry.base;
                return true;
            }
            if (depth + 1 >= key_.size()) grow_key();
            key_[depth] = static_cast<char>(label - 1);
            // A node reached by a key byte below the prefix has cells under
            // it in every image; one without any means keys that cannot be
            // listed.
            if (++entered_ > cells_) return stop(kImageCorrupt);
            const uint32_t first = entry.links & 0xFFFF;
            if (first == kNone) return stop(kImageCellsMissing);
            frames_.push_back(Frame{entry.base, first, depth + 1});
        }
    } catch (const std::bad_alloc&) {
        return stop(kImageNoMemory);
    }
    return false;
}

int ImageReader::complete(std::string_view prefix,
                          const std::function<bool(std::string_view key, int32_t value)>& visit) const {
    return darray_internal::visit_completions<ImageCompletion>(*this, prefix, visit);
}

int ImageReader::complete_many(std::span<const std::string_view> prefixes, size_t limit, Completions& out) const {
    return darray_internal::collect_completions<ImageCompletion>(*this, prefixes, limit, out, kImageOk, kImageNoMemory);
}

}  // namespace combtrie
