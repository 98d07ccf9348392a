/*
 * Checks that MappedFile presents the same bytes whether it maps a regular file or reads a pipe
 * into memory, that a move hands the bytes over, and that failures come back as a result code with
 * errno set.
 */
#include "mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "test_support.h"

namespace {

std::string view_of(const MappedFile& file) {
    return std::string(reinterpret_cast<const char*>(file.data()), file.size());
}

TEST(MappedFile, RegularFileIsMappedWholeAndEmptyFileIsEmpty) {
    TempDir dir;
    // The zero byte in front and the 'z' at the end show that the length comes from the file, not
    // from a terminator.
    std::string bytes(200000, 'x');
    bytes[0] = '\0';
    bytes.back() = 'z';
    write_file(dir.file("big"), bytes);
    write_file(dir.file("empty"), "");

    MappedFile file;
    ASSERT_EQ(file.open(dir.file("big").c_str()), kMapOk);
    EXPECT_TRUE(file.mapped());
    EXPECT_EQ(view_of(file), bytes);

    MappedFile moved(std::move(file));
    EXPECT_EQ(file.size(), 0u);
    EXPECT_EQ(view_of(moved), bytes);

    ASSERT_EQ(moved.open(dir.file("empty").c_str()), kMapOk);
    EXPECT_EQ(moved.size(), 0u);
}

TEST(MappedFile, PipeIsReadIntoMemory) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc\0def", 7), 7);
    // Without closing the write end, the reader would wait for more bytes and never see the end.
    close(fds[1]);
    MappedFile file;
    ASSERT_EQ(file.open_descriptor(fds[0]), kMapOk);
    close(fds[0]);
    EXPECT_FALSE(file.mapped());
    EXPECT_EQ(view_of(file), std::string("abc\0def", 7));

    MappedFile moved;
    moved = std::move(file);
    EXPECT_EQ(view_of(moved), std::string("abc\0def", 7));
}

TEST(MappedFile, MissingFileAndDirectoryAreErrors) {
    TempDir dir;
    MappedFile file;
    EXPECT_EQ(file.open(dir.file("missing").c_str()), kMapCannotOpen);
    EXPECT_EQ(errno, ENOENT);
    // A directory can be opened for reading, so the failure comes only at the later step.
    EXPECT_EQ(file.open(dir.path().c_str()), kMapReadFailed);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(file.size(), 0u);
}

}  // namespace
