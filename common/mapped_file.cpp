/*
 * Holds a file's bytes either as a shared read-only mapping or as a copy in a string, behind one
 * pointer and size. Both path functions open a descriptor and pass it to the same loader, which
 * tries the mapping first if allowed and otherwise reads to the end. The mapped flag decides
 * whether closing must unmap, so it always has to agree with where the pointer leads.
 */
#include "mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

MappedFile::~MappedFile() { close(); }

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this == &other) return *this;
    close();
    mapped_ = other.mapped_;
    size_ = other.size_;
    if (mapped_) {
        data_ = other.data_;
    } else {
        copy_ = std::move(other.copy_);
        // A short string may keep its bytes inside the object itself, so the pointer must be taken
        // from the new string after the move.
        data_ = reinterpret_cast<const unsigned char*>(copy_.data());
    }
    other.data_ = nullptr;
    other.size_ = 0;
    // Without this reset both objects would unmap the same pages.
    other.mapped_ = false;
    other.copy_.clear();
    return *this;
}

void MappedFile::close() {
    if (mapped_) munmap(const_cast<unsigned char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
    // Swapping with an empty temporary frees the copy's memory, which clear() need not do.
    std::string().swap(copy_);
}

void MappedFile::release(size_t begin, size_t end) const {
    if (!mapped_) return;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The start rounds up and the end rounds down to whole pages. With 4096-byte pages, [100,
    // 9000) of a larger file gives [4096, 8192).
    const size_t first = (begin + page - 1) / page * page;
    const size_t last = std::min(end, size_) / page * page;
    // Advice only: a page that stays resident costs memory, never a wrong byte.
    if (first < last) (void)madvise(const_cast<unsigned char*>(data_) + first, last - first, MADV_DONTNEED);
}

namespace {

template <typename Use>
int with_descriptor(const char* path, Use use) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kMapCannotOpen;
    int result = use(fd);
    // The close call may overwrite errno, which callers read to learn why the load failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
}

}  // namespace

int MappedFile::open(const char* path) {
    close();
    return with_descriptor(path, [this](int fd) { return open_descriptor(fd); });
}

int MappedFile::read(const char* path) {
    close();
    return with_descriptor(path, [this](int fd) { return open_descriptor(fd, false); });
}

int MappedFile::open_descriptor(int fd, bool map) {
    close();
    struct stat info;
    if (fstat(fd, &info) != 0) return kMapReadFailed;
    if (S_ISDIR(info.st_mode)) {
        // fstat succeeded, so errno has to be set by hand here.
        errno = EISDIR;
        return kMapReadFailed;
    }
    // mmap rejects a length of zero, so an empty file takes the reading path.
    if (map && S_ISREG(info.st_mode) && info.st_size > 0) {
        void* pages = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (pages != MAP_FAILED) {
            data_ = static_cast<const unsigned char*>(pages);
            size_ = static_cast<size_t>(info.st_size);
            mapped_ = true;
            return kMapOk;
        }
    }
    // Not mappable (or an empty file, or not to be mapped): read what there
    // is, into room for the whole of a regular file at once.
    try {
        // The reservation only saves regrowth; the loop reads until the end whatever size was
        // reported.
        if (S_ISREG(info.st_mode) && info.st_size > 0) copy_.reserve(static_cast<size_t>(info.st_size) + 1);
        char chunk[65536];
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) continue;
                close();
                return kMapReadFailed;
            }
            if (got == 0) break;
            copy_.append(chunk, static_cast<size_t>(got));
        }
    } catch (const std::bad_alloc&) {
        close();
        return kMapNoMemory;
    }
    data_ = reinterpret_cast<const unsigned char*>(copy_.data());
    size_ = copy_.size();
    return kMapOk;
}
