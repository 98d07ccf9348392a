// The seqtrie tool run as a child process: messages, exit statuses, and the
// image it leaves (or does not leave) behind.

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image_reader.h"
#include "key_bytes.h"
#include "test_support.h"

namespace {

const std::string kSeqtrie = SEQTRIE_PATH;
// Deliberately not an image: any rewrite of the file by the tool shows up as a difference.
const std::string kEarlierImage = "earlier image, not to be touched";

// The bar as the build draws it: one 72-character line for each new whole
// percentage of (stored keys, total keys).
std::string expected_bar(uint32_t stored, uint32_t total) {
    // One star for each of the bar's 43 cells; the precision in the format below cuts off the
    // first `filled` of them, and the padding makes up the rest.
    static const char stars[] = "*******************************************";
    std::string text;
    // Starting at 0 means that 0% is never drawn: with 2000 keys in total, the first line appears
    // at key 20.
    int last_percent = 0;
    for (uint32_t current = 1; current <= stored; ++current) {
        // Widened to 64 bits before multiplying, as current * 100 would wrap in 32 bits from
        // 42,949,673 keys on.
        int percent = static_cast<int>(uint64_t{current} * 100 / total);
        int filled = static_cast<int>(uint64_t{current} * 43 / total);
        if (percent != last_percent) {
            char line[128];
            std::snprintf(line, sizeof line, "Making TRIE        : %3d%% |%.*s%*s| ", percent, filled, stars,
                          43 - filled, "");
            text += line;
            // Only a bar that reaches 100% ends in a line feed. With 2 stored of 4 the lines are
            // 25% (10 stars) and 50% (21 stars), both ending in a carriage return, and whatever
            // the tool prints next follows directly.
            text += percent == 100 ? '\n' : '\r';
        }
        last_percent = percent;
    }
    return text;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

using Keys = std::map<std::vector<int32_t>, int32_t>;

// Every key of the image at `path` with its value, as a reader lists them.
std::map<std::string, int32_t> image_keys(const std::string& path) {
    combtrie::ImageReader reader;
    // A failed load is recorded and the function still returns a map, so the caller's comparison
    // runs as well.
    EXPECT_EQ(reader.load(path.c_str()), combtrie::kImageOk) << path;
    std::vector<combtrie::ImageEntry> entries;
    EXPECT_EQ(reader.list_keys(entries), combtrie::kImageOk) << path;
    std::map<std::string, int32_t> keys;
    for (const combtrie::ImageEntry& entry : entries) keys[entry.key] = entry.value;
    return keys;
}

// Each key looked up by its little-endian bytes gives its value.
void expect_found(const std::string& path, const Keys& keys) {
    combtrie::ImageReader reader;
    // ASSERT leaves only this function; the calling test carries on with its remaining checks.
    ASSERT_EQ(reader.load(path.c_str()), combtrie::kImageOk) << path;
    for (const auto& [key, value] : keys) {
        int32_t found = -1;
        EXPECT_TRUE(reader.find(little_endian_key(key), found));
        EXPECT_EQ(found, value);
    }
}

// Brings the expected keys into the form image_keys returns, so that the two maps can be compared
// whole. Each integer takes exactly four bytes, so different sequences cannot fall together: {256}
// becomes 00 01 00 00 and the empty sequence the empty string.
std::map<std::string, int32_t> encoded(const Keys& keys) {
    std::map<std::string, int32_t> bytes;
    for (const auto& [key, value] : keys) bytes[little_endian_key(key)] = value;
    return bytes;
}

// The table below fills this by position, so a field added or moved here shifts the meaning of its
// rows. Fields left off the end of a row take the defaults: a failing case names no image and no
// keys.
struct DriverCase {
    const char* name;
    std::vector<std::string> args;  // after the program name; $DIR is the scratch directory
    std::string input = {};         // written to $DIR/in.txt, and fed to standard input
    bool close_stdin = false;
    int status = 0;
    // The total counts entry lines, the stored number distinct keys, so repeated keys leave the
    // bar short of 100%. A total of 0 means no bar is expected.
    uint32_t bar_stored = 0, bar_total = 0;  // the bar expected before the message
    std::string message = {};       // after the bar; $DIR replaced
    const char* image = nullptr;    // the image written, relative to $DIR, or null for none
    Keys keys = {};                 // the keys expected in it
};

// Has to stay between kSeqtrie and kDriverCases: these strings are built at program start in the
// order they are defined, and each uses the one before.
const std::string kUsage = "Usage " + kSeqtrie + " File Index\n";

// The bar numbers follow from the sorted order of the keys. For "1 1, 2 2, -3 3" keys 1 and 2 are
// stored before the negative value stops the build, giving 2 of 3, or lines at 33% and 66%. For "5
// 1 2, -1 1 2, 6 1 2, 9" the four lines hold two distinct keys, giving 2 of 4. Where the first key
// in order is refused, or there are no entries, nothing is drawn.
const std::vector<DriverCase> kDriverCases = {
    {"no arguments", {}, "", false, 255, 0, 0, kUsage},
    {"one argument", {"$DIR/in.txt"}, "1 1\n", false, 255, 0, 0, kUsage},
    {"two arguments", {"$DIR/in.txt", "$DIR/out.da"}, "1 5\n2 256\n", false, 0, 2, 2, "", "out.da",
     {{{5}, 1}, {{256}, 2}}},
    {"only the last two arguments count", {"ignored", "$DIR/in.txt", "$DIR/out.da"}, "7 1 2\n", false, 0, 1, 1, "",
     "out.da", {{{1, 2}, 7}}},
    {"standard input", {"-", "$DIR/out.da"}, "3 -1\n4\n5 0 0\n", false, 0, 3, 3, "", "out.da",
     {{{-1}, 3}, {{}, 4}, {{0, 0}, 5}}},
    {"closed standard input", {"-", "$DIR/out.da"}, "", true, 255, 0, 0, "FATAL: cannot read -\n"},
    {"directory as input", {"$DIR", "$DIR/out.da"}, "", false, 255, 0, 0, "FATAL: cannot read $DIR\n"},
    {"missing input", {"$DIR/missing.txt", "$DIR/out.da"}, "", false, 255, 0, 0,
     "FATAL: cannot open $DIR/missing.txt\n"},
    {"empty input", {"$DIR/in.txt", "$DIR/out.da"}, "", false, 255, 0, 0, "FATAL: cannot save $DIR/out.da\n"},
    {"only blank lines", {"$DIR/in.txt", "$DIR/out.da"}, "\n \t\n\r\n", false, 255, 0, 0,
     "FATAL: cannot save $DIR/out.da\n"},
    {"negative value", {"$DIR/in.txt", "$DIR/out.da"}, "-3 1\n", false, 255, 0, 0,
     "FATAL: cannot save $DIR/out.da\n"},
    {"negative value after some keys", {"$DIR/in.txt", "$DIR/out.da"}, "1 1\n2 2\n-3 3\n", false, 255, 2, 3,
     "FATAL: cannot save $DIR/out.da\n"},
    {"duplicate key keeps the first line's value", {"$DIR/in.txt", "$DIR/out.da"}, "5 1 2\n-1 1 2\n6 1 2\n9\n",
     false, 0, 2, 4, "", "out.da", {{{1, 2}, 5}, {{}, 9}}},
    {"negative value on the first line of a key", {"$DIR/in.txt", "$DIR/out.da"}, "-1 1 2\n5 1 2\n", false, 255, 0,
     0, "FATAL: cannot save $DIR/out.da\n"},
    {"index named -", {"$DIR/in.txt", "-"}, "8 8\n", false, 0, 1, 1, "", "-", {{{8}, 8}}},
    {"full device", {"$DIR/in.txt", "/dev/full"}, "8 8\n", false, 255, 1, 1, "FATAL: cannot save /dev/full\n"},
    {"missing directory", {"$DIR/in.txt", "$DIR/no/such/out.da"}, "8 8\n", false, 255, 1, 1,
     "FATAL: cannot save $DIR/no/such/out.da\n"},
};

std::vector<std::string> command(const DriverCase& c, const std::string& dir) {
    std::vector<std::string> argv = {kSeqtrie};
    for (const std::string& arg : c.args) argv.push_back(replace_all(arg, "$DIR", dir));
    return argv;
}

// Runs one case in a fresh directory, with or without an earlier image at
// $DIR/out.da, and checks everything the run leaves behind.
void check_case(const DriverCase& c, bool with_earlier_image) {
    SCOPED_TRACE(std::string(c.name) + (with_earlier_image ? ", over an earlier image" : ""));
    TempDir dir;
    write_file(dir.file("in.txt"), c.input);
    if (with_earlier_image) write_file(dir.file("out.da"), kEarlierImage);

    ProcessOptions options;
    // The same text is offered as in.txt and on standard input, so a row picks its source by its
    // arguments alone.
    options.stdin_data = c.input;
    options.close_stdin = c.close_stdin;
    // A relative Index, such as the one named -, then lands in the scratch directory, where the
    // listing below sees it.
    options.working_directory = dir.path();
    ProcessResult result = run_process(command(c, dir.path()), options);

    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.out, "");
    std::string bar = c.bar_total == 0 ? "" : expected_bar(c.bar_stored, c.bar_total);
    // The bar and the message share standard error, so the whole text is compared, including their
    // order.
    EXPECT_EQ(result.err, bar + replace_all(c.message, "$DIR", dir.path()));

    std::vector<std::string> expected_files = {"in.txt"};
    if (with_earlier_image) expected_files.push_back("out.da");
    if (c.image != nullptr) {
        // This may add out.da a second time when the run replaces an earlier image; the duplicate
        // is removed below.
        expected_files.push_back(c.image);
        EXPECT_EQ(image_keys(dir.file(c.image)), encoded(c.keys));
        expect_found(dir.file(c.image), c.keys);
    }
    // The earlier image must survive a failed run, and also a successful one that wrote somewhere
    // else, as with the Index named -.
    if (with_earlier_image && (c.image == nullptr || std::string(c.image) != "out.da")) {
        EXPECT_EQ(read_file(dir.file("out.da")), kEarlierImage);
    }
    std::sort(expected_files.begin(), expected_files.end());
    // unique drops only neighbouring duplicates, which is why the list is sorted first.
    expected_files.erase(std::unique(expected_files.begin(), expected_files.end()), expected_files.end());
    EXPECT_EQ(list_directory(dir.path()), expected_files) << "no temporary file may be left";
}

TEST(SeqtrieDriver, MessagesStatusesAndImages) {
    // The first run shows that a failure creates no output file, the second that it leaves an
    // existing one alone. Each call makes its own directory, so nothing carries over.
    for (const DriverCase& c : kDriverCases) {
        check_case(c, false);
        check_case(c, true);
    }
}

// /dev/stdout on a pipe is written directly, under that name: the image comes
// out on standard output byte for byte as a file build writes it.
TEST(SeqtrieDriver, DevStdoutOnAPipeGetsTheImage) {
    TempDir dir;
    std::string ngrams = std::string(EXAMPLES_DIR) + "/ngrams.txt";
    // The reference run: its image and its bar are what the run to standard output is held
    // against.
    ProcessResult file_run = run_process({kSeqtrie, ngrams, dir.file("file.da")});
    ASSERT_EQ(file_run.exit_code, 0) << file_run.err;
    ProcessResult r = run_process({kSeqtrie, ngrams, "/dev/stdout"});
    EXPECT_EQ(r.exit_code, 0);
    // The bar goes to standard error in both runs, so it does not mix with the image bytes on
    // standard output.
    EXPECT_EQ(r.err, file_run.err) << "the same bar";
    EXPECT_EQ(r.out, read_file(dir.file("file.da")));
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"file.da"});
}

