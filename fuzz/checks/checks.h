#pragma once
// Properties that must hold for any input, shared by the fuzz targets (which
// run them on generated inputs) and by the test suite (which runs them on the
// seed corpora and on every input a fuzz run ever found failing). Each check
// returns an empty string when the code under test behaved, otherwise a
// description of the first difference it saw.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "double_array.h"

// combmine's model reading, line by line and as a whole, against formatted
// stream extraction.
std::string check_combmine_model_lines(const uint8_t* data, size_t size);
// A whole mining run with sigma 0 against expand_slowly. The first byte picks
// maxpat (1 to 3) and minsup (0 or 1); the rest is the model.
std::string check_combmine_mining(const uint8_t* data, size_t size);
// strtrie's entry lines against a plain parser of the line grammar.
std::string check_strtrie_entries(const uint8_t* data, size_t size);
// seqtrie's entry lines and key order against a plain parser and a stable
// sort of the key byte strings.
std::string check_seqtrie_entries(const uint8_t* data, size_t size);
// A key set decoded from the bytes, built: the image must equal the plain
// reference build cell for cell, hold every key with its value and nothing
// else, and keep the image invariants; a failed build must leave the object
// empty with the right code.
std::string check_darray_build(const uint8_t* data, size_t size);
// Arbitrary bytes loaded as an image: lookups, prefix searches and the
// listing must agree with each other (and never read outside the cells).
std::string check_darray_reader(const uint8_t* data, size_t size);
// The first byte even: the rest opened as a packed file must be refused, or
// read inside the file and, when its check finds it sound, answer as its
// listing says. Odd: the rest is a key set (a length byte, up to 15 bytes,
// and so on) that, packed, must answer exactly as the set does.
std::string check_darray_packed(const uint8_t* data, size_t size);
// Arbitrary bytes as a compiled model of combclass (the first two bytes give
// its length, little-endian) and the rest as test lines: decision values
// must equal, up to rounding, the sums over every key looked up from the
// root and read the plain way, labels the vote over them (and nothing may be
// read outside the file).
std::string check_combclass_classifier(const uint8_t* data, size_t size);
// The same for the split kind of compiled model, its checksum recomputed
// before it is opened so that the structural checks are what is tried: the
// counts, labels and annotation must be the file's, decision values equal,
// up to rounding, the sums read the plain way (PlainSplitModel), and labels
// the vote over them.
std::string check_combclass_split(const uint8_t* data, size_t size);
// The same for the index kind, its checksum recomputed: decision values
// (examples with any values) equal, up to rounding, the kernel sums over the
// vectors gathered back from the postings; one-class's sign and the
// probabilities as the decision values give them.
std::string check_combclass_index(const uint8_t* data, size_t size);

using FuzzCheck = std::string (*)(const uint8_t* data, size_t size);

struct NamedFuzzCheck {
    const char* name;  // the fuzz target's name, also its corpus directory
    FuzzCheck check;
};

// Every check above under the name of its fuzz target.
const std::vector<NamedFuzzCheck>& fuzz_checks();

// The combination file that combmine writes with sigma 0 and minsup 0 or 1,
// computed the slow way: the model read by stream extraction, every ordered
// choice of up to maxpat items of every example summed per class with the
// expansion coefficient. nullopt when the model holds more than
// `most_combinations` item choices.
std::optional<std::string> expand_slowly(std::string_view model, uint32_t minsup, uint32_t maxpat,
                                         size_t most_combinations);

// The entries of a strtrie input (value, key), read the plain way.
std::vector<std::pair<int32_t, std::string>> strtrie_entries_slowly(std::string_view input);

// The entries of a seqtrie input (value, key byte string), read the plain way,
// in input order.
std::vector<std::pair<int32_t, std::string>> seqtrie_entries_slowly(std::string_view input);

// Checks the invariants of a built image of the given distinct keys (root,
// end-of-key cells, unique bases, checks naming a node, free cells zero, the
// four trailing free cells); empty when they all hold.
std::string check_image_invariants(const combtrie::Unit* cells, uint32_t size, const std::vector<std::string>& distinct_keys);

// What an image built from `entries` (in the order given, first value of a
// key kept) must hold: the distinct keys in byte order with their values.
std::vector<std::pair<std::string, int32_t>> expected_image_entries(
    const std::vector<std::pair<int32_t, std::string>>& entries);
