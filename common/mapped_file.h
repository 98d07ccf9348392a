#pragma once
// A read-only view of a whole file's bytes. A regular file is mapped, so that
// opening costs no copy however large the file is and processes that open the
// same file share one copy in memory; anything that cannot be mapped (a pipe,
// a device, standard input) is read into memory instead. Errors are codes.

#include <cstddef>
#include <string>

enum : int {
    kMapOk = 0,
    kMapCannotOpen = -1,  // the file cannot be opened (errno says why)
    kMapReadFailed = -2,  // reading it failed part way (errno says why)
    kMapNoMemory = -3,
};

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;

    // Replaces the view by the whole content of `path` ("-" is not special:
    // it names a file). On failure the view is left empty.
    int open(const char* path);
    // The same, always reading the bytes into memory: a copy that another
    // program's change of the file cannot touch (a mapped file that shrinks
    // loses the pages past its new end, and reading one raises SIGBUS).
    int read(const char* path);
    // Replaces the view by everything that can be read from the descriptor,
    // mapping it when it is a regular file, unless `map` is false. The
    // descriptor stays open.
    int open_descriptor(int fd, bool map = true);
    // Drops the view.
    void close();
    // Gives back to the system the memory of the mapped pages that lie wholly
    // in bytes [begin, end); they are read from the file again if touched
    // later. No effect on a copy.
    void release(size_t begin, size_t end) const;

    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    // True when the bytes are the file's own pages, not a copy.
    bool mapped() const { return mapped_; }

private:
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    std::string copy_;  // the bytes, when they could not be mapped
};