TEST(SeqtrieDriver, ReadOnlyDirectoryKeepsEarlierImage) {
    if (std::string reason = why_permissions_do_not_bind(); !reason.empty()) GTEST_SKIP() << reason;
    TempDir dir;
    // The child gives up its root rights, so it needs a program it can still reach and run from
    // the scratch directory.
    std::string tool = program_for_unprivileged(kSeqtrie, dir);
    std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    write_file(locked + "/out.da", kEarlierImage);
    write_file(dir.file("in.txt"), "1 1\n");
    ASSERT_EQ(chmod(dir.file("in.txt").c_str(), 0644), 0);
    // Comes last, after the earlier image is in place, because the directory takes no new files
    // from then on. It can still be listed and entered, so the child sees the old image but can
    // create nothing beside it.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    ProcessOptions unprivileged;
    unprivileged.drop_root = true;
    ProcessResult result = run_process({tool, dir.file("in.txt"), locked + "/out.da"}, unprivileged);
    EXPECT_EQ(result.exit_code, 255);
    // The bar is complete, 1 of 1, so the build itself succeeded and it is saving that fails.
    EXPECT_EQ(result.err, expected_bar(1, 1) + "FATAL: cannot save " + locked + "/out.da\n");
    EXPECT_EQ(read_file(locked + "/out.da"), kEarlierImage);
    EXPECT_EQ(list_directory(locked), std::vector<std::string>{"out.da"});
}

