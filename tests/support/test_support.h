#pragma once
// Helpers shared by the tests: running a tool as a child process with given
// standard input, and scratch directories with small file utilities.

#include <cstdint>
#include <string>
#include <vector>

struct ProcessResult {
    int exit_code = -1;    // exit status as the shell shows it (0..255), or -1 when killed
    int signal = 0;        // the signal that ended the child, or 0
    std::string out;       // everything written to standard output
    std::string err;       // everything written to standard error
};

struct ProcessOptions {
    std::string stdin_data;          // fed to standard input, then closed
    bool close_stdin = false;        // start the child with descriptor 0 closed
    uint64_t address_space_limit = 0;  // RLIMIT_AS for the child in bytes, 0 for none
    std::string working_directory;   // empty: the test's own
};

// Runs argv[0] (a path) with the arguments argv[1..] and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// Names of the entries of a directory, sorted, without "." and "..".
std::vector<std::string> list_directory(const std::string& path);
