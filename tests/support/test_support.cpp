/*
 * Starts programs as child processes with pipes on their standard streams, and keeps the scratch
 * files the tests work on. Both ways of running a child go through one start routine, which forks,
 * wires the descriptors and hands the parent its pipe ends. The one-shot way then feeds input and
 * drains both outputs in a single poll loop. The stepwise way leaves each move to the test and
 * keeps its state between calls. Either way the outputs are read to their end before the child is
 * waited for, since a child stuck on a full pipe never exits.
 */
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The order matters: once setuid has given up root, the two group calls would be refused.
bool drop_root_rights() {
    return setgroups(0, nullptr) == 0 && setgid(kUnprivilegedId) == 0 && setuid(kUnprivilegedId) == 0;
}

// Runs in the forked child and never returns. Failed preparation ends with status 126, a failed
// execv with 127, and the parent sees either as an ordinary exit code. _exit leaves out the exit
// handlers and stdio buffers copied from the test.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const ProcessOptions& options,
                             int in_read, int out_write, int err_write) {
    // close_stdin wins over stdin_file, which wins over the pipe.
    if (options.close_stdin) {
        close(0);
    } else if (!options.stdin_file.empty()) {
        int fd = open(options.stdin_file.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
    } else {
        dup2(in_read, 0);
    }
    dup2(out_write, 1);
    dup2(err_write, 2);
    // This also closes the child's copies of the pipe ends. Holding the write end of its own
    // input, it would never see end of file there.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (options.address_space_limit != 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = options.address_space_limit;
        setrlimit(RLIMIT_AS, &limit);
    }
    if (options.file_size_limit != 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = options.file_size_limit;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Rights go before chdir, so the working directory must be reachable for the unprivileged
    // user, while stdin_file was still opened with the test's own rights.
    if (options.drop_root && geteuid() == 0) {
        if (!drop_root_rights()) _exit(126);
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(126);
    // execv wants a null-terminated array of pointers. These point into `argv`, which must hold at
    // least the program's path.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

struct ChildPipes {
    pid_t pid;
    int in_fd, out_fd, err_fd;  // the parent's ends
};

// The caller owns the three returned descriptors and must reap the pid.
ChildPipes start_child(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // exec_child does not return, so everything below runs in the parent alone.
    if (pid == 0) exec_child(argv, options, in_pipe[0], out_pipe[1], err_pipe[1]);

    // With an output's write end still open here, reading would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // read_available drains until EAGAIN, which needs non-blocking reads. The input end stays
    // blocking, as write_input expects.
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);

    // A SIGPIPE from a child that stops reading early must not end the test.
    signal(SIGPIPE, SIG_IGN);
    return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

// Appends what is available on `fd` to `text`; closes it and sets it to -1
// at its end.
void read_available(int& fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        ssize_t r = read(fd, buffer, sizeof buffer);
        if (r > 0) {
            text.append(buffer, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // EAGAIN only means empty for now; any other error closes the descriptor just as end of
        // file does.
        if (r == 0 || errno != EAGAIN) {
            close(fd);
            fd = -1;
        }
        return;
    }
}

// An exit with status 3 gives exit_code 3 and signal 0; a death by SIGKILL leaves exit_code at -1
// and sets signal to 9.
void record_status(int status, ProcessResult& result) {
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

void wait_for_exit(pid_t pid, ProcessResult& result) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    record_status(status, result);
}

}  // namespace

// Dropping rights cannot be undone, so a throwaway child tries it and reports through its exit
// status.
std::string why_permissions_do_not_bind() {
    if (geteuid() != 0) return "";
    pid_t pid = fork();
    if (pid < 0) return "running as root, and no child can be started to drop its rights";
    if (pid == 0) _exit(drop_root_rights() ? 0 : 1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return "running as root, which ignores file permissions, and a child cannot drop its rights to user " +
           std::to_string(kUnprivilegedId) + " (no CAP_SETUID or CAP_SETGID)";
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ChildPipes child = start_child(argv, options);
    pid_t pid = child.pid;
    int in_pipe[2] = {-1, child.in_fd}, out_pipe[2] = {child.out_fd, -1}, err_pipe[2] = {child.err_fd, -1};
    // A blocking write could hang while the child itself waits for room in its output pipe.
    set_nonblocking(in_pipe[1]);

    ProcessResult result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.stdin_data.empty() || options.close_stdin) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    char buffer[65536];
    while (out_fd >= 0 || err_fd >= 0) {
        struct pollfd fds[3];
        int n = 0;
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // A hang-up or error also sets revents; the read or write below then reports it.
            if (fds[i].revents == 0) continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // An error such as EPIPE means the child reads no more: the rest counts as
                // written, so the input gets closed.
                if (w < 0 && errno != EAGAIN) written = options.stdin_data.size();
                if (written == options.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
            } else {
                ssize_t r = read(fd, buffer, sizeof buffer);
                if (r > 0) {
                    (fd == out_fd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
                } else if (r == 0 || errno != EAGAIN) {
                    close(fd);
                    (fd == out_fd ? out_fd : err_fd) = -1;
                }
            }
        }
    }
    // The child may end its outputs before taking all its input.
    if (in_fd >= 0) close(in_fd);
    wait_for_exit(pid, result);
    return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ChildPipes child = start_child(argv, options);
    pid_ = child.pid;
    in_fd_ = child.in_fd;
    out_fd_ = child.out_fd;
    err_fd_ = child.err_fd;
    if (options.close_stdin) close_input();
}

// Killing comes first, because finish() waits for the child to end.
RunningProcess::~RunningProcess() {
    if (!finished_) {
        if (!reaped_) kill(pid_, SIGKILL);
        finish();
    }
}

// The pipe blocks, so this waits for a slow reader. After a false return part of the data may have
// arrived.
bool RunningProcess::write_input(const std::string& data) {
    size_t written = 0;
    while (in_fd_ >= 0 && written < data.size()) {
        ssize_t w = write(in_fd_, data.data() + written, data.size() - written);
        if (w > 0) {
            written += static_cast<size_t>(w);
        } else if (w < 0 && errno != EINTR) {
            return false;
        }
    }
    return written == data.size();
}

void RunningProcess::close_input() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

// A reaped pid may already belong to another process.
void RunningProcess::send_signal(int signal_number) {
    if (!reaped_) kill(pid_, signal_number);
}

void RunningProcess::collect_output(int timeout_ms) {
    struct pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return;
    // Timeout and interruption both return without data; finish() simply calls again.
    if (poll(fds, n, timeout_ms) <= 0) return;
    if (out_fd_ >= 0) read_available(out_fd_, result_.out);
    if (err_fd_ >= 0) read_available(err_fd_, result_.err);
}

bool RunningProcess::exited() {
    if (reaped_) return true;
    int status = 0;
    // Without WUNTRACED a stopped child is not reported, and a running one gives 0.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    record_status(status, result_);
    reaped_ = true;
    return true;
}

// Input closes first, so that a child reading to end of file can end. A second call returns the
// same result.
ProcessResult RunningProcess::finish() {
    close_input();
    while (out_fd_ >= 0 || err_fd_ >= 0) collect_output(-1);
    if (!reaped_) wait_for_exit(pid_, result_);
    reaped_ = true;
    finished_ = true;
    return result_;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp fills in the X's in place.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/combtrie-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

namespace {
void remove_tree(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a link is removed and its target stays.
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        // A test may have taken away the rights needed to list and empty the directory.
        chmod(path.c_str(), 0700);
        for (const std::string& name : list_directory(path)) remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}
}  // namespace

TempDir::~TempDir() { remove_tree(path_); }

std::string program_for_unprivileged(const std::string& path, const TempDir& dir) {
    // mkdtemp makes the directory for its owner only.
    chmod(dir.path().c_str(), 0755);
    // Without a slash rfind gives npos, and npos + 1 is 0: the whole path is the name.
    std::string copy = dir.file(path.substr(path.rfind('/') + 1));
    write_file(copy, read_file(path));
    chmod(copy.c_str(), 0755);
    return copy;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A dangling link counts as existing.
bool file_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> list_directory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}
