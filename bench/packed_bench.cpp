// Lookup rates of the packed form (PackedReader), one key at a time and many
// walked side by side, against the image it is made from and marisa-trie's
// library, all holding the same keys and asked the same query lists:
//   exact:  every key in random order mixed with as many absent keys (each
//           a key with a byte or an integer more, so that its walk goes the
//           whole key before it fails);
//   prefix: every key in random order as a common-prefix search (the keys
//           that begin it, itself included);
//   id:     the exact queries asked for key ids (marisa: its lookup, which
//           gives the id);
//   key:    every id in random order back to its key (marisa: its reverse
//           lookup).
// The image is built in memory, listed and packed as triepack packs it; the
// packed file is saved and opened mapped, as trieq opens it. The counters
// give each structure's size in MB.
// Usage: packed_bench [--seq] KEYS_FILE PACKED_FILE [benchmark flags]
//   KEYS_FILE: one text key a line; with --seq, seqtrie entry lines, whose
//   keys are their integers, 4 bytes each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "double_array.h"
#include "image_reader.h"
#include "packed_reader.h"
#include "packed_writer.h"

#ifdef HAVE_MARISA
#include <marisa.h>
#endif

namespace {

constexpr size_t kBlock = 4096;  // keys per batch, as trieq asks them

// The three settings below are filled in by main before any benchmark runs. Loading happens on the
// first call of data(), so they must not change after that.
std::string keys_file;
std::string packed_file;
bool sequences = false;

double megabytes(double bytes) { return bytes / 1048576.0; }

// Turns an entry line into its key: the first field, the value, is read and dropped, and the
// integers after it become 4 bytes each, low byte first. "7 258 1" gives the 8 bytes 02 01 00 00
// 01 00 00 00. Reading stops at the end of the line or at the first field that is not an integer.
std::string integers_as_bytes(const std::string& line) {
    std::istringstream fields(line);
    long long value = 0, integer = 0;
    fields >> value;
    std::string key;
    while (fields >> integer) {
        // The cast wraps modulo 2^32, so a negative integer still takes 4 bytes: -1 becomes FF FF
        // FF FF.
        auto bits = static_cast<uint32_t>(integer);
        for (int b = 0; b < 4; ++b) key.push_back(static_cast<char>(bits >> (8 * b)));
    }
    return key;
}

// The views point into the strings of exact and prefix, so those two lists must have their final
// order and storage before the views are made, and must stay untouched afterwards.
struct Data {
    std::vector<std::string> keys;  // sorted, distinct
    std::vector<std::string> exact, prefix;
    std::vector<std::string_view> exact_views, prefix_views;
    std::vector<uint64_t> ids;  // every id, in random order
    combtrie::ImageReader image;
    combtrie::PackedReader packed;
    double image_mb = 0, packed_mb = 0;
};

// Copied in query order, the query bytes follow one another in memory, as
// queries read from a file do (see reader_bench.cpp).
void lay_out_in_order(std::vector<std::string>& queries) {
    // A shuffle exchanges string objects, but the heap buffers of longer strings stay where they
    // were first allocated. Building fresh copies allocates those buffers again in the shuffled
    // order; the swap hands them to the caller and the old strings die with the local vector.
    std::vector<std::string> copies(queries.begin(), queries.end());
    queries.swap(copies);
}

void load_keys(Data& d) {
    std::ifstream in(keys_file, std::ios::binary);
    std::set<std::string> distinct;
    // The set both sorts the keys and drops repeats. With sequences on, lines that differ only in
    // their value collapse into one key: "5 1 2" and "9 1 2" are the same 8 bytes.
    for (std::string line; std::getline(in, line);) distinct.insert(sequences ? integers_as_bytes(line) : line);
    d.keys.assign(distinct.begin(), distinct.end());
    // A file that cannot be opened yields no lines, so it ends here too, with the same message as
    // an empty one.
    if (d.keys.empty()) {
        std::cerr << "packed_bench: no keys in " << keys_file << "\n";
        std::exit(2);
    }
}

// Makes two exact queries for each key, one present and one absent, and one prefix query. 3 keys
// give 6 exact queries, of which 3 should be found.
void make_queries(Data& d) {
    // The set holds views into d.keys, which therefore must not change while the loop runs.
    std::set<std::string_view> present(d.keys.begin(), d.keys.end());
    // The fixed seed makes the queries repeatable from run to run for the same keys and standard
    // library.
    std::mt19937_64 rng(20240601);
    for (const std::string& key : d.keys) {
        d.exact.push_back(key);
        std::string absent = key;
        // With sequences on, four copies of one letter are added, which is one whole integer, so
        // the length stays a multiple of 4. If the longer key happens to exist, more is added to
        // it: with keys "a" and "ab", drawing 'b' for "a" gives "ab", which is present, so a
        // further letter follows. The loop must end, since no key is longer than the longest one.
        do absent.append(sequences ? 4 : 1, static_cast<char>('a' + rng() % 26));
        while (present.count(absent) != 0);
        d.exact.push_back(absent);
        d.prefix.push_back(key);
    }
    for (uint64_t id = 0; id < d.keys.size(); ++id) d.ids.push_back(id);
    std::shuffle(d.ids.begin(), d.ids.end(), rng);
    std::shuffle(d.exact.begin(), d.exact.end(), rng);
    std::shuffle(d.prefix.begin(), d.prefix.end(), rng);
    // The copying has to come after the shuffles, whose order it reproduces in memory, and before
    // the views, which would otherwise point into the strings it discards.
    lay_out_in_order(d.exact);
    lay_out_in_order(d.prefix);
    d.exact_views.assign(d.exact.begin(), d.exact.end());
    d.prefix_views.assign(d.prefix.begin(), d.prefix.end());
}

// Builds the image from the sorted keys, then the packed form from the image. The pointers and
// lengths describe the strings in d.keys without copying them, so d.keys must stay as it is during
// the build.
void build_both(Data& d) {
    std::vector<const char*> pointers;
    std::vector<uint32_t> lengths;
    for (const std::string& key : d.keys) {
        pointers.push_back(key.data());
        lengths.push_back(static_cast<uint32_t>(key.size()));
    }
    combtrie::DoubleArray trie;
    // The || stops at the first failure, so the image is assigned from the cells only once the
    // build has succeeded.
    if (trie.build(static_cast<uint32_t>(pointers.size()), pointers.data(), lengths.data(), nullptr, nullptr) !=
            combtrie::kBuildOk ||
        d.image.assign(trie.units(), trie.size()) != combtrie::kImageOk) {
        std::cerr << "packed_bench: cannot build the image\n";
        std::exit(2);
    }
    trie.clear();
    combtrie::KeyList list;
    // The list is read back from the image and not taken from d.keys, so the packed form gets the
    // very values the image holds.
    d.image.for_each_key([&](const std::string& key, int32_t value) { list.add(key, value); });
    std::vector<unsigned char> file;
    // The order matters: the bytes are packed, saved under PACKED_FILE, and then opened from that
    // same path. Whichever step fails first ends the program with status 2.
    if (combtrie::pack_keys(list, file) != combtrie::kPackOk || combtrie::save_packed(file, packed_file.c_str()) != combtrie::kPackOk ||
        d.packed.load(packed_file.c_str()) != combtrie::kPackedOk) {
        std::cerr << "packed_bench: cannot pack, save or open " << packed_file << "\n";
        std::exit(2);
    }
    d.image_mb = megabytes(static_cast<double>(d.image.size()) * sizeof(combtrie::Unit));
    d.packed_mb = megabytes(static_cast<double>(d.packed.file_size()));
}

// The static is initialised on the first call and shared from then on, so the repeated calls the
// benchmark library makes to one function do not load again. Queries need the keys, hence
// load_keys first.
Data& data() {
    static std::unique_ptr<Data> loaded = [] {
        auto d = std::make_unique<Data>();
        load_keys(*d);
        make_queries(*d);
        build_both(*d);
        return d;
    }();
    return *loaded;
}

// The rate counts queries, not hits: 10 iterations over 6 queries are 60 items. The "found"
// counter holds whatever total the caller passes, which for the key benchmarks is a number of
// bytes.
void finish(benchmark::State& state, size_t queries, double memory_mb, uint64_t found) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries));
    state.counters["MB"] = memory_mb;
    state.counters["found"] = static_cast<double>(found);
}

