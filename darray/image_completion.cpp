// Completion on an image (see completion.h): the node of the prefix, then
// its subtree depth first, each node's labels followed along the reader's
// child links (made once, on the first walk).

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
    links.entries.assign(size, kNone | kNone << 16);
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
            links.entries[before] = static_cast<uint32_t>(label) << 16 | kNone;
        }
        before = c;
    }
    std::vector<uint32_t>().swap(last);
    for (uint32_t c = 0; c < size; ++c) {
        const int64_t base = cells[c].base;
        if (base >= 0 && base < size) links.entries[c] = (links.entries[c] & ~uint32_t{0xFFFF}) | first[static_cast<uint32_t>(base)];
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

void ImageCompletion::start(const ImageReader& reader, std::string_view prefix) {
    reader_ = &reader;
    frames_.clear();
    key_.assign(prefix);
    value_ = 0;
    entered_ = 0;
    status_ = kImageOk;
    const Unit* cells = reader.cells().data();
    const uint64_t size = reader.size();
    if (size == 0) return;
    links_ = reader.child_links();
    if (links_ == nullptr) {
        stop(kImageNoMemory);
        return;
    }
    uint32_t node = 0;
    for (unsigned char byte : prefix) {
        const int32_t base = cells[node].base;
        uint64_t cell = static_cast<uint64_t>(int64_t{base} + byte + 1);
        if (cell >= size || cells[cell].check != base) return;
        node = static_cast<uint32_t>(cell);
    }
    try {
        enter(cells[node].base, links_->first(node));
    } catch (const std::bad_alloc&) {
        stop(kImageNoMemory);
    }
}

// Enters the node whose base is `base` and whose first label is `first`.
bool ImageCompletion::enter(int32_t base, uint32_t first) {
    if (++entered_ > reader_->size()) return stop(kImageCorrupt);
    Frame frame;
    frame.base = base;
    frame.next = first == kNone ? kLabels : first;
    frame.depth = static_cast<uint32_t>(key_.size());
    frame.found = false;
    frames_.push_back(frame);
    return true;
}

bool ImageCompletion::next() {
    const Unit* cells = reader_ ? reader_->cells().data() : nullptr;
    try {
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            const uint32_t label = frame.next;
            if (label == kLabels) {
                // A node reached by a key byte below the prefix has cells
                // under it in every image; one without any means keys that
                // cannot be listed. (The prefix's own node without any simply
                // has no keys, as a lookup finds none.)
                if (!frame.found && frames_.size() > 1) return stop(kImageCellsMissing);
                frames_.pop_back();
                continue;
            }
            const uint32_t at = static_cast<uint32_t>(int64_t{frame.base} + label);  // a cell: the links hold no other
            const uint32_t entry = links_->entries[at];
            const uint32_t sibling = entry >> 16;
            frame.next = sibling == kNone ? kLabels : sibling;
            frame.found = true;
            key_.resize(frame.depth);
            const Unit& cell = cells[at];
            if (label == 0) {
                value_ = ~cell.base;
                return true;
            }
            key_.push_back(static_cast<char>(label - 1));
            if (!enter(cell.base, entry & 0xFFFF)) return false;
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
