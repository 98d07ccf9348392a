/*
 * Pins down how read_model and parse_model_line turn text into class, weight and items, above all
 * for malformed lines. A table gives whole texts with the examples expected from them, compared
 * through read_examples. A second test builds random lines and demands that parse_model_line agree
 * with stream_parse, a plain version written with stream extraction. Each parser there keeps its
 * own CarriedFields from line to line, so the result for a line depends on the lines before it.
 */
#include "model_reader.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Example {
    uint32_t class_id;
    double weight;
    std::vector<uint32_t> items;
    // Compares weights with ==, without tolerance, so expected weights must be the exact double.
    // Since 0.0 == -0.0 holds, the sign of a zero weight needs a test of its own.
    bool operator==(const Example&) const = default;
};

void PrintTo(const Example& e, std::ostream* os) {
    *os << "{class " << e.class_id << ", weight " << e.weight << ", items";
    for (uint32_t item : e.items) *os << ' ' << item;
    *os << '}';
}

// Joins the three parallel outputs of read_model by index, so that a case compares class, weight
// and items of a line as one value.
std::vector<Example> read_examples(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::vector<uint32_t>> records;
    std::vector<double> weights;
    std::vector<uint32_t> classes;
    read_model(in, records, weights, classes);
    EXPECT_EQ(records.size(), weights.size());
    EXPECT_EQ(records.size(), classes.size());
    std::vector<Example> examples;
    for (size_t i = 0; i < records.size(); ++i) examples.push_back({classes[i], weights[i], records[i]});
    return examples;
}

struct ReadingCase {
    const char* name;
    std::string text;
    std::vector<Example> expected;
};

// 2^32 - 1: both the largest id that fits in 32 bits and the value that -1 wraps around to.
constexpr uint32_t kMax = 4294967295u;

TEST(ModelReader, ReadsLinesAsTheFormatSays) {
    // A field ends where its number ends, not only at white space. So "0 1 3.5 4" yields item 3,
    // then fails on ".5" and never reaches 4, while "1.5 3" is class 1, weight .5 and item 3.
    // Negative ids wrap modulo 2^32: -4294967295 becomes 4294967296 - 4294967295 = 1.
    const std::vector<ReadingCase> cases = {
        {"plain line, items unsorted with repeat", "2 0.5 7 3 7\n", {{2, 0.5, {7, 3, 7}}}},
        {"empty input gives no example", "", {}},
        {"blank line takes class and weight of the line before", "2 0.5 1\n\n", {{2, 0.5, {1}}, {2, 0.5, {}}}},
        {"blank first line takes class 0 and weight 0", "\n1 2 3\n", {{0, 0.0, {}}, {1, 2.0, {3}}}},
        {"first line with only a class id", "1\n", {{1, 0.0, {}}}},
        {"white space only line", "3 -1 4\n \t \r\n", {{3, -1.0, {4}}, {3, -1.0, {}}}},
        {"weight that is a word: own class, earlier weight, no items", "1 0.25 4\n3 abc 5\n",
         {{1, 0.25, {4}}, {3, 0.25, {}}}},
        {"class that is a word: earlier class and weight, no items", "1 0.25 4\nx 0.75 5\n",
         {{1, 0.25, {4}}, {1, 0.25, {}}}},
        {"weight carried from the last line that read it, not the last line", "1 0.5 1\n2 x 2\n\n",
         {{1, 0.5, {1}}, {2, 0.5, {}}, {2, 0.5, {}}}},
        {"minus one item wraps around", "0 1 -1 5\n", {{0, 1.0, {kMax, 5}}}},
        {"negative item wraps around", "0 1 -4294967295 -0 +6\n", {{0, 1.0, {1, 0, 6}}}},
        {"3.5 as an item gives 3 and ends the line", "0 1 3.5 4\n", {{0, 1.0, {3}}}},
        {"item followed by letters", "0 1 7x 8\n", {{0, 1.0, {7}}}},
        {"item above 32 bits ends the line", "0 1 5 4294967296 6\n", {{0, 1.0, {5}}}},
        {"largest item and class", "4294967295 1 4294967295\n", {{kMax, 1.0, {kMax}}}},
        {"class above 32 bits fails", "7 1 1\n4294967296 2 2\n", {{7, 1.0, {1}}, {7, 1.0, {}}}},
        {"negative class wraps around", "-1 1 2\n", {{kMax, 1.0, {2}}}},
        {"lone sign as item", "0 1 2 - 3\n", {{0, 1.0, {2}}}},
        {"CRLF line ends", "0 1 2 3\r\n1 -1 4\r\n", {{0, 1.0, {2, 3}}, {1, -1.0, {4}}}},
        {"no final line feed", "0 1 2\n1 1 3", {{0, 1.0, {2}}, {1, 1.0, {3}}}},
        {"tab, vertical tab and form feed separate fields", "1\t0.5\v2\f3\n", {{1, 0.5, {2, 3}}}},
        {"weight with exponent", "0 -1.5e-1 2\n", {{0, -0.15, {2}}}},
        {"weight with capital exponent and plus", "0 +2E+2 2\n", {{0, 200.0, {2}}}},
        {"weight starting with a point", "0 .5 2\n", {{0, 0.5, {2}}}},
        {"weight ending with a point", "0 5. 2\n", {{0, 5.0, {2}}}},
        {"weight with exponent without digits fails", "0 1 9\n0 1e 2\n", {{0, 1.0, {9}}, {0, 1.0, {}}}},
        {"weight that is a point alone fails", "0 3 9\n1 . 2\n", {{0, 3.0, {9}}, {1, 3.0, {}}}},
        {"weight that overflows fails", "0 3 9\n1 1e999 2\n", {{0, 3.0, {9}}, {1, 3.0, {}}}},
        {"weight that underflows reads as zero", "0 1e-999 2\n", {{0, 0.0, {2}}}},
        {"weight followed by letters ends the line", "0 5abc 1\n", {{0, 5.0, {}}}},
        {"weight with second point ends at it", "0 1.5.3 2\n", {{0, 1.5, {}}}},
        {"nan and inf are not numbers here", "0 2 1\n1 nan 2\n2 inf 3\n", {{0, 2.0, {1}}, {1, 2.0, {}}, {2, 2.0, {}}}},
        {"class id with a point reads its digits, then the weight fails",
         "0 2 1\n1.5 3\n", {{0, 2.0, {1}}, {1, 0.5, {3}}}},
    };
    for (const ReadingCase& c : cases) {
        EXPECT_EQ(read_examples(c.text), c.expected) << c.name;
    }
}

