// Lookup rates of ImageReader, one key at a time and many walked side by
// side, against marisa-trie's library and std::unordered_map, all built from
// the same keys and asked the same query lists:
//   exact:  every key in random order mixed with as many absent keys;
//   prefix: every key that is a phrase (holds a blank), in random order, as
//           a common-prefix search (its leading words that are keys, and itself).
// Each iteration asks the whole list once; the counters give the structure's
// memory in MB. The image is built, saved and opened as trieq opens it.
// Usage: reader_bench KEYS_FILE IMAGE_FILE [benchmark flags]
//   KEYS_FILE: one key a line, sorted by unsigned bytes, no repeats.
//   IMAGE_FILE: where the image is written (value of a key: its line number).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "double_array.h"
#include "image_reader.h"

#ifdef HAVE_MARISA
#include <marisa.h>
#endif

namespace {

constexpr size_t kBlock = 4096;  // keys per batch, as trieq asks them

std::string keys_file;
std::string image_file;

double megabytes(double bytes) { return bytes / 1048576.0; }

size_t heap_in_use() { return mallinfo2().uordblks; }

struct Data {
    std::vector<std::string> keys;
    std::vector<std::string> exact;   // present and absent keys, shuffled
    std::vector<std::string> phrases; // keys with a blank, shuffled
    std::vector<std::string_view> exact_views;
    std::vector<std::string_view> phrase_views;
    combtrie::ImageReader image;
    double image_mb = 0;
};

// Shuffling moves the strings but leaves their bytes where they were
// allocated, so a pass over the list would fetch each query's bytes from a
// random place, one more cache miss a query that none of the structures
// causes. Copied in query order, the bytes follow one another in memory, as
// queries read from a file or a stream do.
void lay_out_in_order(std::vector<std::string>& queries) {
    std::vector<std::string> copies(queries.begin(), queries.end());
    queries.swap(copies);
}

Data& data() {
    static std::unique_ptr<Data> loaded = [] {
        auto d = std::make_unique<Data>();
        std::ifstream in(keys_file, std::ios::binary);
        for (std::string line; std::getline(in, line);) d->keys.push_back(line);
        if (d->keys.empty()) {
            std::cerr << "reader_bench: no keys in " << keys_file << "\n";
            std::exit(2);
        }
        std::unordered_set<std::string_view> present(d->keys.begin(), d->keys.end());
        std::mt19937_64 rng(20240601);
        for (const std::string& key : d->keys) {
            d->exact.push_back(key);
            // Absent keys that share the walk of a present one until the end.
            std::string absent = key;
            do absent.push_back(static_cast<char>('a' + rng() % 26));
            while (present.count(absent) != 0);
            d->exact.push_back(absent);
            if (key.find(' ') != std::string::npos) d->phrases.push_back(key);
        }
        std::shuffle(d->exact.begin(), d->exact.end(), rng);
        std::shuffle(d->phrases.begin(), d->phrases.end(), rng);
        lay_out_in_order(d->exact);
        lay_out_in_order(d->phrases);
        d->exact_views.assign(d->exact.begin(), d->exact.end());
        d->phrase_views.assign(d->phrases.begin(), d->phrases.end());

        std::vector<const char*> pointers;
        std::vector<uint32_t> lengths;
        for (const std::string& key : d->keys) {
            pointers.push_back(key.data());
            lengths.push_back(static_cast<uint32_t>(key.size()));
        }
        combtrie::DoubleArray trie;
        if (trie.build(static_cast<uint32_t>(pointers.size()), pointers.data(), lengths.data(), nullptr, nullptr) !=
                combtrie::kBuildOk ||
            trie.save_and_clear(image_file.c_str(), "wb") != 0) {
            std::cerr << "reader_bench: cannot build and save the image " << image_file << "\n";
            std::exit(2);
        }
        if (d->image.load(image_file.c_str()) != combtrie::kImageOk) {
            std::cerr << "reader_bench: cannot open the image " << image_file << "\n";
            std::exit(2);
        }
        d->image_mb = megabytes(static_cast<double>(d->image.size()) * sizeof(combtrie::Unit));
        return d;
    }();
    return *loaded;
}

void finish(benchmark::State& state, size_t queries, double memory_mb, uint64_t checksum) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries));
    state.counters["MB"] = memory_mb;
    state.counters["found"] = static_cast<double>(checksum);
}