template <typename Reader>
uint64_t exact_one(const Reader& reader, const std::vector<std::string_view>& queries) {
    uint64_t found = 0;
    for (std::string_view key : queries) {
        combtrie::Lookup answer = reader.lookup(key);
        found += answer.found;
        // Keeps the compiler from dropping the read of the value, which nothing else here uses.
        benchmark::DoNotOptimize(answer.value);
    }
    return found;
}

template <typename Reader>
uint64_t exact_batch(const Reader& reader, const std::vector<std::string_view>& queries) {
    // Allocated once for a full block and reused by all blocks.
    std::vector<combtrie::Lookup> answers(kBlock);
    uint64_t found = 0;
    std::span<const std::string_view> all(queries);
    for (size_t start = 0; start < all.size(); start += kBlock) {
        auto block = all.subspan(start, std::min(kBlock, all.size() - start));
        reader.lookup_many(block, answers);
        // The last block may be shorter, and the answers beyond its size are left from the block
        // before, so the count stops at block.size(). 10,000 queries go as 4096, 4096 and 1808.
        for (size_t i = 0; i < block.size(); ++i) found += answers[i].found;
    }
    return found;
}

// The total adds matches.size() after each text, so it relies on the vector holding that text's
// matches alone. Reusing the vector avoids an allocation per query.
template <typename Reader>
uint64_t prefix_one(const Reader& reader, const std::vector<std::string_view>& queries) {
    std::vector<combtrie::PrefixMatch> matches;
    uint64_t found = 0;
    for (std::string_view text : queries) {
        reader.common_prefixes(text, matches);
        found += matches.size();
    }
    return found;
}

