// Completion (the keys that begin with a prefix) on the image and the packed
// form against marisa-trie's predictive search, all holding the same keys
// and asked the same 10,000 prefixes of 2 to 4 bytes (the first bytes of
// keys drawn at random): the first 10 keys of each, and every key. Each key
// found is read whole (its length summed), as a caller would. The paired
// runs time a reader and marisa in turn within each iteration; "ratio" is
// marisa's time over the reader's. image_links times the image's child
// links, made on its reader's first completion.
// Usage: complete_bench KEYS_FILE PACKED_FILE [benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "completion.h"
#include "double_array.h"
#include "image_reader.h"
#include "packed_reader.h"
#include "packed_writer.h"

#ifdef HAVE_MARISA
#include <marisa.h>
#endif

namespace {

constexpr size_t kPrefixes = 10000;
constexpr size_t kBlock = 4096;  // prefixes per batch, as trieq asks them

std::string keys_file;
std::string packed_file;

struct Data {
    std::vector<std::string> keys;  // sorted, distinct
    std::vector<std::string> prefixes;
    std::vector<std::string_view> views;
    combtrie::ImageReader image;
    combtrie::PackedReader packed;
#ifdef HAVE_MARISA
    marisa::Trie marisa;
#endif
};

void load(Data& d) {
    std::ifstream in(keys_file, std::ios::binary);
    std::set<std::string> distinct;
    for (std::string line; std::getline(in, line);) distinct.insert(line);
    d.keys.assign(distinct.begin(), distinct.end());
    std::vector<const std::string*> long_enough;
    for (const std::string& key : d.keys) {
        if (key.size() >= 2) long_enough.push_back(&key);
    }
    if (long_enough.empty()) {
        std::cerr << "complete_bench: no key of 2 bytes or more in " << keys_file << "\n";
        std::exit(2);
    }
    std::mt19937_64 rng(20250104);
    for (size_t i = 0; i < kPrefixes; ++i) {
        const std::string& key = *long_enough[rng() % long_enough.size()];
        d.prefixes.push_back(key.substr(0, std::min(key.size(), size_t{2} + rng() % 3)));
    }
    d.views.assign(d.prefixes.begin(), d.prefixes.end());
}

void build(Data& d) {
    std::vector<const char*> pointers;
    std::vector<uint32_t> lengths;
    for (const std::string& key : d.keys) {
        pointers.push_back(key.data());
        lengths.push_back(static_cast<uint32_t>(key.size()));
    }
    combtrie::DoubleArray trie;
    if (trie.build(static_cast<uint32_t>(pointers.size()), pointers.data(), lengths.data(), nullptr, nullptr) !=
            combtrie::kBuildOk ||
        d.image.assign(trie.units(), trie.size()) != combtrie::kImageOk) {
        std::cerr << "complete_bench: cannot build the image\n";
        std::exit(2);
    }
    trie.clear();
    combtrie::KeyList list;
    for (size_t i = 0; i < d.keys.size(); ++i) list.add(d.keys[i], static_cast<int32_t>(i));
    std::vector<unsigned char> file;
    if (combtrie::pack_keys(list, file) != combtrie::kPackOk || combtrie::save_packed(file, packed_file.c_str()) != combtrie::kPackOk ||
        d.packed.load(packed_file.c_str()) != combtrie::kPackedOk) {
        std::cerr << "complete_bench: cannot pack, save or open " << packed_file << "\n";
        std::exit(2);
    }
#ifdef HAVE_MARISA
    marisa::Keyset keyset;
    for (const std::string& key : d.keys) keyset.push_back(key.data(), key.size());
    d.marisa.build(keyset);
#endif
}

Data& data() {
    static std::unique_ptr<Data> loaded = [] {
        auto d = std::make_unique<Data>();
        load(*d);
        build(*d);
        return d;
    }();
    return *loaded;
}

// Bytes of the keys found, so that every key is read.
template <typename Walk, typename Reader>
uint64_t complete_each(const Reader& reader, size_t limit) {
    Walk walk;
    uint64_t bytes = 0;
    for (std::string_view prefix : data().views) {
        walk.start(reader, prefix);
        for (size_t found = 0; (limit == 0 || found < limit) && walk.next(); ++found) bytes += walk.key().size();
    }
    return bytes;
}

template <typename Reader>
uint64_t complete_batched(const Reader& reader, size_t limit) {
    std::span<const std::string_view> all(data().views);
    combtrie::Completions out;
    uint64_t bytes = 0;
    for (size_t start = 0; start < all.size(); start += kBlock) {
        reader.complete_many(all.subspan(start, std::min(kBlock, all.size() - start)), limit, out);
        bytes += out.bytes.size();
    }
    return bytes;
}

uint64_t image_each(size_t limit) { return complete_each<combtrie::ImageCompletion>(data().image, limit); }
uint64_t packed_each(size_t limit) { return complete_each<combtrie::PackedCompletion>(data().packed, limit); }
uint64_t image_batched(size_t limit) { return complete_batched(data().image, limit); }
uint64_t packed_batched(size_t limit) { return complete_batched(data().packed, limit); }

#ifdef HAVE_MARISA
uint64_t marisa_each(size_t limit) {
    const marisa::Trie& trie = data().marisa;
    marisa::Agent agent;
    uint64_t bytes = 0;
    for (std::string_view prefix : data().views) {
        agent.set_query(prefix.data(), prefix.size());
        for (size_t found = 0; (limit == 0 || found < limit) && trie.predictive_search(agent); ++found) {
            bytes += agent.key().length();
        }
    }
    return bytes;
}
#endif

template <uint64_t (*Pass)(size_t)>
void timed(benchmark::State& state) {
    const auto limit = static_cast<size_t>(state.range(0));
    uint64_t bytes = 0;
    for (auto _ : state) bytes = Pass(limit);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data().views.size()));
    state.counters["key_bytes"] = static_cast<double>(bytes);
}

