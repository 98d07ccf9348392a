/*
 * Builds a double-array trie by plain recursion and records its cells, progress calls and growths
 * for comparison. run places the root's children first; place finds a base for one list of
 * siblings, claims their cells, then has collect group each sibling's children and recurses.
 * Failures travel as thrown ints that run turns into the result code. The first base found is
 * always 1, as nothing is occupied yet and the scan starts at l0 + 1, so run can write it to cell
 * 0 beforehand.
 */
#include "reference_build.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

struct Group {
    // Keys first to end - 1 share this label and the bytes before it; depth is the index of the
    // next byte. Label 0 marks the end of a key and a byte's label is its value plus 1, so 'a' is
    // 98.
    uint32_t label, depth, first, end;
};

class Reference {
public:
    Reference(const std::vector<std::string>& keys, bool explicit_lengths, const std::vector<int32_t>& values)
        : keys_(keys), explicit_lengths_(explicit_lengths), values_(values) {}

    ReferenceImage run() {
        ReferenceImage image;
        if (keys_.empty()) return image;
        try {
            grow_to(10240);
            cells_[0].base = 1;
            std::vector<Group> root = collect({0, 0, 0, static_cast<uint32_t>(keys_.size())});
            place(root);
            size_ += 4;
            if (cells_.size() < size_) grow_to(size_);
            image.cells = cells_;
            image.size = size_;
        } catch (int code) {
            // Cells and size keep their empty defaults on failure, while the progress and growths
            // so far are still copied below.
            image.result = code;
        } catch (const std::bad_alloc&) {
            image.result = -1;
        }
        image.progress = progress_;
        image.capacity_at_progress = capacity_at_progress_;
        image.growths = growths_;
        return image;
    }

private:
    uint32_t length(uint32_t i) const {
        return explicit_lengths_ ? static_cast<uint32_t>(keys_[i].size())
                                 : static_cast<uint32_t>(std::strlen(keys_[i].c_str()));
    }

    std::vector<Group> collect(const Group& parent) const {
        std::vector<Group> list;
        uint32_t prev = 0;
        for (uint32_t i = parent.first; i < parent.end; ++i) {
            uint32_t n = length(i);
            // True for every key of a label 0 group, whose depth is one past the key's end. The
            // list then stays empty, which tells place that it has a leaf.
            if (n < parent.depth) continue;
            uint32_t label = n == parent.depth ? 0 : static_cast<unsigned char>(keys_[i][parent.depth]) + 1u;
            if (label < prev) throw -3;
            if (label != prev || list.empty()) {
                if (!list.empty()) list.back().end = i;
                list.push_back({label, parent.depth + 1, i, 0});
            }
            prev = label;
        }
        if (!list.empty()) list.back().end = parent.end;
        return list;
    }

    void grow_to(uint64_t n) {
        if (n > UINT32_MAX) throw -1;
        cells_.resize(n, combtrie::Unit{0, 0});
        used_.resize(n, 0);
        growths_.push_back(static_cast<uint32_t>(n));
    }

    bool occupied(uint64_t pos) const { return pos < cells_.size() && cells_[pos].check != 0; }

    uint32_t place(const std::vector<Group>& list) {
        uint32_t l0 = list.front().label;
        uint32_t lk = list.back().label;
        // Starting at l0 + 1 or later keeps b at 1 or more, so cell 0 is never claimed and a zero
        // check can mean a free cell.
        uint64_t pos = std::max<uint64_t>(l0 + 1, scan_start_);
        uint64_t occupied_count = 0;
        bool seen_free = false;
        uint64_t b = 0;
        for (;; ++pos) {
            if (occupied(pos)) {
                ++occupied_count;
                continue;
            }
            if (!seen_free) {
                seen_free = true;
                scan_start_ = static_cast<uint32_t>(pos);
            }
            b = pos - l0;
            if (cells_.size() <= b + lk) {
                // With 1000 keys and 100 leaves so far the factor is 10. Even the least factor,
                // 1.05, adds over 500 cells, while b + lk passes the old end by at most 256, so
                // one growth is enough.
                double factor = leaves_ == 0 ? 1.05 : std::max(1.05, double(keys_.size()) / double(leaves_));
                grow_to(static_cast<uint64_t>(double(cells_.size()) * factor));
            }
            // Two lists may not share a base: a check holds just the base and could not tell their
            // children apart.
            if (used_[b] != 0) continue;
            bool all_free = true;
            for (size_t i = 1; i < list.size(); ++i) {
                if (cells_[b + list[i].label].check != 0) all_free = false;
            }
            if (all_free) break;
        }
        // With the first free position at 100, pos at 199 and 95 occupied positions met, the ratio
        // is 0.95, so later scans start at 199 and give up the gaps before it.
        if (double(occupied_count) / double(pos - scan_start_ + 1) >= 0.95) scan_start_ = static_cast<uint32_t>(pos);

        used_[b] = 1;
        size_ = static_cast<uint32_t>(std::max<uint64_t>(size_, b + lk + 1));
        // All siblings are claimed before any recursion, otherwise a child list could settle on a
        // cell that a later sibling needs.
        for (const Group& g : list) cells_[b + g.label].check = static_cast<int32_t>(b);

        for (const Group& g : list) {
            std::vector<Group> children = collect(g);
            if (children.empty()) {
                // Equal keys end in one group, so the first one's index or value is kept. ~v is
                // negative for every v from 0 up: 7 becomes -8.
                int32_t v = values_.empty() ? static_cast<int32_t>(g.first) : values_[g.first];
                cells_[b + g.label].base = ~v;
                if (!values_.empty() && v < 0) throw -2;
                ++leaves_;
                progress_.emplace_back(leaves_, static_cast<uint32_t>(keys_.size()));
                capacity_at_progress_.push_back(static_cast<uint32_t>(cells_.size()));
            } else {
                uint32_t child_base = place(children);
                cells_[b + g.label].base = static_cast<int32_t>(child_base);
            }
        }
        return static_cast<uint32_t>(b);
    }

    const std::vector<std::string>& keys_;
    bool explicit_lengths_;
    const std::vector<int32_t>& values_;
    std::vector<combtrie::Unit> cells_;
    std::vector<int32_t> used_;
    uint32_t size_ = 0;
    uint32_t scan_start_ = 0;
    uint32_t leaves_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> progress_;
    std::vector<uint32_t> capacity_at_progress_;
    std::vector<uint32_t> growths_;
};

}  // namespace

ReferenceImage reference_build(const std::vector<std::string>& keys, bool explicit_lengths,
                               const std::vector<int32_t>& values) {
    return Reference(keys, explicit_lengths, values).run();
}
