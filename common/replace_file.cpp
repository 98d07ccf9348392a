#include "replace_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary file of the replacement in progress, kept in a fixed buffer so
// that a signal handler can remove it without allocating.
char pending_temp[4096];
volatile std::sig_atomic_t have_pending_temp = 0;

void remove_pending_temp_and_reraise(int signal_number) {
    remove_pending_replacement();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void remember_pending_temp(const std::string& path) {
    if (path.size() >= sizeof pending_temp) return;
    std::memcpy(pending_temp, path.c_str(), path.size() + 1);
    have_pending_temp = 1;
    static bool handlers_installed = false;
    if (!handlers_installed) {
        handlers_installed = true;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            struct sigaction current;
            if (sigaction(s, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
                current.sa_handler == SIG_DFL)
                std::signal(s, remove_pending_temp_and_reraise);
        }
        // Past a file size limit (ulimit -f) a write then fails like one on
        // a full disk and is reported, instead of the signal ending the
        // process with the temporary file left behind.
        std::signal(SIGXFSZ, SIG_IGN);
    }
}

void forget_pending_temp() { have_pending_temp = 0; }

bool (*commit_check)() = nullptr;

std::string directory_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links at `path` (each resolved against the directory of the
// link), so that the file replaced is the one the link names. A dangling link
// resolves to the path it names, which is then created.
std::string resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::string link(static_cast<std::string::size_type>(info.st_size) + 256, '\0');
        ssize_t length = readlink(path.c_str(), link.data(), link.size());
        if (length < 0) return path;
        link.resize(static_cast<std::string::size_type>(length));
        path = (link.empty() || link[0] == '/') ? link : directory_of(path) + "/" + link;
    }
    return path;
}

mode_t default_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

int begin_replacement(const char* path, FileReplacement& replacement) {
    replacement = FileReplacement{};
    // No file can have the empty name; without this its temporary file would
    // be made in the working directory and only the final rename would fail.
    if (path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    // What the name opens decides, not the text of its links: /dev/stdout
    // leads through /proc to a link such as "pipe:[123]", which is no path.
    struct stat info;
    bool exists = stat(path, &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        replacement.direct = true;
        replacement.target = replacement.write_path = path;
        return 0;
    }
    replacement.target = resolve_links(path);

    std::string pattern = directory_of(replacement.target) + "/." +
                          base_name_of(replacement.target) + ".tmpXXXXXX";
    // The signals that remove the temporary file wait while it exists but
    // is not yet recorded for the handler, so none can end the process in
    // between and leave the file behind.
    sigset_t handled, previous;
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, &previous);
    int fd = mkstemp(pattern.data());
    if (fd >= 0) remember_pending_temp(pattern);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return -1;
    replacement.write_path = pattern;
    mode_t mode = exists ? (info.st_mode & 07777) : default_file_mode();
    fchmod(fd, mode);
    close(fd);
    return 0;
}

int commit_replacement(FileReplacement& replacement) {
    if (replacement.direct || replacement.write_path.empty()) return 0;
    if (commit_check != nullptr && !commit_check()) {
        abandon_replacement(replacement);
        errno = EINTR;
        return -1;
    }
    if (rename(replacement.write_path.c_str(), replacement.target.c_str()) != 0) {
        int saved = errno;
        abandon_replacement(replacement);
        errno = saved;
        return -1;
    }
    replacement.write_path.clear();
    forget_pending_temp();
    return 0;
}

void remove_pending_replacement() {
    if (have_pending_temp) unlink(pending_temp);
}

void set_commit_check(bool (*may_commit)()) { commit_check = may_commit; }

void abandon_replacement(FileReplacement& replacement) {
    if (replacement.direct || replacement.write_path.empty()) return;
    unlink(replacement.write_path.c_str());
    replacement.write_path.clear();
    forget_pending_temp();
}
