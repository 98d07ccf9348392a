#pragma once
// The split kind of compiled model (split_format.h) read the plain way, for
// the fuzz target of its reader and for the tests that damage such files:
// each section found by adding up the sizes its header gives, every read
// bounded, and the decision values summed term by term, the table's part by
// enumerating the example's combinations of frequent features and the
// correction by scanning every support vector's record against the rare
// features' lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compiled_format.h"
#include "split_format.h"

class PlainSplitModel {
public:
    explicit PlainSplitModel(std::string_view bytes);

    // Where each section starts, in words from the start of the file.
    struct Sections {
        uint64_t labels, constants, rho, powers, map, table, records, lists, annotation, end;
    };

    const CompiledHeader& header() const { return header_; }
    const SplitHeader& split() const { return split_; }
    // The sections, when the header's sizes add up to the whole file.
    bool laid_out() const { return laid_out_; }
    const Sections& sections() const { return at_; }

    int32_t label(uint32_t c) const { return static_cast<int32_t>(half(2 * at_.labels + c)); }
    std::string_view annotation() const;
    // The decision values, and beside each the sum of the magnitudes of its
    // terms; empty, with the reason in `why`, when the example needs
    // something the file does not hold (a row, a power, a class or a list
    // outside the file or its format).
    std::vector<double> decisions(const std::vector<uint32_t>& features, std::vector<double>& magnitudes,
                                  std::string& why) const;

private:
    uint64_t word(uint64_t at) const { return at < words_.size() ? words_[at] : 0; }
    double number(uint64_t at) const;
    uint32_t half(uint64_t at_half) const { return static_cast<uint32_t>(word(at_half / 2) >> (32 * (at_half % 2))); }

    std::vector<uint64_t> words_;
    size_t size_ = 0;
    CompiledHeader header_{};
    SplitHeader split_{};
    Sections at_{};
    bool laid_out_ = false;
};

// `bytes` with its checksum recomputed, when it is long enough to have one
// and a whole number of words (otherwise as it is).
std::string with_split_checksum(std::string bytes);
