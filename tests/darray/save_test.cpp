// Saving images: the bytes written, and failures that leave nothing behind.

#include <algorithm>
#include <csignal>
#include <random>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "double_array.h"
#include "image_check.h"
#include "image_reader.h"
#include "test_support.h"

namespace {

// Tests what saving a trie puts on disk and what remains when it fails. Typically a test builds a
// trie, saves it into a temporary directory and compares the file with this function's bytes or
// with what a reader gets back; listing the directory then shows whether a stray file was left.
// The failure tests lower the process's file size limit around a single save and lift it before
// reading results. The shifts here fix the byte order, so the expected bytes do not depend on the
// host's.
std::string little_endian_image(const combtrie::DoubleArray& trie) {
    std::string bytes;
    for (uint32_t i = 0; i < trie.size(); ++i) {
        for (int32_t field : {trie.units()[i].base, trie.units()[i].check}) {
            uint32_t bits = static_cast<uint32_t>(field);
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(bits >> (8 * b)));
        }
    }
    return bytes;
}

// A failed ASSERT_EQ returns from this function alone, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well. Keys must come in ascending byte order, with one value
// for each.
void build(combtrie::DoubleArray& trie, const std::vector<std::string>& keys, const std::vector<int32_t>& values) {
    BuildInput input(keys);
    ASSERT_EQ(trie.build(static_cast<uint32_t>(keys.size()), input.pointers.data(), input.lengths.data(),
                         values.data(), nullptr),
              combtrie::kBuildOk);
}

TEST(Save, WritesTheCellsLittleEndian) {
    combtrie::DoubleArray trie;
    ASSERT_NO_FATAL_FAILURE(build(trie, {"a"}, {7}));
    TempDir dir;
    std::string path = dir.file("a.da");
    ASSERT_EQ(trie.save(path.c_str(), "wb"), 0);
    std::string bytes = read_file(path);
    // 105 cells of 8 bytes: the last used cell is 100, and four free ones follow.
    EXPECT_EQ(bytes.size(), 840u);
    EXPECT_EQ(bytes, little_endian_image(trie));
    // Cell 99 is the node for 'a', label 98 above base 1, with base 100 and check 1. Cell 100 ends
    // the key: base ~7 = -8, check 100. The explicit 16 keeps the zero bytes from cutting the
    // literal short.
    EXPECT_EQ(bytes.substr(99 * 8, 16), std::string("\x64\0\0\0\x01\0\0\0\xf8\xff\xff\xff\x64\0\0\0", 16));
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"a.da"});

    // Saved again, over the first file: the same bytes.
    ASSERT_EQ(trie.save(path.c_str(), "wb"), 0);
    EXPECT_EQ(read_file(path), bytes);
}

TEST(Save, ImageReadBackFromTheFile) {
    combtrie::DoubleArray trie;
    ASSERT_NO_FATAL_FAILURE(build(trie, {"a", "ab", "b\xff"}, {5, 6, 2000000000}));
    TempDir dir;
    std::string path = dir.file("image");
    ASSERT_EQ(trie.save(path.c_str(), "wb"), 0);
    combtrie::ImageReader reader;
    ASSERT_EQ(reader.load(path.c_str()), combtrie::kImageOk);
    EXPECT_EQ(reader.size(), trie.size());
    std::vector<combtrie::ImageEntry> entries;
    ASSERT_EQ(reader.list_keys(entries), combtrie::kImageOk);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].key, "b\xff");
    EXPECT_EQ(entries[2].value, 2000000000);
}

TEST(Save, EmptyImageCreatesNoFile) {
    combtrie::DoubleArray trie;
    TempDir dir;
    std::string path = dir.file("none");
    EXPECT_EQ(trie.save(path.c_str(), "wb"), -1);
    EXPECT_TRUE(list_directory(dir.path()).empty());

    // A failed build leaves an empty image too.
    BuildInput input({"b", "a"});
    // Descending keys are refused, after which save must act as on a trie never built.
    ASSERT_EQ(trie.build(2, input.pointers.data(), nullptr, nullptr, nullptr), combtrie::kBuildBadKeyOrder);
    EXPECT_EQ(trie.save(path.c_str(), "wb"), -1);
    EXPECT_TRUE(list_directory(dir.path()).empty());
}

