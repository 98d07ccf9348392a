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
    std::string stdin_file;          // when set, standard input is this file opened for reading (no pipe)
    uint64_t address_space_limit = 0;  // RLIMIT_AS for the child in bytes, 0 for none
    uint64_t file_size_limit = 0;    // RLIMIT_FSIZE for the child in bytes, 0 for none
    std::string working_directory;   // empty: the test's own
    // When the test runs as root, run the child as the unprivileged user and
    // group kUnprivilegedId, so that file permissions hold for it; it then
    // needs search rights on every directory it uses.
    bool drop_root = false;
};

inline constexpr unsigned kUnprivilegedId = 65534;  // nobody / nogroup

#if defined(__SANITIZE_ADDRESS__)
#define COMBTRIE_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COMBTRIE_TEST_UNDER_SANITIZER 1
#endif
#endif

// Address-space limits cannot be tested under the address sanitizer, whose
// shadow memory alone needs more than any such limit: those tests skip,
// giving this reason.
#ifdef COMBTRIE_TEST_UNDER_SANITIZER
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
inline constexpr const char* kNoAddressSpaceLimit =
    "the address sanitizer's shadow memory needs more address space than the limit leaves";

// Empty when file permissions bind the children that run with drop_root: the
// test does not run as root, or its children can become kUnprivilegedId.
// Otherwise the reason, for a test that relies on them to skip with.
std::string why_permissions_do_not_bind();

// Runs argv[0] (a path) with the arguments argv[1..] and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child that runs while the test goes on: its standard input stays open
// (unless close_stdin is set; stdin_data is not used) so that the test can
// feed it slowly, watch it and signal it halfway. A child still running when
// the object goes away is killed.
class RunningProcess {
public:
    RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    int pid() const { return pid_; }
    // Writes all of `data` to the child's standard input; false when the
    // child no longer reads it.
    bool write_input(const std::string& data);
    void close_input();
    void send_signal(int signal_number);
    // Reads what the child has written so far, waiting up to timeout_ms for
    // something to arrive.
    void collect_output(int timeout_ms);
    // True once the child has ended (it is then reaped; finish() still
    // gives its result). A stopped child has not ended.
    bool exited();
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }
    // Closes standard input, reads the rest of the output and waits for the
    // child to end.
    ProcessResult finish();

private:
    int pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    bool reaped_ = false;
    bool finished_ = false;
    ProcessResult result_;
};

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

// Copies the program at `path` into `dir` (searchable by everyone) and
// returns the copy's path: a child whose root rights were dropped can run it
// wherever the build tree lies (a clone under a private directory is out of
// its reach).
std::string program_for_unprivileged(const std::string& path, const TempDir& dir);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// Names of the entries of a directory, sorted, without "." and "..".
std::vector<std::string> list_directory(const std::string& path);
