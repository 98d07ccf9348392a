// The base search of the build against the reference that tries positions
// one by one: many random key sets of the shapes that stress the search
// (tiny alphabets that leave unusable free cells behind, long shared
// prefixes, the highest label, zero bytes, duplicates, late growth), each
// compared cell for cell, in its progress calls and in its growth steps.

#include <gtest/gtest.h>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "build_internals.h"
#include "image_check.h"
#include "reference_build.h"

namespace {

struct Family {
    const char* name;  // also the test's name
    std::string alphabet;
    size_t fewest_keys;
    size_t most_keys;
    size_t longest;
    unsigned duplicates_in_100;  // chance of repeating the previous key
    size_t shared_prefix;        // bytes that every key starts with
    size_t tail_length;          // keys that start with the alphabet's last byte are this long (0: no such rule)
    size_t growths;              // capacities set in the family's largest build, at least (the first is 10240)
};

std::string bytes_from(int low, int high) {
    std::string bytes;
    for (int b = low; b <= high; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

std::string random_bytes(std::mt19937& random, const std::string& alphabet, size_t length) {
    std::string bytes;
    while (bytes.size() < length) bytes.push_back(alphabet[random() % alphabet.size()]);
    return bytes;
}

std::vector<std::string> make_keys(const Family& family, std::mt19937& random) {
    const std::string prefix = random_bytes(random, family.alphabet, family.shared_prefix);
    const size_t count = family.fewest_keys + random() % (family.most_keys - family.fewest_keys + 1);
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        if (!keys.empty() && random() % 100 < family.duplicates_in_100) {
            keys.push_back(keys.back());
            continue;
        }
        // Half the keys extend part of an earlier one, so that prefixes are shared.
        std::string key;
        if (!keys.empty() && random() % 2 == 0) {
            key = keys[random() % keys.size()].substr(prefix.size());
            key.resize(random() % (key.size() + 1));
        }
        size_t length = random() % (family.longest + 1);
        if (family.tail_length > 0) {
            if (key.empty()) key = random_bytes(random, family.alphabet, 1);
            if (key[0] == family.alphabet.back()) length = family.tail_length;
        }
        if (key.size() < length) key += random_bytes(random, family.alphabet, length - key.size());
        keys.push_back(prefix + key);
    }
    sort_keys(keys);
    return keys;
}

const std::vector<Family> kFamilies = {
    {"TwoBytes01", "01", 20, 1000, 44, 2, 0, 0, 2},
    {"ThreeLetters", "abc", 20, 2500, 30, 2, 0, 0, 2},
    {"TwoLettersManyDuplicates", "ab", 20, 400, 10, 60, 0, 0, 1},
    {"LongSharedPrefix", bytes_from('a', 'z'), 50, 2000, 16, 2, 300, 0, 2},
    {"SharedPrefixOverTwoBytes", "xy", 50, 800, 44, 2, 150, 0, 2},
    {"Byte255AndZeroBytes", std::string("\x00\x01\xfe\xff", 4), 50, 3000, 20, 5, 0, 0, 2},
    {"EveryByte", bytes_from(0, 255), 100, 5000, 6, 2, 0, 0, 2},
    {"HighBytes", bytes_from(0xf0, 0xff), 100, 4000, 8, 2, 0, 0, 2},
    {"LongKeysLate", bytes_from('a', 'h'), 300, 900, 8, 2, 0, 150, 3},
    {"ManyLetters", bytes_from('a', 'z'), 3000, 15000, 14, 1, 0, 0, 2},
};

void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

constexpr unsigned kSetsPerFamily = 12;

std::vector<int32_t> random_values(std::mt19937& random, size_t count) {
    std::vector<int32_t> values;
    for (size_t i = 0; i < count; ++i) values.push_back(static_cast<int32_t>(random() & INT32_MAX));
    return values;
}

class BaseSearch : public testing::TestWithParam<Family> {};

TEST_P(BaseSearch, MatchesTheReferenceOnRandomKeySets) {
    const Family& family = GetParam();
    std::mt19937 random(7);
    size_t most_growths = 0;
    for (unsigned set = 0; set < kSetsPerFamily; ++set) {
        SCOPED_TRACE("set " + std::to_string(set));
        std::vector<std::string> keys = make_keys(family, random);
        std::vector<uint32_t> growths;
        ASSERT_NO_FATAL_FAILURE(
            check_build(keys, set % 2 ? random_values(random, keys.size()) : std::vector<int32_t>{}, &growths));
        most_growths = std::max(most_growths, growths.size());
    }
    // The sets are only worth their time if they reach the growth that the
    // search decides.
    EXPECT_GE(most_growths, family.growths);
}

TEST_P(BaseSearch, FailuresMeetTheReferenceAtTheSamePoint) {
    // A negative value or a pair out of order somewhere in a random set: the
    // same result, after the same progress calls and growths.
    const Family& family = GetParam();
    std::mt19937 random(13);
    for (unsigned set = 0; set < 4; ++set) {
        SCOPED_TRACE("set " + std::to_string(set));
        std::vector<std::string> keys = make_keys(family, random);
        std::vector<int32_t> values = random_values(random, keys.size());
        size_t at = random() % keys.size();
        if (set % 2 == 0) {
            values[at] = -1 - static_cast<int32_t>(random() % 1000);
        } else {
            size_t other = random() % keys.size();
            std::swap(keys[at], keys[other]);
        }
        ASSERT_NO_FATAL_FAILURE(check_result_against_reference(keys, values));
    }
}

// Key shapes that leave long, nearly full stretches behind the search (the
// shapes of bench/gen_shape_keys.py, smaller): integer keys as seqtrie
// stores them (four bytes each, least significant first) and byte keys.
std::string integer_key(std::initializer_list<uint32_t> integers) {
    std::string key;
    for (uint32_t n : integers) {
        for (int byte = 0; byte < 4; ++byte) key.push_back(static_cast<char>(n >> (8 * byte)));
    }
    return key;
}

std::vector<std::string> grid_keys(size_t count, uint32_t width, bool transposed) {
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < count; ++i) {
        keys.push_back(transposed ? integer_key({i / width, i % width, 3}) : integer_key({i % width, i / width, 3}));
    }
    return keys;
}

// Distinct random n-grams of 1 to `longest` integers drawn by `word`.
template <typename Word>
std::vector<std::string> random_grams(size_t count, size_t longest, std::mt19937& random, Word word) {
    std::set<std::string> keys;
    while (keys.size() < count) {
        std::string key;
        for (size_t n = 1 + random() % longest; n > 0; --n) key += integer_key({static_cast<uint32_t>(word())});
        keys.insert(key);
    }
    return {keys.begin(), keys.end()};
}

struct Shape {
    const char* name;
    std::vector<std::string> (*make)(std::mt19937& random);
};

const Shape kShapes[] = {
    {"SingleIntegers",
     [](std::mt19937&) {
         std::vector<std::string> keys;
         for (uint32_t i = 0; i < 6000; ++i) keys.push_back(integer_key({i}));
         return keys;
     }},
    {"IntegerAndThree",
     [](std::mt19937&) {
         std::vector<std::string> keys;
         for (uint32_t i = 0; i < 4000; ++i) keys.push_back(integer_key({i, 3}));
         return keys;
     }},
    {"Grid1000", [](std::mt19937&) { return grid_keys(4000, 1000, false); }},
    {"Grid10", [](std::mt19937&) { return grid_keys(4000, 10, false); }},
    {"TransposedGrid100", [](std::mt19937&) { return grid_keys(4000, 100, true); }},
    {"AllTriples",
     [](std::mt19937&) {
         std::vector<std::string> keys;
         for (uint32_t a = 0; a < 16; ++a) {
             for (uint32_t b = 0; b < 16; ++b) {
                 for (uint32_t c = 0; c < 16; ++c) keys.push_back(integer_key({a, b, c}));
             }
         }
         return keys;
     }},
    {"ParetoGrams",
     [](std::mt19937& random) {
         return random_grams(5000, 4, random, [&random] {
             double u = std::uniform_real_distribution<double>(0, 1)(random);
             return static_cast<uint32_t>(1.0 / (1.0 - u)) % 50000;
         });
     }},
    {"RandomBelow2To24",
     [](std::mt19937& random) { return random_grams(20000, 1, random, [&random] { return random() % (1u << 24); }); }},
    {"GramsOver20",
     [](std::mt19937& random) { return random_grams(8000, 6, random, [&random] { return random() % 20; }); }},
    {"RandomThreeBytes",
     [](std::mt19937& random) {
         std::set<std::string> keys;
         while (keys.size() < 20000) {
             std::string key;
             for (int i = 0; i < 3; ++i) key.push_back(static_cast<char>(1 + random() % 255));
             keys.insert(key);
         }
         return std::vector<std::string>(keys.begin(), keys.end());
     }},
    {"GridAsBase253Digits",
     [](std::mt19937&) {
         std::vector<std::string> keys;
         for (uint32_t i = 0; i < 3000; ++i) {
             std::string key;
             for (uint32_t n : {i % 1000, i / 1000, 3u}) {
                 for (uint32_t digit = 253 * 253 * 253; digit > 0; digit /= 253) {
                     key.push_back(static_cast<char>(1 + n / digit % 253));
                 }
             }
             keys.push_back(key);
         }
         return keys;
     }},
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class KeyShapes : public testing::TestWithParam<Shape> {};

TEST_P(KeyShapes, MatchTheReference) {
    std::mt19937 random(11);
    std::vector<std::string> keys = GetParam().make(random);
    sort_keys(keys);
    check_build(keys, random_values(random, keys.size()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, KeyShapes, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// The counts of occupied cells over stretches of every length and alignment
// (inside a word, across blocks and regions, up to the bitmap's end) against
// a count cell by cell, on a bitmap whose density changes from part to part.
TEST(OccupiedCounts, MatchCountingCellByCell) {
    using namespace combtrie::darray_internal;
    const uint64_t cells = 3 * kCellsPerRegion + 5 * kCellsPerCount + 100;
    const size_t words = cells / 64 + kBitmapSpareWords;
    std::vector<uint64_t> bitmap(words);
    std::vector<uint32_t> blocks(words / kWordsPerCount + 1);
    std::vector<uint32_t> regions(words * 64 / kCellsPerRegion + 1);
    std::vector<uint64_t> before(cells + 1);  // occupied cells below each cell
    std::mt19937_64 random(3);
    for (uint64_t cell = 0; cell < cells; ++cell) {
        const unsigned percent = (cell / 50000) % 3 == 0 ? 97 : (cell / 50000) % 3 == 1 ? 50 : 3;
        const bool occupied = random() % 100 < percent;
        before[cell + 1] = before[cell] + occupied;
        if (!occupied) continue;
        set_bit(bitmap.data(), cell);
        ++blocks[cell / kCellsPerCount];
        ++regions[cell / kCellsPerRegion];
    }
    const OccupiedCounts counts{bitmap.data(), blocks.data(), regions.data(), cells};
    auto check = [&](uint64_t from, uint64_t to) {
        ASSERT_EQ(occupied_in(counts, from, to), before[to] - before[from]) << from << " to " << to;
    };
    const uint64_t edges[] = {0, 1, 63, 64, kCellsPerCount - 1, kCellsPerCount, 3 * kCellsPerCount + 7,
                              kCellsPerRegion - 1, kCellsPerRegion, kCellsPerRegion + kCellsPerCount / 2,
                              2 * kCellsPerRegion + 1, cells - 1, cells};
    for (uint64_t from : edges) {
        for (uint64_t to : edges) {
            if (from <= to) check(from, to);
        }
    }
    for (int i = 0; i < 20000; ++i) {
        uint64_t from = random() % (cells + 1);
        uint64_t length = random() % 2 ? random() % 10000 : random() % (cells + 1);
        check(from, std::min(cells, from + length));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, BaseSearch, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
