// The packed form: any bytes opened as a packed file are refused, or read
// without leaving the file and, when its check finds it sound, answer every
// lookup, prefix search, key id and key of an id as its own listing says;
// and any key set packed answers exactly as the set.

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

#include "checks.h"
#include "completion.h"
#include "packed_reader.h"
#include "packed_writer.h"

namespace {

using Keys = std::map<std::string, int32_t>;  // std::string orders bytes as unsigned

// Probes: every key, each with a byte more and less, and a few strangers.
std::vector<std::string> probes_of(const Keys& keys) {
    std::vector<std::string> probes{"", std::string(1, '\0'), "\xFF", "ab"};
    for (const auto& [key, value] : keys) {
        probes.push_back(key);
        probes.push_back(key + "a");
        probes.push_back(key + std::string(1, '\0'));
        if (!key.empty()) probes.push_back(key.substr(0, key.size() - 1));
    }
    return probes;
}

std::string show(const std::string& key) {
    std::string text;
    for (unsigned char byte : key) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        text += hex;
    }
    return "\"" + text + "\"";
}

// Ids against the keys' ranks: of every probe, and every id back to its key.
std::string compare_ids(const combtrie::PackedReader& reader, const Keys& keys, const std::vector<std::string>& probes,
                        const std::vector<std::string_view>& views) {
    std::vector<combtrie::Lookup> many(views.size());
    reader.lookup_ids_many(views, many);
    for (size_t i = 0; i < probes.size(); ++i) {
        auto expected = keys.find(probes[i]);
        combtrie::Lookup one = reader.lookup_id(probes[i]);
        bool found = expected != keys.end();
        if (one.found != found || many[i].found != found) return "id lookup of " + show(probes[i]) + " disagrees";
        auto rank = static_cast<int32_t>(std::distance(keys.begin(), expected));
        if (found && (one.value != rank || many[i].value != rank)) return "id of " + show(probes[i]) + " disagrees";
    }
    std::string key;
    uint64_t id = 0;
    for (const auto& [expected, value] : keys) {
        if (!reader.key(id, key) || key != expected) return "key of id " + std::to_string(id) + " disagrees";
        ++id;
    }
    if (reader.key(id, key)) return "a key past the last id";
    return "";
}

// The reader's answers against `keys`, one at a time and side by side.
std::string compare_answers(const combtrie::PackedReader& reader, const Keys& keys) {
    std::vector<std::string> probes = probes_of(keys);
    std::vector<std::string_view> views(probes.begin(), probes.end());
    std::vector<combtrie::Lookup> many(views.size());
    reader.lookup_many(views, many);
    std::vector<combtrie::PrefixMatch> all_matches, matches;
    std::vector<uint32_t> ends;
    if (reader.common_prefixes_many(views, all_matches, ends) != combtrie::kPackedOk) return "common_prefixes_many failed";
    // Completion: the keys from each probe's lower bound that begin with it.
    combtrie::Completions completed;
    if (reader.complete_many(views, 0, completed) != combtrie::kPackedOk) return "complete_many failed";
    for (size_t i = 0; i < probes.size(); ++i) {
        uint64_t at = i == 0 ? 0 : completed.ends[i - 1];
        for (auto key = keys.lower_bound(probes[i]); key != keys.end() && key->first.starts_with(probes[i]); ++key, ++at) {
            if (at == completed.ends[i] || completed.key(at) != key->first || completed.values[at] != key->second) {
                return "completion of " + show(probes[i]) + " disagrees at " + show(key->first);
            }
        }
        if (at != completed.ends[i]) return "completion of " + show(probes[i]) + " gives more keys";
    }
    for (size_t i = 0; i < probes.size(); ++i) {
        auto expected = keys.find(probes[i]);
        combtrie::Lookup one = reader.lookup(probes[i]);
        bool found = expected != keys.end();
        if (one.found != found || many[i].found != found) return "lookup of " + show(probes[i]) + " disagrees";
        if (found && (one.value != expected->second || many[i].value != expected->second)) {
            return "value of " + show(probes[i]) + " disagrees";
        }
        if (reader.common_prefixes(probes[i], matches) != combtrie::kPackedOk) return "common_prefixes failed";
        std::vector<combtrie::PrefixMatch> wanted;
        for (size_t length = 0; length <= probes[i].size(); ++length) {
            auto prefix = keys.find(probes[i].substr(0, length));
            if (prefix != keys.end()) wanted.push_back(combtrie::PrefixMatch{static_cast<uint32_t>(length), prefix->second});
        }
        size_t first = i == 0 ? 0 : ends[i - 1];
        if (matches.size() != wanted.size() || ends[i] - first != wanted.size()) {
            return "prefixes of " + show(probes[i]) + " disagree";
        }
        for (size_t m = 0; m < wanted.size(); ++m) {
            if (matches[m].length != wanted[m].length || matches[m].value != wanted[m].value ||
                all_matches[first + m].length != wanted[m].length || all_matches[first + m].value != wanted[m].value) {
                return "prefix " + std::to_string(m) + " of " + show(probes[i]) + " disagrees";
            }
        }
    }
    return compare_ids(reader, keys, probes, views);
}