template <typename Reader>
uint64_t prefix_batch(const Reader& reader, const std::vector<std::string_view>& queries) {
    std::vector<combtrie::PrefixMatch> matches;
    std::vector<uint32_t> ends;
    uint64_t found = 0;
    std::span<const std::string_view> all(queries);
    for (size_t start = 0; start < all.size(); start += kBlock) {
        // The matches of a whole block arrive in one list, so its size adds the block's hits in
        // one step.
        reader.common_prefixes_many(all.subspan(start, std::min(kBlock, all.size() - start)), matches, ends);
        found += matches.size();
    }
    return found;
}

// Same loop as exact_one, but the value in the answer is the key's id.
uint64_t id_one(const combtrie::PackedReader& reader, const std::vector<std::string_view>& queries) {
    uint64_t found = 0;
    for (std::string_view key : queries) {
        combtrie::Lookup answer = reader.lookup_id(key);
        found += answer.found;
        benchmark::DoNotOptimize(answer.value);
    }
    return found;
}

uint64_t id_batch(const combtrie::PackedReader& reader, const std::vector<std::string_view>& queries) {
    std::vector<combtrie::Lookup> answers(kBlock);
    uint64_t found = 0;
    std::span<const std::string_view> all(queries);
    for (size_t start = 0; start < all.size(); start += kBlock) {
        auto block = all.subspan(start, std::min(kBlock, all.size() - start));
        reader.lookup_ids_many(block, answers);
        for (size_t i = 0; i < block.size(); ++i) found += answers[i].found;
    }
    return found;
}

// Returns the summed length of the keys rather than a count. The one string is refilled for each
// id, so its storage can be reused.
uint64_t key_one(const combtrie::PackedReader& reader, const std::vector<uint64_t>& ids) {
    std::string key;
    uint64_t bytes = 0;
    for (uint64_t id : ids) {
        if (reader.key(id, key)) bytes += key.size();
    }
    return bytes;
}

enum class Form { image, packed };

// Takes one pass for each reader type as template arguments and chooses between them by form. The
// caller can name the same function template twice, as in run<exact_one, exact_one>, because the
// parameter types select the right instance.
template <uint64_t (*Pass)(const combtrie::PackedReader&, const std::vector<std::string_view>&),
          uint64_t (*ImagePass)(const combtrie::ImageReader&, const std::vector<std::string_view>&)>
void run(benchmark::State& state, Form form, bool exact) {
    // Fetched before the timed loop, so that loading, if this is the first use, stays out of the
    // measurement.
    Data& d = data();
    const auto& queries = exact ? d.exact_views : d.prefix_views;
    uint64_t found = 0;
    // Each iteration overwrites found, so the counter shows the hits of one pass whatever the
    // number of iterations.
    for (auto _ : state) found = form == Form::packed ? Pass(d.packed, queries) : ImagePass(d.image, queries);
    finish(state, queries.size(), form == Form::packed ? d.packed_mb : d.image_mb, found);
}

void PackedExactOne(benchmark::State& s) { run<exact_one, exact_one>(s, Form::packed, true); }
void PackedExactBatch(benchmark::State& s) { run<exact_batch, exact_batch>(s, Form::packed, true); }
void PackedPrefixOne(benchmark::State& s) { run<prefix_one, prefix_one>(s, Form::packed, false); }
void PackedPrefixBatch(benchmark::State& s) { run<prefix_batch, prefix_batch>(s, Form::packed, false); }
void ImageExactOne(benchmark::State& s) { run<exact_one, exact_one>(s, Form::image, true); }
void ImageExactBatch(benchmark::State& s) { run<exact_batch, exact_batch>(s, Form::image, true); }
void ImagePrefixOne(benchmark::State& s) { run<prefix_one, prefix_one>(s, Form::image, false); }

