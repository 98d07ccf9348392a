// Completion on an image (see completion.h): the node of the prefix, then
// its subtree depth first, each node's labels found by one pass over the 257
// cells under its base.

#include <bit>
#include <new>

#include "completion.h"
#include "completion_runs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace combtrie {

namespace {

constexpr uint32_t kLabels = 257;  // 0 ends a key, byte + 1 leads on

// Labels 64 w .. 64 w + 63 under `base` (only 256 for w = 4): those L for
// which the cell base + L has the check base.
uint64_t labels_under(const Unit* cells, uint64_t size, int32_t base, uint32_t w) {
    const int64_t first = int64_t{base} + 64 * w;
    uint64_t set = 0;
#if defined(__SSE2__)
    if (w < 4 && first >= 0 && first + 64 <= static_cast<int64_t>(size)) {
        // Four cells' checks to a vector, sixteen cells' matches to a mask.
        const __m128i want = _mm_set1_epi32(base);
        const auto* at = reinterpret_cast<const __m128i*>(cells + first);
        for (uint32_t k = 0; k < 64; k += 16) {
            __m128i match[4];
            for (uint32_t v = 0; v < 4; ++v) {
                __m128 low = _mm_castsi128_ps(_mm_loadu_si128(at + (k + 4 * v) / 2));
                __m128 high = _mm_castsi128_ps(_mm_loadu_si128(at + (k + 4 * v) / 2 + 1));
                __m128i checks = _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
                match[v] = _mm_cmpeq_epi32(checks, want);
            }
            __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(match[0], match[1]), _mm_packs_epi32(match[2], match[3]));
            set |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(bytes))} << k;
        }
        return set;
    }
#endif
    const uint32_t count = w < 4 ? 64 : 1;
    for (uint32_t j = 0; j < count; ++j) {
        uint64_t cell = static_cast<uint64_t>(first + j);
        if (cell < size && cells[cell].check == base) set |= uint64_t{1} << j;
    }
    return set;
}

}  // namespace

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
    int32_t base = cells[0].base;
    for (unsigned char byte : prefix) {
        uint64_t cell = static_cast<uint64_t>(int64_t{base} + byte + 1);
        if (cell >= size || cells[cell].check != base) return;
        base = cells[cell].base;
    }
    try {
        enter(base);
    } catch (const std::bad_alloc&) {
        stop(kImageNoMemory);
    }
}

bool ImageCompletion::enter(int32_t base) {
    if (++entered_ > reader_->size()) return stop(kImageCorrupt);
    Frame frame;
    frame.base = base;
    frame.next = 0;
    frame.depth = static_cast<uint32_t>(key_.size());
    frame.read = 0;
    frame.found = false;
    frames_.push_back(frame);
    return true;
}

// The lowest label under the frame's node from its `next` on, or kLabels.
uint32_t ImageCompletion::next_label(Frame& frame) const {
    for (uint32_t word = frame.next / 64; word < 5; ++word) {
        if (!((frame.read >> word) & 1)) {
            frame.labels.words[word] = labels_under(reader_->cells().data(), reader_->size(), frame.base, word);
            frame.read |= 1u << word;
        }
        uint64_t bits = frame.labels.words[word];
        if (word == frame.next / 64) bits &= ~uint64_t{0} << (frame.next % 64);
        if (bits != 0) return word * 64 + static_cast<uint32_t>(std::countr_zero(bits));
    }
    return kLabels;
}

bool ImageCompletion::next() {
    const Unit* cells = reader_ ? reader_->cells().data() : nullptr;
    try {
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            uint32_t label = next_label(frame);
            if (label == kLabels) {
                // A node reached by a key byte below the prefix has cells
                // under it in every image; one without any means keys that
                // cannot be listed. (The prefix's own node without any simply
                // has no keys, as a lookup finds none.)
                if (!frame.found && frames_.size() > 1) return stop(kImageCellsMissing);
                frames_.pop_back();
                continue;
            }
            frame.next = label + 1;
            frame.found = true;
            key_.resize(frame.depth);
            const Unit& cell = cells[int64_t{frame.base} + label];
            if (label == 0) {
                value_ = ~cell.base;
                return true;
            }
            key_.push_back(static_cast<char>(label - 1));
            if (!enter(cell.base)) return false;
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