TEST(Save, UnopenablePaths) {
    combtrie::DoubleArray trie;
    ASSERT_NO_FATAL_FAILURE(build(trie, {"a"}, {1}));
    TempDir dir;
    for (const std::string& path : {dir.file("missing/dir/image"), dir.path(), std::string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(trie.save(path.c_str(), "wb"), -1);
    }
    EXPECT_TRUE(list_directory(dir.path()).empty());
}

TEST(Save, Devices) {
    combtrie::DoubleArray trie;
    ASSERT_NO_FATAL_FAILURE(build(trie, {"a"}, {1}));
    if (file_exists("/dev/full")) {
        // The small image fits the stream's buffer: the error shows at the close.
        EXPECT_EQ(trie.save("/dev/full", "wb"), -1);
    }
    EXPECT_EQ(trie.save("/dev/null", "wb"), 0);
}

TEST(Save, SymbolicLinkIsFollowed) {
    combtrie::DoubleArray trie;
    ASSERT_NO_FATAL_FAILURE(build(trie, {"a"}, {1}));
    TempDir dir;
    write_file(dir.file("real"), "old");
    // The relative target is resolved from the link's own directory, so this points at the file
    // just written.
    ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
    ASSERT_EQ(trie.save(dir.file("link").c_str(), "wb"), 0);
    struct stat info;
    // lstat reports on the link itself; stat would follow it and S_ISLNK could not hold.
    ASSERT_EQ(lstat(dir.file("link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(read_file(dir.file("real")), little_endian_image(trie));
}

// A file size limit makes the writes fail part way (EFBIG, with SIGXFSZ
// ignored) whoever runs the test.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, since its default action ends the process.
    // Just the soft limit changes, so an unprivileged process may raise it again in the
    // destructor. Both settings are process-wide, so keep an object's scope to the one call under
    // test.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back first, so no write can meet the old handler while the low limit
        // still holds.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }

private:
    rlimit saved_;
    void (*saved_handler_)(int);
};

TEST(Save, FailedWriteKeepsTheEarlierFileAndLeavesNoTemporary) {
    std::vector<std::string> keys;
    // Six digits throughout make the keys ascend as strings, from key100000 to key102999.
    for (int i = 0; i < 3000; ++i) keys.push_back("key" + std::to_string(100000 + i));
    std::vector<int32_t> values(keys.size(), 1);
    for (bool small_image : {true, false}) {
        SCOPED_TRACE(small_image ? "error seen at the close" : "error seen by a write");
        combtrie::DoubleArray trie;
        if (small_image) {
            ASSERT_NO_FATAL_FAILURE(build(trie, {"a"}, {1}));
        } else {
            ASSERT_NO_FATAL_FAILURE(build(trie, keys, values));
        }
        TempDir dir;
        std::string path = dir.file("image");
        write_file(path, "earlier image");
        {
            // The small image has 840 bytes, above this limit yet held in the stream's buffer
            // until the close. The inner block ends the limit before the results are read.
            FileSizeLimit limit(100);
            EXPECT_EQ(trie.save(path.c_str(), "wb"), -1);
        }
        EXPECT_EQ(read_file(path), "earlier image");
        EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"image"});
    }
}

// Long random keys: an image of a few million cells, several of the
// stretches that a save writes at a time.
std::vector<std::string> long_random_keys() {
    std::mt19937 random(42);
    std::vector<std::string> keys;
    for (int i = 0; i < 100000; ++i) {
        // Lengths run from 20 to 39. Random letters share only short prefixes, so the bulk of the
        // bytes need cells of their own.
        std::string key(20 + random() % 20, ' ');
        for (char& c : key) c = static_cast<char>('a' + random() % 26);
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// save_and_clear writes what save writes, also through several stretches
// whose memory goes back as they are written, and leaves the object empty,
// whether the write succeeds or fails (the earlier file then stays).
TEST(Save, SaveAndClearWritesWhatSaveWrites) {
    const std::vector<std::string> many = long_random_keys();
    for (const std::vector<std::string>& keys : {std::vector<std::string>{"a"}, many}) {
        SCOPED_TRACE(keys.size());
        const std::vector<int32_t> values(keys.size(), 3);
        TempDir dir;
        combtrie::DoubleArray trie;
        ASSERT_NO_FATAL_FAILURE(build(trie, keys, values));
        if (keys.size() > 1) {
            // 2u << 20 is 2097152 cells, or 16 MiB at 8 bytes each.
            ASSERT_GT(trie.size(), 2u << 20);
        }
        ASSERT_EQ(trie.save(dir.file("saved").c_str(), "wb"), 0);
        ASSERT_EQ(trie.save_and_clear(dir.file("fused").c_str(), "wb"), 0);
        // Compared inside EXPECT_TRUE, so a mismatch does not print two images of many megabytes.
        EXPECT_TRUE(read_file(dir.file("fused")) == read_file(dir.file("saved")));
        EXPECT_EQ(trie.size(), 0u);
        // The call before emptied the object, so this one fails and, as the listing below
        // confirms, creates no file.
        EXPECT_EQ(trie.save_and_clear(dir.file("again").c_str(), "wb"), -1);

        ASSERT_NO_FATAL_FAILURE(build(trie, keys, values));
        write_file(dir.file("fused"), "earlier image");
        {
            FileSizeLimit limit(100);
            EXPECT_EQ(trie.save_and_clear(dir.file("fused").c_str(), "wb"), -1);
        }
        EXPECT_EQ(trie.size(), 0u);
        EXPECT_EQ(read_file(dir.file("fused")), "earlier image");
        EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"fused", "saved"}));
    }
}

}  // namespace
