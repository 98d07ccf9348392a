/*
 * Checks the replacement of a file in steps: begin_replacement chooses a path to write to, the
 * caller fills it, and commit_replacement or abandon_replacement ends the work. For regular files
 * the target must stay untouched until the commit, and no temporary may remain after either
 * ending. Devices and pipes are instead written directly under their own name. The directory
 * listings catch leftovers that a look at the target alone would miss.
 */
#include "replace_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

TEST(ReplaceFile, NewFileAppearsOnlyAtCommit) {
    TempDir dir;
    std::string target = dir.file("out.bin");
    FileReplacement r;
    ASSERT_EQ(begin_replacement(target.c_str(), r), 0);
    EXPECT_FALSE(r.direct);
    EXPECT_FALSE(file_exists(target));
    write_file(r.write_path, "new");
    ASSERT_EQ(commit_replacement(r), 0);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(ReplaceFile, AbandonKeepsEarlierFileAndLeavesNoTemporary) {
    TempDir dir;
    std::string target = dir.file("out.bin");
    write_file(target, "old");
    FileReplacement r;
    ASSERT_EQ(begin_replacement(target.c_str(), r), 0);
    // Goes to the temporary path, so abandoning has a partly written file to remove while the
    // target still holds "old".
    write_file(r.write_path, "partial");
    abandon_replacement(r);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"out.bin"});
}

// Does nothing; the test only compares its address with the handler found installed.
void own_handler(int) {}

// A handler the program installed itself (Python's, for Ctrl-C) is left in
// place, and the program's check just before the rename can keep the
// earlier file.
TEST(ReplaceFile, LeavesTheProgramsHandlerAndAsksItsCheck) {
    TempDir dir;
    std::string target = dir.file("out.bin");
    write_file(target, "old");
    struct sigaction own {}, previous {}, now {};
    own.sa_handler = own_handler;
    ASSERT_EQ(sigaction(SIGINT, &own, &previous), 0);
    // A check that returns false makes the commit fail with EINTR and keep the earlier file.
    set_commit_check([] { return false; });
    FileReplacement r;
    ASSERT_EQ(begin_replacement(target.c_str(), r), 0);
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, own_handler);
    write_file(r.write_path, "new");
    EXPECT_EQ(commit_replacement(r), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"out.bin"});
    // The check and the signal handler belong to the whole process, so both are put back for the
    // tests that follow.
    set_commit_check(nullptr);
    sigaction(SIGINT, &previous, nullptr);
}

TEST(ReplaceFile, KeepsModeOfReplacedFile) {
    TempDir dir;
    std::string target = dir.file("out.bin");
    write_file(target, "old");
    // The mode is set explicitly, since the one the file was created with depends on the umask.
    chmod(target.c_str(), 0640);
    FileReplacement r;
    ASSERT_EQ(begin_replacement(target.c_str(), r), 0);
    write_file(r.write_path, "new");
    ASSERT_EQ(commit_replacement(r), 0);
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(ReplaceFile, SymbolicLinkIsFollowedAndKept) {
    TempDir dir;
    std::string real = dir.file("real.bin");
    std::string link = dir.file("link.bin");
    write_file(real, "old");
    // The relative link text is resolved from the directory of the link, not from the working
    // directory.
    ASSERT_EQ(symlink("real.bin", link.c_str()), 0);
    FileReplacement r;
    ASSERT_EQ(begin_replacement(link.c_str(), r), 0);
    write_file(r.write_path, "new");
    ASSERT_EQ(commit_replacement(r), 0);
    struct stat info;
    // lstat looks at the link itself; stat would follow it and could not show whether the link had
    // been replaced by a file.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(read_file(real), "new");
}

TEST(ReplaceFile, DeviceIsWrittenDirectly) {
    FileReplacement r;
    ASSERT_EQ(begin_replacement("/dev/null", r), 0);
    EXPECT_TRUE(r.direct);
    EXPECT_EQ(r.write_path, "/dev/null");
    EXPECT_EQ(commit_replacement(r), 0);
}

// /dev/stdout on a pipe leads through /proc to a link whose text
// ("pipe:[123]") is no path: what the name opens decides, and it is written
// under its own name.
TEST(ReplaceFile, LinkToAPipeIsWrittenDirectlyUnderItsName) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TempDir dir;
    std::string link = dir.file("out");
    // Opening this /proc entry opens the pipe's write end again, which gives a name in the file
    // system that leads to a pipe.
    ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), link.c_str()), 0);
    FileReplacement r;
    ASSERT_EQ(begin_replacement(link.c_str(), r), 0);
    EXPECT_TRUE(r.direct);
    EXPECT_EQ(r.write_path, link);
    write_file(r.write_path, "bytes");
    EXPECT_EQ(commit_replacement(r), 0);
    // Zeroed so that the five bytes read end in a terminator for the string comparison.
    char received[16] = {};
    EXPECT_EQ(read(fds[0], received, sizeof received), 5);
    EXPECT_STREQ(received, "bytes");
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"out"});
    close(fds[0]);
    close(fds[1]);
}

// Nothing may be created on the way: the temporary file would otherwise go
// into the working directory.
TEST(ReplaceFile, EmptyNameFailsAtOnce) {
    TempDir dir;
    std::string previous(4096, '\0');
    ASSERT_NE(getcwd(previous.data(), previous.size()), nullptr);
    // Moves into the empty directory so that a stray temporary file would show up in the listing
    // below.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    FileReplacement r;
    errno = 0;
    int result = begin_replacement("", r);
    // Saved at once, because the chdir back may change errno. The checks wait until the working
    // directory is restored, so a failing one cannot leave the process in the temporary directory.
    int error = errno;
    ASSERT_EQ(chdir(previous.c_str()), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(r.write_path.empty());
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{});
}

// The failure must come from begin_replacement, before the caller has written any data.
TEST(ReplaceFile, MissingDirectoryFails) {
    TempDir dir;
    FileReplacement r;
    EXPECT_EQ(begin_replacement(dir.file("no/such/dir/out.bin").c_str(), r), -1);
}

}  // namespace