// Random inputs against a plain reference: the image holds every distinct
// key under its little-endian bytes, with the value of its first line, and
// the order of the lines does not change a single byte of the image.
TEST(SeqtrieDriver, ImagesHoldEveryKeyWithItsFirstValue) {
    // A fixed seed gives the same sequence of numbers on each run, so a failing round can be
    // repeated.
    std::mt19937 random(5);
    const int32_t pool[] = {0, 1, 255, 256, 65536, -1, -256, INT32_MIN, INT32_MAX};
    for (int round = 0; round < 12; ++round) {
        std::vector<std::pair<std::vector<int32_t>, int32_t>> lines;
        Keys first_values;
        size_t count = 1 + random() % 2000;
        for (size_t i = 0; i < count; ++i) {
            // Keys of 0 to 4 integers, mostly from the small pool: about one line in five has the
            // empty key, so repeats are common and the first-value rule is put to the test.
            std::vector<int32_t> key(random() % 5);
            for (int32_t& k : key) k = random() % 3 ? pool[random() % std::size(pool)] : static_cast<int32_t>(random());
            // Kept at 0 or above, since a negative value on a key's first line would make the
            // build fail.
            int32_t value = static_cast<int32_t>(random() % 1000000);
            lines.emplace_back(key, value);
            first_values.emplace(key, value);  // keeps the first
        }
        std::string input;
        for (const auto& [key, value] : lines) input += key_line(value, key);

        TempDir dir;
        write_file(dir.file("in.txt"), input);
        ProcessResult result = run_process({kSeqtrie, dir.file("in.txt"), dir.file("out.da")});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // Distinct keys against all lines: 600 distinct keys in 1000 lines would end the bar at
        // 60%.
        EXPECT_EQ(result.err, expected_bar(static_cast<uint32_t>(first_values.size()), static_cast<uint32_t>(count)));
        // Comparing whole maps catches extra keys as well as lost ones; the lookups after it check
        // the other way of reading the image, by key.
        EXPECT_EQ(image_keys(dir.file("out.da")), encoded(first_values)) << "round " << round;
        expect_found(dir.file("out.da"), first_values);
        std::string image = read_file(dir.file("out.da"));

        // The same distinct keys in another order give the same bytes.
        std::string distinct_input;
        // Repeats are left out here: with them, a new order could make another line the first of
        // its key and so change the value.
        std::vector<std::pair<std::vector<int32_t>, int32_t>> distinct(first_values.begin(), first_values.end());
        std::shuffle(distinct.begin(), distinct.end(), random);
        for (const auto& [key, value] : distinct) distinct_input += key_line(value, key);
        write_file(dir.file("in2.txt"), distinct_input);
        ASSERT_EQ(run_process({kSeqtrie, dir.file("in2.txt"), dir.file("out2.da")}).exit_code, 0);
        EXPECT_EQ(read_file(dir.file("out2.da")), image) << "round " << round;
    }
}