void ImageExactOne(benchmark::State& state) {
    Data& d = data();
    uint64_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (std::string_view key : d.exact_views) {
            combtrie::Lookup answer = d.image.lookup(key);
            found += answer.found;
            benchmark::DoNotOptimize(answer.value);
        }
    }
    finish(state, d.exact.size(), d.image_mb, found);
}

void ImageExactBatch(benchmark::State& state) {
    Data& d = data();
    std::vector<combtrie::Lookup> answers(kBlock);
    uint64_t found = 0;
    for (auto _ : state) {
        found = 0;
        std::span<const std::string_view> all(d.exact_views);
        for (size_t start = 0; start < all.size(); start += kBlock) {
            auto block = all.subspan(start, std::min(kBlock, all.size() - start));
            d.image.lookup_many(block, answers);
            for (size_t i = 0; i < block.size(); ++i) found += answers[i].found;
        }
        benchmark::DoNotOptimize(answers.data());
    }
    finish(state, d.exact.size(), d.image_mb, found);
}

void ImagePrefixOne(benchmark::State& state) {
    Data& d = data();
    std::vector<combtrie::PrefixMatch> matches;
    uint64_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (std::string_view text : d.phrase_views) {
            d.image.common_prefixes(text, matches);
            found += matches.size();
        }
    }
    finish(state, d.phrases.size(), d.image_mb, found);
}

void ImagePrefixBatch(benchmark::State& state) {
    Data& d = data();
    std::vector<combtrie::PrefixMatch> matches;
    std::vector<uint32_t> ends;
    uint64_t found = 0;
    for (auto _ : state) {
        found = 0;
        std::span<const std::string_view> all(d.phrase_views);
        for (size_t start = 0; start < all.size(); start += kBlock) {
            d.image.common_prefixes_many(all.subspan(start, std::min(kBlock, all.size() - start)), matches, ends);
            found += matches.size();
        }
    }
    finish(state, d.phrases.size(), d.image_mb, found);
}

struct HashMap {
    std::unordered_map<std::string, int32_t> map;
    double memory_mb = 0;
};

HashMap& hash_map() {
    static std::unique_ptr<HashMap> built = [] {
        Data& d = data();
        auto h = std::make_unique<HashMap>();
        size_t before = heap_in_use();
        h->map.reserve(d.keys.size());
        for (size_t i = 0; i < d.keys.size(); ++i) h->map.emplace(d.keys[i], static_cast<int32_t>(i));
        h->memory_mb = megabytes(static_cast<double>(heap_in_use() - before));
        return h;
    }();
    return *built;
}

// The queries are std::strings already, so the map is spared building keys.
void HashMapExact(benchmark::State& state) {
    Data& d = data();
    const HashMap& h = hash_map();
    uint64_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const std::string& key : d.exact) {
            auto at = h.map.find(key);
            if (at != h.map.end()) {
                ++found;
                benchmark::DoNotOptimize(at->second);
            }
        }
    }
    finish(state, d.exact.size(), h.memory_mb, found);
}

#ifdef HAVE_MARISA
// marisa gives each key an id of its own; the lookups here stop at the id
// (no table from ids to values), which spares marisa one memory access.
std::unique_ptr<marisa::Trie>& marisa_trie() {
    static std::unique_ptr<marisa::Trie> trie = [] {
        Data& d = data();
        marisa::Keyset keyset;
        for (const std::string& key : d.keys) keyset.push_back(key.data(), key.size());
        auto built = std::make_unique<marisa::Trie>();
        built->build(keyset);
        return built;
    }();
    return trie;
}

