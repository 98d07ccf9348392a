// Opening an image: mapping it where its bytes are the cells, decoding it
// elsewhere, and refusing cells that no builder writes.

#include "image_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "mapped_file.h"

namespace combtrie {

namespace {

constexpr uint64_t kMostCells = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kTrailingFreeCells = 4;

// The file's bytes are the cells exactly when the host is little-endian and
// a cell is two packed 32-bit integers.
constexpr bool kBytesAreCells = std::endian::native == std::endian::little && offsetof(Unit, check) == 4;

int32_t get_little_endian(const unsigned char* bytes) {
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[i];
    return static_cast<int32_t>(bits);
}

Unit decode_cell(const unsigned char* bytes) { return {get_little_endian(bytes), get_little_endian(bytes + 4)}; }

bool is_free(const Unit& cell) { return cell.base == 0 && cell.check == 0; }

bool whole_number_of_cells(uint64_t length) {
    return length % sizeof(Unit) == 0 && length / sizeof(Unit) <= kMostCells;
}

// Decodes whole cells as they are read, appending them to `cells`.
int read_cells(int fd, std::vector<Unit>& cells) {
    unsigned char chunk[65536];
    size_t pending = 0;  // bytes of a cell cut by the end of a read, kept at the front of chunk
    for (;;) {
        ssize_t got = ::read(fd, chunk + pending, sizeof chunk - pending);
        if (got < 0) {
            if (errno == EINTR) continue;
            return kImageReadFailed;
        }
        size_t available = pending + static_cast<size_t>(got);
        size_t whole = available / sizeof(Unit);
        if (cells.size() + whole > kMostCells) return kImageBadLength;
        for (size_t i = 0; i < whole; ++i) cells.push_back(decode_cell(chunk + sizeof(Unit) * i));
        pending = available - whole * sizeof(Unit);
        std::memmove(chunk, chunk + whole * sizeof(Unit), pending);
        if (got == 0) break;
    }
    return pending == 0 ? kImageOk : kImageBadLength;
}

}  // namespace

int whole_image_problem(std::span<const Unit> cells) {
    if (cells.size() < 1 + kTrailingFreeCells) return kImageTooShort;
    if (cells[0].base != 1 || cells[0].check != 0) return kImageNoRoot;
    // The builder's image ends with its highest cell in use and four free
    // cells; a file cut anywhere else shows another tail.
    const size_t size = cells.size();
    for (size_t i = size - kTrailingFreeCells; i < size; ++i) {
        if (!is_free(cells[i])) return kImageBadTail;
    }
    if (is_free(cells[size - kTrailingFreeCells - 1])) return kImageBadTail;
    return kImageOk;
}

ImageReader::ImageReader() = default;
ImageReader::~ImageReader() = default;

// The vector's buffer and the mapping stay where they are when moved, so the
// cell pointer stays valid.
ImageReader::ImageReader(ImageReader&& other) noexcept { *this = std::move(other); }

ImageReader& ImageReader::operator=(ImageReader&& other) noexcept {
    if (this == &other) return *this;
    cells_ = other.cells_;
    size_ = other.size_;
    file_ = std::move(other.file_);
    decoded_ = std::move(other.decoded_);
    links_ = std::move(other.links_);
    other.cells_ = nullptr;
    other.size_ = 0;
    other.decoded_.clear();
    return *this;
}

bool ImageReader::mapped() const { return file_ != nullptr && size_ > 0; }

void ImageReader::release_cells(uint64_t begin, uint64_t end) const {
    end = std::min<uint64_t>(end, size_);
    if (mapped() && begin < end) file_->release(static_cast<size_t>(begin) * sizeof(Unit), static_cast<size_t>(end) * sizeof(Unit));
}

void ImageReader::clear() {
    cells_ = nullptr;
    size_ = 0;
    file_.reset();
    std::vector<Unit>().swap(decoded_);
    links_.reset();
}

int ImageReader::accept(ImageShape shape) {
    try {
        links_ = std::make_unique<LazyLinks>();
    } catch (const std::bad_alloc&) {
        clear();
        return kImageNoMemory;
    }
    if (shape == ImageShape::any) return kImageOk;
    int problem = whole_image_problem(cells());
    if (problem != kImageOk) clear();
    return problem;
}

int ImageReader::load(const char* file_name, ImageShape shape) {
    clear();
    int fd = ::open(file_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kImageCannotOpen;
    int result = read_descriptor(fd);
    int error = errno;
    ::close(fd);
    errno = error;
    if (result != kImageOk) {
        clear();
        return result;
    }
    return accept(shape);
}

// A regular file is mapped when its bytes are the cells; anything else is
// decoded as it is read, so that the raw bytes and the cells are never held
// at the same time.
int ImageReader::read_descriptor(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return kImageReadFailed;
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return kImageReadFailed;
    }
    const bool regular = S_ISREG(info.st_mode);
    if (regular && !whole_number_of_cells(static_cast<uint64_t>(info.st_size))) return kImageBadLength;
    try {
        if (regular && kBytesAreCells && info.st_size > 0) {
            auto file = std::make_unique<MappedFile>();
            int opened = file->open_descriptor(fd);
            if (opened == kMapNoMemory) return kImageNoMemory;
            if (opened != kMapOk) return kImageReadFailed;
            if (!file->mapped()) return decode(file->data(), file->size());
            if (!whole_number_of_cells(file->size())) return kImageBadLength;  // it changed since fstat
            cells_ = reinterpret_cast<const Unit*>(file->data());
            size_ = static_cast<uint32_t>(file->size() / sizeof(Unit));
            file_ = std::move(file);
            return kImageOk;
        }
        std::vector<Unit> cells;
        if (regular) cells.reserve(static_cast<size_t>(info.st_size) / sizeof(Unit));
        int result = read_cells(fd, cells);
        if (result != kImageOk) return result;
        decoded_ = std::move(cells);
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    }
    cells_ = decoded_.data();
    size_ = static_cast<uint32_t>(decoded_.size());
    return kImageOk;
}

int ImageReader::decode(const unsigned char* bytes, size_t length) {
    if (!whole_number_of_cells(length)) return kImageBadLength;
    try {
        decoded_.resize(length / sizeof(Unit));
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    }
    for (size_t i = 0; i < decoded_.size(); ++i) decoded_[i] = decode_cell(bytes + sizeof(Unit) * i);
    cells_ = decoded_.data();
    size_ = static_cast<uint32_t>(decoded_.size());
    return kImageOk;
}

int ImageReader::load_bytes(const void* data, size_t length, ImageShape shape) {
    clear();
    int result = decode(static_cast<const unsigned char*>(data), length);
    if (result != kImageOk) {
        clear();
        return result;
    }
    return accept(shape);
}

int ImageReader::assign(const Unit* cells, uint32_t size, ImageShape shape) {
    clear();
    try {
        decoded_.assign(cells, cells + size);
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    }
    cells_ = decoded_.data();
    size_ = size;
    return accept(shape);
}

}  // namespace combtrie