void PackedIdOne(benchmark::State& state) {
    Data& d = data();
    uint64_t found = 0;
    for (auto _ : state) found = id_one(d.packed, d.exact_views);
    finish(state, d.exact_views.size(), d.packed_mb, found);
}
void PackedIdBatch(benchmark::State& state) {
    Data& d = data();
    uint64_t found = 0;
    for (auto _ : state) found = id_batch(d.packed, d.exact_views);
    finish(state, d.exact_views.size(), d.packed_mb, found);
}
void PackedKeyOne(benchmark::State& state) {
    Data& d = data();
    uint64_t bytes = 0;
    for (auto _ : state) bytes = key_one(d.packed, d.ids);
    finish(state, d.ids.size(), d.packed_mb, bytes);
}

#ifdef HAVE_MARISA
// Lookups stop at marisa's key id (it keeps no values), which spares marisa
// the read of a value.
const marisa::Trie& marisa_trie() {
    static std::unique_ptr<marisa::Trie> trie = [] {
        Data& d = data();
        // marisa numbers its keys 0 to n-1 in an order of its own, so the ids in d.ids are valid
        // here too, though one id may name different keys in the two structures. Over all ids the
        // summed key lengths still come out equal.
        marisa::Keyset keyset;
        for (const std::string& key : d.keys) keyset.push_back(key.data(), key.size());
        auto built = std::make_unique<marisa::Trie>();
        built->build(keyset);
        return built;
    }();
    return *trie;
}

uint64_t marisa_exact(const std::vector<std::string_view>& queries) {
    const marisa::Trie& trie = marisa_trie();
    marisa::Agent agent;
    uint64_t found = 0;
    for (std::string_view key : queries) {
        agent.set_query(key.data(), key.size());
        if (trie.lookup(agent)) {
            ++found;
            // The agent's key is meaningful only after a successful lookup, so it is read inside
            // the branch.
            benchmark::DoNotOptimize(agent.key().id());
        }
    }
    return found;
}

uint64_t marisa_prefix(const std::vector<std::string_view>& queries) {
    const marisa::Trie& trie = marisa_trie();
    marisa::Agent agent;
    uint64_t found = 0;
    for (std::string_view text : queries) {
        agent.set_query(text.data(), text.size());
        // Each call yields one more match and the agent remembers how far the search has got;
        // set_query starts it afresh for the next text.
        while (trie.common_prefix_search(agent)) {
            ++found;
            benchmark::DoNotOptimize(agent.key().id());
        }
    }
    return found;
}

uint64_t marisa_keys(const std::vector<uint64_t>& ids) {
    const marisa::Trie& trie = marisa_trie();
    marisa::Agent agent;
    uint64_t bytes = 0;
    for (uint64_t id : ids) {
        // The cast picks the overload of set_query that takes an id instead of a string.
        agent.set_query(static_cast<std::size_t>(id));
        trie.reverse_lookup(agent);
        bytes += agent.key().length();
    }
    return bytes;
}

void MarisaKey(benchmark::State& state) {
    Data& d = data();
    uint64_t bytes = 0;
    for (auto _ : state) bytes = marisa_keys(d.ids);
    // The size is that of the trie as marisa would write it out, to set against the packed file's
    // size.
    finish(state, d.ids.size(), megabytes(static_cast<double>(marisa_trie().io_size())), bytes);
}

void MarisaExact(benchmark::State& state) {
    Data& d = data();
    uint64_t found = 0;
    for (auto _ : state) found = marisa_exact(d.exact_views);
    finish(state, d.exact.size(), megabytes(static_cast<double>(marisa_trie().io_size())), found);
}

void MarisaPrefix(benchmark::State& state) {
    Data& d = data();
    uint64_t found = 0;
    for (auto _ : state) found = marisa_prefix(d.prefix_views);
    finish(state, d.prefix.size(), megabytes(static_cast<double>(marisa_trie().io_size())), found);
}