TEST(ModelReader, NegativeZeroWeightKeepsItsSign) {
    std::vector<Example> examples = read_examples("0 -0 1\n");
    ASSERT_EQ(examples.size(), 1u);
    EXPECT_TRUE(std::signbit(examples[0].weight));
}

// The fields must be read exactly as stream extraction reads them; compare
// on random lines made of the characters that matter.
void stream_parse(const std::string& line, CarriedFields& carried, std::vector<uint32_t>& items) {
    // Cleared before the first return, so that a line without a readable class does not keep the
    // items of the line before.
    items.clear();
    std::istringstream fields(line);
    // Extraction writes to its target even when it fails (0 without digits, the maximum on
    // overflow). Reading into locals keeps the carried values intact: "3 abc 5" sets class 3 and
    // leaves the earlier weight.
    uint32_t c;
    double w;
    if (!(fields >> c)) return;
    carried.class_id = c;
    if (!(fields >> w)) return;
    carried.weight = w;
    uint32_t item;
    while (fields >> item) items.push_back(item);
}

// Glues one to three pieces together without a separator, so that they form numbers not in the
// list: "1.5" and "e-3" give 1.5e-3, "-" and "7" give -7.
std::string random_field(std::mt19937& random) {
    // Several pieces sit at the edges of the types: 4294967295 and 4294967296 around the 32-bit
    // limit, 1e308 and 1e309 around the largest double, 2.5e-320 as a subnormal and 1e-400 below
    // the smallest one.
    static const std::vector<std::string> pieces = {
        "0", "1", "7", "42", "00", "4294967295", "4294967296", "99999999999", "-", "+", ".", "e", "E",
        "e5", "e-3", "E+", "x", "1.5", "-1", "-4294967296", "3e", "1e308", "1e309", "2.5e-320", "1e-400",
        "0.1", "123456789012345678901234567890", ".e1", "-.5", "+.5e+1", "1..2", "5ee2", "\r", "\v",
    };
    std::string field;
    int count = std::uniform_int_distribution<int>(1, 3)(random);
    for (int i = 0; i < count; ++i) field += pieces[random() % pieces.size()];
    return field;
}

std::string random_line(std::mt19937& random) {
    // The space is listed twice to make it likelier, and the empty separator lets neighbouring
    // fields run together. There is no line feed, since the result must stay a single line.
    static const std::vector<std::string> separators = {" ", " ", "  ", "\t", "\f", " \r", ""};
    std::string line;
    // Zero fields give an empty line, which must leave class and weight as carried.
    int fields = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < fields; ++i) {
        line += separators[random() % separators.size()];
        line += random_field(random);
    }
    return line;
}

TEST(ModelReader, FieldsMatchStreamExtractionOnRandomLines) {
    std::mt19937 random(12345);
    // Declared outside the loop so that both states carry over from line to line. A difference in
    // them would show again on later lines, hence the ASSERTs that stop at the first one.
    CarriedFields mine, stream;
    std::vector<uint32_t> my_items, stream_items;
    for (int i = 0; i < 20000; ++i) {
        std::string line = random_line(random);
        parse_model_line(line, mine, my_items);
        stream_parse(line, stream, stream_items);
        ASSERT_EQ(mine.class_id, stream.class_id) << '"' << line << '"';
        // Checked apart from the value, because == cannot tell -0.0 from 0.0.
        ASSERT_EQ(std::signbit(mine.weight), std::signbit(stream.weight)) << '"' << line << '"';
        ASSERT_EQ(mine.weight, stream.weight) << '"' << line << '"';
        ASSERT_EQ(my_items, stream_items) << '"' << line << '"';
    }
}

}  // namespace
