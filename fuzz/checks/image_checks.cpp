/*
 * Checks the building and the reading of double-array images on fuzz bytes. One entry point
 * decodes a key set, builds it, and compares result code, progress calls and cells with a
 * reference build; then it tests the structure of the image and reads each key back. The other
 * loads the bytes directly as cells and requires the reader's ways of asking (listing, lookup,
 * completion, common prefixes) to agree with one another, even on damaged images. An empty string
 * means that a check passed, and other text describes the first disagreement. The progress
 * callback writes to a file-level log, which has to be cleared before each build.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "build_input.h"
#include "checks.h"
#include "completion.h"
#include "image_reader.h"
#include "reference_build.h"

namespace {

std::string show(std::string_view bytes) {
    std::string text = "\"";
    for (char c : bytes.substr(0, 48)) {
        char escaped[8];
        // Without the cast a byte of 0x80 or more could be sign-extended and print as eight
        // digits, more than the buffer holds.
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
        text += escaped;
    }
    return text + (bytes.size() > 48 ? "\"..." : "\"");
}

std::string cell_text(uint32_t index, const combtrie::Unit& cell) {
    return "cell " + std::to_string(index) + " {" + std::to_string(cell.base) + ", " + std::to_string(cell.check) + "}";
}

// The callback takes only two numbers and no context, so its calls are collected here.
std::vector<std::pair<uint32_t, uint32_t>> progress_log;

int log_progress(uint32_t current, uint32_t total) {
    progress_log.emplace_back(current, total);
    return 1;
}

// A key set from fuzz bytes. Byte 0 holds flags: bit 0 explicit key lengths
// (keys may hold zero bytes), bit 1 keep the decoded order instead of
// sorting, bit 2 null values, bit 3 one key gets a negative value (byte 1
// picks which). Then each key: a byte whose low five bits give the count of
// new bytes and whose top bit says that a byte follows telling how many
// bytes of the previous key it starts with, then the new bytes.
struct DecodedKeys {
    bool explicit_lengths = false;
    bool null_values = false;
    std::vector<std::string> keys;
    // One value per key, by position. They are filled in even for null values, and the callers
    // then leave them out.
    std::vector<int32_t> values;
};

// Keys stay short enough for the recursive reference build.
constexpr size_t kLongestKey = 512;

// Any bytes decode to some key set. With flags 0, the bytes 02 61 62 81 01 63 after the flags give
// "ab", then one shared byte and one new one, "ac".
DecodedKeys decode_keys(const uint8_t* data, size_t size) {
    DecodedKeys decoded;
    if (size == 0) return decoded;
    const uint8_t flags = data[0];
    decoded.explicit_lengths = flags & 1;
    decoded.null_values = flags & 4;
    const bool keep_order = flags & 2;
    const bool one_negative = flags & 8;
    size_t pos = 1;
    // The picking byte is consumed only when bit 3 is set and a byte is left; otherwise the pick
    // is 0.
    const size_t negative_pick = one_negative && pos < size ? data[pos++] : 0;
    std::string previous;
    while (pos < size) {
        uint8_t head = data[pos++];
        size_t shared = 0;
        // The remainder lies between 0 and the whole length of the previous key, so a key can
        // repeat or extend the one before it.
        if ((head & 0x80) && pos < size) shared = data[pos++] % (previous.size() + 1);
        size_t fresh = std::min<size_t>(head & 0x1F, size - pos);
        std::string key = previous.substr(0, shared) + std::string(reinterpret_cast<const char*>(data) + pos, fresh);
        pos += fresh;
        // Without lengths the build gets bare pointers, so a key must end at its first zero byte.
        // If there is none, find gives npos and the key stays whole.
        if (!decoded.explicit_lengths) key = key.substr(0, key.find('\0'));
        if (key.size() > kLongestKey) key.resize(kLongestKey);
        decoded.keys.push_back(key);
        // Sharing counts from the key as stored, after both cuts.
        previous = key;
    }
    if (!keep_order) std::sort(decoded.keys.begin(), decoded.keys.end());
    for (size_t i = 0; i < decoded.keys.size(); ++i) {
        // Spreads the values over the non-negative range: position 0 gets 0, position 1 gets
        // 506952113. The mask clears the sign bit, so that only the pick below makes a negative
        // value.
        decoded.values.push_back(static_cast<int32_t>((i * 2654435761u) & 0x7FFFFFFF));
    }
    if (one_negative && !decoded.keys.empty()) {
        // The pick applies after the sorting, so it names a position in the final order.
        size_t k = negative_pick % decoded.keys.size();
        decoded.values[k] = -1 - static_cast<int32_t>(k);
    }
    return decoded;
}

// The result the build must give: -3 for keys out of order (or -2 when a
// negative value is met first), -2 for a negative value on the first
// occurrence of a key, 0 otherwise.
std::set<int32_t> allowed_results(const DecodedKeys& decoded) {
    const std::vector<std::string>& keys = decoded.keys;
    bool in_order = std::is_sorted(keys.begin(), keys.end());
    bool any_negative = false, negative_first = false;
    for (size_t i = 0; i < keys.size() && !decoded.null_values; ++i) {
        if (decoded.values[i] >= 0) continue;
        any_negative = true;
        // A negative value on a repeat of the key just before is allowed, because the first
        // occurrence supplies the value. Comparing neighbours is enough, as this flag is used only
        // for keys in order.
        if (i == 0 || keys[i - 1] != keys[i]) negative_first = true;
    }
    if (!in_order) return any_negative ? std::set<int32_t>{-2, -3} : std::set<int32_t>{-3};
    return negative_first ? std::set<int32_t>{-2} : std::set<int32_t>{0};
}

// Expects an image built from exactly the keys of the map, and tests both directions: each key is
// found with its value, and the listing holds nothing beyond them.
std::string check_read_back(const combtrie::Unit* cells, uint32_t size, const std::map<std::string, int32_t>& expected) {
    combtrie::ImageReader reader;
    if (reader.assign(cells, size) != combtrie::kImageOk) return "reader cannot take the image";
    for (const auto& [key, value] : expected) {
        int32_t found = 0;
        if (!reader.find(key, found)) return "key " + show(key) + " not found";
        if (found != value) return "key " + show(key) + " found with " + std::to_string(found);
        std::vector<combtrie::PrefixMatch> matches;
        reader.common_prefixes(key, matches);
        std::vector<combtrie::PrefixMatch> wanted;
        // Runs from 0 to the full length, so that the empty key and the key itself count as
        // prefixes. With "", "a" and "ab" stored, "ab" must match at lengths 0, 1 and 2.
        for (size_t length = 0; length <= key.size(); ++length) {
            auto prefix = expected.find(key.substr(0, length));
            if (prefix != expected.end()) wanted.push_back({static_cast<uint32_t>(length), prefix->second});
        }
        bool same = matches.size() == wanted.size();
        for (size_t i = 0; same && i < matches.size(); ++i) {
            same = matches[i].length == wanted[i].length && matches[i].value == wanted[i].value;
        }
        if (!same) return "common prefixes of " + show(key) + " differ";
    }
    std::vector<combtrie::ImageEntry> listed;
    if (reader.list_keys(listed) != combtrie::kImageOk) return "listing the image failed";
    // The sizes must agree before the loop below indexes the listing by the map's position.
    if (listed.size() != expected.size()) {
        return "image lists " + std::to_string(listed.size()) + " keys, built " + std::to_string(expected.size());
    }
    size_t i = 0;
    // The map goes in ascending byte order, so this also requires the listing to be sorted.
    for (const auto& [key, value] : expected) {
        if (listed[i].key != key || listed[i].value != value) return "listing holds " + show(listed[i].key);
        ++i;
    }
    return "";
}

}  // namespace

// Tests the structure without looking up a key: local rules for each cell first, then the
// references between cells, then the counts the key set demands. The keys must be distinct,
// because their number is compared with the number of end-of-key cells.
std::string check_image_invariants(const combtrie::Unit* cells, uint32_t size, const std::vector<std::string>& distinct_keys) {
    constexpr uint32_t kTrailingFree = 4;
    if (size < 2 + kTrailingFree) return "an image of " + std::to_string(size) + " cells";
    if (cells[0].base != 1 || cells[0].check != 0) return "root " + cell_text(0, cells[0]);
    // is_base[b]: some node has base b. A node's children lie at its base
    // plus 0 to 256, so a node of the image has its base inside it.
    std::vector<bool> is_base(size, false);
    // The root's base. The loop below starts at cell 1, so it does not record this one; the root
    // also has check 0, which elsewhere marks a free cell.
    is_base[1] = true;
    uint32_t highest_in_use = 0;
    size_t end_cells = 0, byte_nodes = 0;
    for (uint32_t i = 1; i < size; ++i) {
        const combtrie::Unit& cell = cells[i];
        if (cell.check == 0) {
            if (cell.base != 0) return "free " + cell_text(i, cell) + " is not zero";
            continue;
        }
        highest_in_use = i;
        // The distance from the parent's base: 0 for the end of a key, byte + 1 for a byte. With
        // base 1, the byte 'a' (97) lies in cell 99. Widening keeps the subtraction from
        // overflowing on extreme checks.
        int64_t label = int64_t{i} - cell.check;
        if (label < 0 || label > 256) return cell_text(i, cell) + " lies out of reach of its check";
        if (label == 0) {
            // Values are stored complemented, 0 as -1 and 5 as -6, so a valid one is negative
            // here.
            if (cell.base >= 0) return "end-of-key " + cell_text(i, cell) + " holds no complemented value";
            ++end_cells;
        } else {
            if (cell.base < 1 || static_cast<uint32_t>(cell.base) >= size) {
                return "node " + cell_text(i, cell) + " has no base inside the image";
            }
            // Two nodes with one base would have the same children, and the check could no longer
            // tell whose they are.
            if (is_base[static_cast<uint32_t>(cell.base)]) return cell_text(i, cell) + " shares its base";
            is_base[static_cast<uint32_t>(cell.base)] = true;
            ++byte_nodes;
        }
    }
    // Needs a second pass, since a child can lie at a lower index than its parent, whose base is
    // known only once all cells have been seen.
    for (uint32_t i = 1; i < size; ++i) {
        int32_t check = cells[i].check;
        if (check != 0 && (check < 0 || static_cast<uint32_t>(check) >= size || !is_base[static_cast<uint32_t>(check)])) {
            return cell_text(i, cells[i]) + ": its check names no node";
        }
    }
    // The image ends four free cells after the last one in use: highest cell 99 means size 104.
    if (size_t{highest_in_use} + 1 + kTrailingFree != size) {
        return "size " + std::to_string(size) + " with the highest cell in use " + std::to_string(highest_in_use);
    }
    // In ascending order each key adds the prefixes beyond those it shares
    // with the key before it.
    std::vector<std::string> keys = distinct_keys;
    std::sort(keys.begin(), keys.end());
    // Counts the distinct non-empty prefixes, each of which needs one node. "ab", "ac" and "b" add
    // 2, 1 and 1, for the four nodes a, ab, ac and b.
    size_t prefixes = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
        size_t shared = 0;
        if (k > 0) {
            while (shared < keys[k - 1].size() && shared < keys[k].size() && keys[k - 1][shared] == keys[k][shared]) {
                ++shared;
            }
        }
        prefixes += keys[k].size() - shared;
    }
    if (end_cells != keys.size()) {
        return std::to_string(end_cells) + " end-of-key cells for " + std::to_string(keys.size()) + " keys";
    }
    if (byte_nodes != prefixes) {
        return std::to_string(byte_nodes) + " nodes for " + std::to_string(prefixes) + " key prefixes";
    }
    return "";
}

// Gives the distinct keys in ascending order. For a repeated key emplace keeps the value that came
// first.
std::vector<std::pair<std::string, int32_t>> expected_image_entries(
    const std::vector<std::pair<int32_t, std::string>>& entries) {
    std::map<std::string, int32_t> first_value;
    for (const auto& [value, key] : entries) first_value.emplace(key, value);
    return {first_value.begin(), first_value.end()};
}

std::string check_darray_build(const uint8_t* data, size_t size) {
    if (size > 8192) return "";
    const DecodedKeys decoded = decode_keys(data, size);
    const std::vector<std::string>& keys = decoded.keys;
    const BuildInput input(keys);
    const std::vector<const char*>& pointers = input.pointers;
    const std::vector<uint32_t>& lengths = input.lengths;

    combtrie::DoubleArray trie;
    // The log outlives a call, so entries of an earlier build would otherwise show up in the
    // comparison.
    progress_log.clear();
    int32_t result = trie.build(static_cast<uint32_t>(keys.size()), pointers.data(),
                                decoded.explicit_lengths ? lengths.data() : nullptr,
                                decoded.null_values ? nullptr : decoded.values.data(), log_progress);
    // The reference takes an empty vector where the build takes a null pointer for the values.
    const ReferenceImage reference = reference_build(
        keys, decoded.explicit_lengths, decoded.null_values ? std::vector<int32_t>{} : decoded.values);

    if (keys.empty()) {
        if (result != 0 || trie.size() != 0 || !progress_log.empty()) return "a build without keys did something";
        return "";
    }
    // These results come from the decoded keys alone, so a mistake made alike by the build and the
    // reference still shows.
    const std::set<int32_t> allowed = allowed_results(decoded);
    if (allowed.count(result) == 0) return "build gave " + std::to_string(result);
    if (result != reference.result) {
        return "build gave " + std::to_string(result) + ", the reference " + std::to_string(reference.result);
    }
    if (progress_log != reference.progress) return "progress calls differ from the reference";
    if (result != 0) {
        // After a failure the object must be as empty as before: no size, no capacity, no cells.
        if (trie.size() != 0 || trie.capacity() != 0 || trie.units() != nullptr) return "a failed build left cells";
        return "";
    }

    if (trie.size() != reference.size) {
        return "size " + std::to_string(trie.size()) + ", the reference " + std::to_string(reference.size);
    }
    if (trie.capacity() < trie.size()) return "capacity below size";
    for (uint32_t i = 0; i < trie.size(); ++i) {
        const combtrie::Unit& got = trie.units()[i];
        const combtrie::Unit& wanted = reference.cells[i];
        if (got.base != wanted.base || got.check != wanted.check) {
            return cell_text(i, got) + ", the reference " + cell_text(i, wanted);
        }
    }

    std::map<std::string, int32_t> expected;
    for (size_t i = 0; i < keys.size(); ++i) {
        // With null values a key's value is the position of its first occurrence: a, a, b gives a
        // = 0 and b = 2.
        expected.emplace(keys[i], decoded.null_values ? static_cast<int32_t>(i) : decoded.values[i]);
    }
    std::vector<std::pair<uint32_t, uint32_t>> wanted_calls;
    // The count goes up to the distinct keys while the total counts all of them: a, a, b gives (1,
    // 3), (2, 3).
    for (uint32_t i = 1; i <= expected.size(); ++i) wanted_calls.emplace_back(i, static_cast<uint32_t>(keys.size()));
    if (progress_log != wanted_calls) return "progress calls are not one per distinct key";

    std::vector<std::string> distinct;
    for (const auto& entry : expected) distinct.push_back(entry.first);
    std::string broken = check_image_invariants(trie.units(), trie.size(), distinct);
    if (!broken.empty()) return broken;
    return check_read_back(trie.units(), trie.size(), expected);
}

// Takes the bytes as cells, whatever they hold. Damage is an expected outcome, so the checks ask
// for agreement between the methods and for known result codes, not for success.
std::string check_darray_reader(const uint8_t* data, size_t size) {
    combtrie::ImageReader reader;
    int loaded = reader.load_bytes(data, size, combtrie::ImageShape::any);
    if (size % sizeof(combtrie::Unit) != 0) {
        if (loaded != combtrie::kImageBadLength || reader.size() != 0) return "a length not a multiple of 8 was taken";
        return "";
    }
    if (loaded != combtrie::kImageOk || reader.size() != size / sizeof(combtrie::Unit)) return "whole cells were not taken";
    // Loads the same bytes again under the default shape, which must accept them exactly when
    // whole_image_problem finds nothing wrong with the cells loaded above.
    combtrie::ImageReader whole;
    int shape = whole.load_bytes(data, size);
    if (shape != combtrie::whole_image_problem(reader.cells())) return "a whole image's loading disagrees with its shape";
    if (shape != combtrie::kImageOk && whole.size() != 0) return "cells that cannot be a whole image were taken";
    for (uint32_t i = 0; i < reader.size(); ++i) {
        auto word = [&](size_t at) {
            uint32_t bits = 0;
            // Starts from the highest byte, so the result does not depend on the machine's byte
            // order: 01 02 00 00 gives 513.
            for (int b = 3; b >= 0; --b) bits = bits << 8 | data[at + static_cast<size_t>(b)];
            return static_cast<int32_t>(bits);
        };
        if (reader.cells()[i].base != word(8 * i) || reader.cells()[i].check != word(8 * i + 4)) {
            return cell_text(i, reader.cells()[i]) + " is not the little-endian bytes";
        }
    }

    std::vector<combtrie::ImageEntry> listed;
    int listing = reader.list_keys(listed);
    if (listing != combtrie::kImageOk && listing != combtrie::kImageCorrupt && listing != combtrie::kImageCellsMissing) {
        return "listing gave " + std::to_string(listing);
    }
    std::vector<std::string> queries;
    // Runs after a listing that failed as well, so the entries it left must also be sorted and
    // findable. The strict comparison rules out duplicates too.
    for (size_t i = 0; i < listed.size(); ++i) {
        if (i > 0 && !(listed[i - 1].key < listed[i].key)) return "listing out of order at " + show(listed[i].key);
        int32_t value = 0;
        if (!reader.find(listed[i].key, value) || value != listed[i].value) {
            return "listed key " + show(listed[i].key) + " is not found with its value";
        }
        // One byte more than a listed key makes a query that has a stored key as a proper prefix.
        if (queries.size() < 256) queries.push_back(listed[i].key + static_cast<char>(i));
    }
    // Fills up with slices of the input, starting 5 bytes apart and 1 to 13 bytes long before the
    // cut at the end: start 0 takes 1 byte, start 5 takes 6, start 15 takes 3.
    for (size_t start = 0; start < size && queries.size() < 512; start += 5) {
        queries.emplace_back(reinterpret_cast<const char*>(data) + start, std::min<size_t>(size - start, 1 + start % 13));
    }
    // The views point into the strings of queries, which must not change from here on.
    std::vector<std::string_view> views(queries.begin(), queries.end());
    std::vector<combtrie::Lookup> lookups(views.size());
    reader.lookup_many(views, lookups);
    // Completion walks what the listing walks, from the query's node on: the
    // same keys when the listing went through, a code of damage otherwise.
    combtrie::Completions completed;
    int completing = reader.complete_many(views, 0, completed);
    if (listing == combtrie::kImageOk && completing != combtrie::kImageOk) return "completion fails where the listing does not";
    if (completing != combtrie::kImageOk && completing != combtrie::kImageCorrupt && completing != combtrie::kImageCellsMissing) {
        return "completion gave " + std::to_string(completing);
    }
    for (size_t q = 0; listing == combtrie::kImageOk && q < queries.size(); ++q) {
        // In a sorted listing the keys that start with the query stand together, beginning at the
        // first key not below it.
        auto first = std::lower_bound(listed.begin(), listed.end(), queries[q],
                                      [](const combtrie::ImageEntry& entry, const std::string& key) { return entry.key < key; });
        // Results of all queries lie in one sequence: ends[q] is where those of query q stop, and
        // they start where the previous query's stop.
        uint64_t at = q == 0 ? 0 : completed.ends[q - 1];
        for (; first != listed.end() && first->key.starts_with(queries[q]); ++first, ++at) {
            // Testing for the end first keeps the loop from reading into the results of the next
            // query.
            if (at == completed.ends[q] || completed.key(at) != first->key || completed.values[at] != first->value) {
                return "completion of " + show(queries[q]) + " disagrees with the listing";
            }
        }
        if (at != completed.ends[q]) return "completion of " + show(queries[q]) + " gives keys the listing has not";
    }
    std::vector<combtrie::PrefixMatch> all_matches;
    std::vector<uint32_t> ends;
    if (reader.common_prefixes_many(views, all_matches, ends) != combtrie::kImageOk) return "common_prefixes_many failed";
    for (size_t q = 0; q < queries.size(); ++q) {
        const std::string& query = queries[q];
        std::vector<combtrie::PrefixMatch> matches;
        if (reader.common_prefixes(query, matches) != combtrie::kImageOk) return "common_prefixes failed";
        combtrie::Lookup one = reader.lookup(query);
        // Values are compared only for a key that was found.
        if (lookups[q].found != one.found || (one.found && lookups[q].value != one.value)) {
            return "lookup_many and lookup disagree on " + show(query);
        }
        size_t first = q == 0 ? 0 : ends[q - 1];
        // With equal counts, the loop below stays within this query's part of the joint matches.
        if (ends[q] - first != matches.size()) return "common_prefixes_many and common_prefixes disagree on " + show(query);
        for (size_t m = 0; m < matches.size(); ++m) {
            if (all_matches[first + m].length != matches[m].length || all_matches[first + m].value != matches[m].value) {
                return "common_prefixes_many and common_prefixes disagree on " + show(query);
            }
        }
        for (size_t m = 0; m < matches.size(); ++m) {
            if (matches[m].length > query.size() || (m > 0 && matches[m].length <= matches[m - 1].length)) {
                return "prefix lengths out of order for " + show(query);
            }
            int32_t value = 0;
            if (!reader.find(query.substr(0, matches[m].length), value) || value != matches[m].value) {
                return "prefix match of " + show(query) + " is not found by find";
            }
        }
        int32_t value = 0;
        // Lengths were just shown to ascend within the query, so the query itself is stored
        // exactly when the last match has its full length. This name hides the reader declared
        // above.
        bool whole = !matches.empty() && matches.back().length == query.size();
        if (reader.find(query, value) != whole) return "find and common_prefixes disagree on " + show(query);
    }
    return "";
}