TEST(SeqtrieDriver, ExampleBuilds) {
    TempDir dir;
    ProcessResult result = run_process({kSeqtrie, std::string(EXAMPLES_DIR) + "/ngrams.txt", dir.file("out.da")});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(image_keys(dir.file("out.da")).empty());
}

TEST(SeqtrieDriver, ExhaustedMemoryIsReported) {
    // AddressSanitizer reserves a huge range of addresses for itself, so a limit on address space
    // cannot be used with it.
    if (kUnderAddressSanitizer) GTEST_SKIP() << kNoAddressSpaceLimit;
    TempDir dir;
    std::string line = "1";
    // One entry with a single key of 8,000,000 integers: about 16 MB of text, and 32 MB as key
    // bytes at four per integer.
    for (int i = 0; i < 8'000'000; ++i) line += " 7";
    write_file(dir.file("in.txt"), line + "\n");
    write_file(dir.file("out.da"), kEarlierImage);
    ProcessOptions options;
    // 96 MiB, or 100,663,296 bytes, for the child's whole address space, which its program,
    // libraries and stack share with the data.
    options.address_space_limit = uint64_t{96} << 20;
    ProcessResult result = run_process({kSeqtrie, dir.file("in.txt"), dir.file("out.da")}, options);
    EXPECT_EQ(result.exit_code, 255);
    // No bar precedes the message, so memory has to run out before the first key is reported as
    // stored.
    EXPECT_EQ(result.err, "FATAL: out of memory\n");
    EXPECT_EQ(read_file(dir.file("out.da")), kEarlierImage);
}

}  // namespace