// Opened as a packed file: refused, or read safely; consistent when sound.
std::string check_bytes(const uint8_t* data, size_t size) {
    combtrie::PackedReader reader;
    if (reader.load_bytes(data, size) != combtrie::kPackedOk) return "";
    combtrie::PackedCheck check;
    if (reader.check(check) != combtrie::kPackedOk) return "check failed";
    Keys keys;
    std::string previous;
    bool ordered = true;
    int listed = reader.for_each_key([&](const std::string& key, int32_t value) {
        if (!keys.empty() && !(previous < key)) ordered = false;
        previous = key;
        keys.emplace(key, value);
    });
    if (!check.sound()) {
        compare_answers(reader, keys);  // answers of no meaning, but read inside the file
        std::string key;
        for (uint64_t id = 0; id <= reader.key_count(); ++id) reader.key(id, key);
        return "";
    }
    if (listed != combtrie::kPackedOk) return "a sound file whose listing fails";
    if (!ordered || keys.size() != reader.key_count()) return "a sound file listed out of order or short";
    return compare_answers(reader, keys);
}

// Keys as length-prefixed byte strings, values from their position, or
// their ranks, or all one (`values` picks): packed, the file must hold
// exactly them.
std::string check_key_set(const uint8_t* data, size_t size, uint32_t values) {
    Keys keys;
    for (size_t at = 0; at < size;) {
        size_t length = std::min<size_t>(data[at] % 16, size - at - 1);
        std::string key(reinterpret_cast<const char*>(data + at + 1), length);
        keys.emplace(key, static_cast<int32_t>(at * 2654435761u % 2147483648u));
        at += 1 + length;
    }
    int32_t rank = 0;
    for (auto& [key, value] : keys) value = values == 0 ? value : values == 1 ? rank++ : 7;
    combtrie::KeyList list;
    for (const auto& [key, value] : keys) list.add(key, value);
    std::vector<unsigned char> file;
    if (combtrie::pack_keys(list, file) != combtrie::kPackOk) return "pack_keys failed";
    combtrie::PackedReader reader;
    if (reader.load_bytes(file.data(), file.size()) != combtrie::kPackedOk) return "the packed file is refused";
    combtrie::PackedCheck check;
    if (reader.check(check) != combtrie::kPackedOk || !check.sound()) return "the packed file is not sound: " + check.problem;
    std::vector<combtrie::ImageEntry> entries;
    if (reader.list_keys(entries) != combtrie::kPackedOk || entries.size() != keys.size()) return "the listing differs";
    auto expected = keys.begin();
    for (const combtrie::ImageEntry& entry : entries) {
        if (entry.key != expected->first || entry.value != expected->second) return "listed " + show(entry.key);
        ++expected;
    }
    return compare_answers(reader, keys);
}

}  // namespace

// The first byte picks: even, the rest is a packed file; odd, a key set
// (and its upper bits, its values).
std::string check_darray_packed(const uint8_t* data, size_t size) {
    if (size == 0) return "";
    if (data[0] % 2 == 0) return check_bytes(data + 1, size - 1);
    return check_key_set(data + 1, size - 1, (data[0] / 2) % 3);
}