// The image's child links, made on a reader's first completion: the time
// of the first child_links() on a fresh copy of the cells, and the bytes
// they keep.
void image_links(benchmark::State& state) {
    const combtrie::ImageReader& image = data().image;
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = std::make_unique<combtrie::ImageReader>();
        if (fresh->assign(image.cells().data(), image.size()) != combtrie::kImageOk) {
            state.SkipWithError("cannot copy the image");
            return;
        }
        state.ResumeTiming();
        const combtrie::ImageChildLinks* links = fresh->child_links();
        benchmark::DoNotOptimize(links);
        state.PauseTiming();
        bytes = links == nullptr ? 0 : links->entries.size() * sizeof(combtrie::ImageChildLinks::Entry);
        fresh.reset();
        state.ResumeTiming();
    }
    state.counters["link_bytes"] = static_cast<double>(bytes);
}

#ifdef HAVE_MARISA
// The reader and marisa in turn within each iteration (alternating which
// goes first), so that both meet the same load on the machine.
template <uint64_t (*Pass)(size_t)>
void paired(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto limit = static_cast<size_t>(state.range(0));
    double ours = 0, theirs = 0;
    bool ours_first = true;
    uint64_t ours_bytes = 0, their_bytes = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool our_turn = (turn == 0) == ours_first;
            auto start = Clock::now();
            if (our_turn) {
                ours_bytes = Pass(limit);
            } else {
                their_bytes = marisa_each(limit);
            }
            (our_turn ? ours : theirs) += std::chrono::duration<double>(Clock::now() - start).count();
        }
        ours_first = !ours_first;
    }
    state.counters["ratio"] = theirs / ours;
    // Every key found by both: the same bytes in all (the first 10 may
    // differ, marisa's order not being key order).
    state.counters["same_bytes"] = limit != 0 || ours_bytes == their_bytes;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 3) {
        std::cerr << "Usage: complete_bench KEYS_FILE PACKED_FILE [benchmark flags]\n";
        return 2;
    }
    keys_file = argv[1];
    packed_file = argv[2];
    data();
    auto add = [](const char* name, void (*run)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, run)->Arg(10)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("complete/image", timed<image_each>);
    add("complete/packed", timed<packed_each>);
    add("complete/image_batched", timed<image_batched>);
    add("complete/packed_batched", timed<packed_batched>);
    benchmark::RegisterBenchmark("complete/image_links", image_links)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef HAVE_MARISA
    add("complete/marisa", timed<marisa_each>);
    add("complete/image_paired_with_marisa", paired<image_each>);
    add("complete/packed_paired_with_marisa", paired<packed_each>);
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