// The packed form one key at a time and marisa in turn within each
// iteration (alternating which goes first), so that both meet the same load
// on the machine; "ratio" is marisa's time over the packed form's.
void paired(benchmark::State& state, bool exact) {
    using Clock = std::chrono::steady_clock;
    Data& d = data();
    const auto& queries = exact ? d.exact_views : d.prefix_views;
    double packed_seconds = 0, marisa_seconds = 0;
    bool packed_first = true;
    uint64_t found = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            // True on turn 0 when the packed form goes first and on turn 1 when it goes second:
            // with packed_first false, turn 0 compares true with false and marisa runs, then turn
            // 1 compares false with false and the packed form runs.
            const bool packed_turn = (turn == 0) == packed_first;
            auto start = Clock::now();
            if (packed_turn) {
                // Hits from both sides go into one sum, handed to DoNotOptimize after the loop, so
                // neither pass can be optimised away.
                found += exact ? exact_one(d.packed, queries) : prefix_one(d.packed, queries);
            } else {
                found += exact ? marisa_exact(queries) : marisa_prefix(queries);
            }
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (packed_turn ? packed_seconds : marisa_seconds) += seconds;
        }
        packed_first = !packed_first;
    }
    benchmark::DoNotOptimize(found);
    // Above 1 the packed form is the faster: 3 s for marisa against 2 s gives 1.5.
    state.counters["ratio"] = marisa_seconds / packed_seconds;
}

// Ids both ways, in turn with marisa as above.
void paired_ids(benchmark::State& state, bool to_id) {
    using Clock = std::chrono::steady_clock;
    Data& d = data();
    double packed_seconds = 0, marisa_seconds = 0;
    bool packed_first = true;
    uint64_t found = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool packed_turn = (turn == 0) == packed_first;
            auto start = Clock::now();
            if (packed_turn) {
                // Towards ids the queries are the exact list, absent keys included; back to keys
                // they are the shuffled ids. marisa_exact serves for the first because its lookup
                // already ends at the id.
                found += to_id ? id_one(d.packed, d.exact_views) : key_one(d.packed, d.ids);
            } else {
                found += to_id ? marisa_exact(d.exact_views) : marisa_keys(d.ids);
            }
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (packed_turn ? packed_seconds : marisa_seconds) += seconds;
        }
        packed_first = !packed_first;
    }
    benchmark::DoNotOptimize(found);
    state.counters["ratio"] = marisa_seconds / packed_seconds;
}

void IdPaired(benchmark::State& state) { paired_ids(state, true); }
void KeyPaired(benchmark::State& state) { paired_ids(state, false); }
void ExactPaired(benchmark::State& state) { paired(state, true); }
void PrefixPaired(benchmark::State& state) { paired(state, false); }
#endif

}  // namespace

int main(int argc, char** argv) {
    // Must come first: it takes the library's own flags out of argv, so the checks below count
    // just this program's arguments.
    benchmark::Initialize(&argc, argv);
    // Accepted only as the first remaining argument. Stepping argv forward leaves the two file
    // names at argv[1] and argv[2], as without the flag.
    if (argc > 1 && std::string(argv[1]) == "--seq") {
        sequences = true;
        --argc;
        ++argv;
    }
    if (argc != 3) {
        std::cerr << "Usage: packed_bench [--seq] KEYS_FILE PACKED_FILE [benchmark flags]\n";
        return 2;
    }
    keys_file = argv[1];
    packed_file = argv[2];
    // Registering runs nothing yet. Real time makes the rates follow the wall clock instead of CPU
    // time.
    auto add = [](const char* name, void (*run)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("exact/packed_one", PackedExactOne);
    add("exact/packed_batch", PackedExactBatch);
    add("exact/image_one", ImageExactOne);
    add("exact/image_batch", ImageExactBatch);
    add("prefix/packed_one", PackedPrefixOne);
    add("prefix/packed_batch", PackedPrefixBatch);
    add("prefix/image_one", ImagePrefixOne);
    add("id/packed_one", PackedIdOne);
    add("id/packed_batch", PackedIdBatch);
    add("key/packed_one", PackedKeyOne);
#ifdef HAVE_MARISA
    add("exact/marisa", MarisaExact);
    add("prefix/marisa", MarisaPrefix);
    add("exact/packed_one_paired_with_marisa", ExactPaired);
    add("prefix/packed_one_paired_with_marisa", PrefixPaired);
    add("key/marisa", MarisaKey);
    add("id/packed_one_paired_with_marisa", IdPaired);
    add("key/packed_one_paired_with_marisa", KeyPaired);
#endif
    // The first benchmark that runs calls data(), so a bad keys file or a failed build ends the
    // program from in here with status 2.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