void MarisaExact(benchmark::State& state) {
    Data& d = data();
    const marisa::Trie& trie = *marisa_trie();
    marisa::Agent agent;
    uint64_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (std::string_view key : d.exact_views) {
            agent.set_query(key.data(), key.size());
            if (trie.lookup(agent)) {
                ++found;
                benchmark::DoNotOptimize(agent.key().id());
            }
        }
    }
    finish(state, d.exact.size(), megabytes(static_cast<double>(trie.io_size())), found);
}

void MarisaPrefix(benchmark::State& state) {
    Data& d = data();
    const marisa::Trie& trie = *marisa_trie();
    marisa::Agent agent;
    uint64_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (std::string_view text : d.phrase_views) {
            agent.set_query(text.data(), text.size());
            while (trie.common_prefix_search(agent)) {
                ++found;
                benchmark::DoNotOptimize(agent.key().id());
            }
        }
    }
    finish(state, d.phrases.size(), megabytes(static_cast<double>(trie.io_size())), found);
}

// One key at a time, the image and marisa in turn within each iteration (the
// first of the two alternating), so that both meet the same load on the
// machine; "ratio" is marisa's time over the image's, summed over the
// iteration's passes.
template <typename ImagePass, typename MarisaPass>
void paired(benchmark::State& state, ImagePass image_pass, MarisaPass marisa_pass) {
    using Clock = std::chrono::steady_clock;
    double image_seconds = 0, marisa_seconds = 0;
    bool image_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool image_turn = (turn == 0) == image_first;
            auto start = Clock::now();
            if (image_turn) {
                image_pass();
            } else {
                marisa_pass();
            }
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (image_turn ? image_seconds : marisa_seconds) += seconds;
        }
        image_first = !image_first;
    }
    state.counters["ratio"] = marisa_seconds / image_seconds;
}

void ExactPaired(benchmark::State& state) {
    Data& d = data();
    const marisa::Trie& trie = *marisa_trie();
    marisa::Agent agent;
    uint64_t found = 0;
    paired(
        state,
        [&] {
            for (std::string_view key : d.exact_views) found += d.image.lookup(key).found;
        },
        [&] {
            for (std::string_view key : d.exact_views) {
                agent.set_query(key.data(), key.size());
                found += trie.lookup(agent);
            }
        });
    benchmark::DoNotOptimize(found);
}

void PrefixPaired(benchmark::State& state) {
    Data& d = data();
    const marisa::Trie& trie = *marisa_trie();
    marisa::Agent agent;
    std::vector<combtrie::PrefixMatch> matches;
    uint64_t found = 0;
    paired(
        state,
        [&] {
            for (std::string_view text : d.phrase_views) {
                d.image.common_prefixes(text, matches);
                found += matches.size();
            }
        },
        [&] {
            for (std::string_view text : d.phrase_views) {
                agent.set_query(text.data(), text.size());
                while (trie.common_prefix_search(agent)) ++found;
            }
        });
    benchmark::DoNotOptimize(found);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 3) {
        std::cerr << "Usage: reader_bench KEYS_FILE IMAGE_FILE [benchmark flags]\n";
        return 2;
    }
    keys_file = argv[1];
    image_file = argv[2];
    auto add = [](const char* name, void (*run)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("exact/image_one", ImageExactOne);
    add("exact/image_batch", ImageExactBatch);
#ifdef HAVE_MARISA
    add("exact/marisa", MarisaExact);
#endif
    add("exact/hash_map", HashMapExact);
    add("prefix/image_one", ImagePrefixOne);
    add("prefix/image_batch", ImagePrefixBatch);
#ifdef HAVE_MARISA
    add("prefix/marisa", MarisaPrefix);
    add("exact/one_paired_with_marisa", ExactPaired);
    add("prefix/one_paired_with_marisa", PrefixPaired);
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
