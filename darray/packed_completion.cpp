// Completion on a packed file (see completion.h): the node of the prefix (or
// the leaf whose key runs past it), then its subtree depth first, each
// node's children followed along their links (see packed_format.h).

#include <new>

#include "completion.h"
#include "completion_runs.h"
#include "packed_format.h"

namespace combtrie {

using namespace packed;

namespace {

constexpr uint32_t kBytes = 256;  // no byte left under a node

}  // namespace

bool PackedCompletion::stop(int status) {
    status_ = status;
    frames_.clear();
    single_ = false;
    return false;
}

// Appends the rest of the key a leaf holds (its cell's bytes, then its tail)
// and takes its value.
[[gnu::always_inline]] inline bool PackedCompletion::leaf_key(uint64_t node, uint32_t at) {
    PackedReader::Key held = reader_->key_to_read(reader_->key_number(node));
    if (!held.inside || !inline_valid(at)) return stop(kPackedCorrupt);
    char bytes[kMostInline];
    const uint32_t count = inline_count(at);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(inline_byte(at, i));
    key_.append(bytes, count);
    if (held.length != 0 && !append_tail(tails_of(*reader_), held.tail, held.length, key_)) return stop(kPackedCorrupt);
    value_ = held.value;
    return true;
}

// Enters a node (not a leaf) whose path is key_.
[[gnu::always_inline]] inline bool PackedCompletion::arrive(uint64_t node, uint32_t at) {
    if (++entered_ > reader_->cell_count()) return stop(kPackedCorrupt);
    const uint64_t base = node ^ offset_of(at);
    // kBytes for a node without children
    frames_.push_back(Frame{base, node, reader_->first_byte(base), static_cast<uint32_t>(key_.size()), ends_key(at)});
    return true;
}

void PackedCompletion::start(const PackedReader& reader, std::string_view prefix) {
    reader_ = &reader;
    frames_.clear();
    key_.clear();
    value_ = 0;
    entered_ = 0;
    status_ = kPackedOk;
    single_ = false;
    if (reader.key_count() == 0) return;
    try {
        uint64_t node = 0;
        uint32_t at = reader.cell(0);
        for (size_t i = 0;; ++i) {
            if (is_leaf(at)) {
                // The leaf's key is the only one that can begin with the prefix.
                key_.assign(prefix.substr(0, i));
                if (!leaf_key(node, at)) return;
                single_ = std::string_view(key_).starts_with(prefix);
                return;
            }
            if (i == prefix.size()) break;
            const auto byte = static_cast<unsigned char>(prefix[i]);
            uint64_t child = node ^ offset_of(at) ^ byte;
            if (child >= reader.cell_count()) return;
            uint32_t reached = reader.cell(child);
            if (label_of(reached) != byte) return;
            node = child;
            at = reached;
        }
        key_.assign(prefix);
        arrive(node, at);
    } catch (const std::bad_alloc&) {
        stop(kPackedNoMemory);
    }
}

bool PackedCompletion::next() {
    if (single_) {
        single_ = false;
        return true;
    }
    try {
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            if (frame.own) {
                frame.own = false;
                key_.resize(frame.depth);
                PackedReader::Key held = reader_->key_to_read(reader_->key_number(frame.node));
                if (!held.inside) return stop(kPackedCorrupt);
                value_ = held.value;
                return true;
            }
            const uint32_t byte = frame.next;
            if (byte == kBytes) {
                frames_.pop_back();
                continue;
            }
            const uint64_t child = frame.base ^ byte;
            if (child >= reader_->cell_count()) return stop(kPackedCorrupt);
            const uint32_t at = reader_->cell(child);
            // Siblings come in ascending bytes, so a node's chain ends.
            const uint32_t sibling = reader_->next_byte(child);
            if (label_of(at) != byte || (sibling != 0 && sibling <= byte)) return stop(kPackedCorrupt);
            frame.next = sibling == 0 ? kBytes : sibling;
            if (sibling != 0 && (frame.base ^ sibling) < reader_->cell_count()) {  // read once this child's keys are given
                __builtin_prefetch(reader_->cell_bytes() + 4 * (frame.base ^ sibling));
            }
            key_.resize(frame.depth);
            key_.push_back(static_cast<char>(byte));
            if (is_leaf(at)) return leaf_key(child, at);
            if (!arrive(child, at)) return false;
        }
    } catch (const std::bad_alloc&) {
        return stop(kPackedNoMemory);
    }
    return false;
}

int PackedReader::complete(std::string_view prefix,
                           const std::function<bool(std::string_view key, int32_t value)>& visit) const {
    return darray_internal::visit_completions<PackedCompletion>(*this, prefix, visit);
}

int PackedReader::complete_many(std::span<const std::string_view> prefixes, size_t limit, Completions& out) const {
    return darray_internal::collect_completions<PackedCompletion>(*this, prefixes, limit, out, kPackedOk, kPackedNoMemory);
}

}  // namespace combtrie
