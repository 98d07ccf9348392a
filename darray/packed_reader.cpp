// Opening a packed file: its header checked against the file, the sections
// found, and the counts of key bits that turn a cell into its key number.

#include "packed_reader.h"

#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <new>
#include <unistd.h>

#include "mapped_file.h"
#include "packed_format.h"

using namespace packed;

namespace {

// Cells per entry of rank_. It must stay a multiple of 64, because accept and key_number step
// through a run in whole 64-bit words, 8 of them here.
constexpr uint64_t kCellsPerRank = 512;

// Rounds up by integer division: a multiple of kSectionAlign, zero included, comes back unchanged.
uint64_t align_up(uint64_t n) { return (n + kSectionAlign - 1) / kSectionAlign * kSectionAlign; }

// The sections as the counts of a header place them.
struct Layout {
    uint64_t cells_at, key_bits_at, records_at, tail_offsets_at, tail_at, size;
};

Layout layout_of(uint64_t keys, uint64_t cells, uint64_t tail_bytes, uint32_t record_bits) {
    Layout layout;
    // Records are packed bit by bit and only their total is rounded up to 64-bit words: 5 keys of
    // 15 bits take 75 bits, so 2 words.
    uint64_t record_words = (keys * record_bits + 63) / 64;
    uint64_t offset_words = (keys + kKeysPerTailOffset - 1) / kKeysPerTailOffset;
    layout.cells_at = align_up(kHeaderBytes);
    layout.key_bits_at = align_up(layout.cells_at + 4 * cells);
    // One key bit a cell, in whole words: 700 cells take 11 words, or 88 bytes.
    layout.records_at = align_up(layout.key_bits_at + 8 * ((cells + 63) / 64));
    layout.tail_offsets_at = layout.records_at + 8 * record_words;
    // The padding is added before rounding, so at least kRecordPadding bytes separate the tail
    // offsets from the tails.
    layout.tail_at = align_up(layout.tail_offsets_at + 8 * offset_words + kRecordPadding);
    layout.size = layout.tail_at + tail_bytes;
    return layout;
}

}  // namespace

bool starts_packed(const void* data, size_t length) {
    // The length test comes first, so that memcmp does not read past the end of shorter data.
    return length >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

bool file_starts_packed(const char* file_name) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
    int fd = ::open(file_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    unsigned char head[sizeof kMagic];
    // Anything but a regular file counts as 0 bytes read, which fails the length test below just
    // as a file shorter than the magic does.
    ssize_t got = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ::pread(fd, head, sizeof head, 0) : 0;
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof head) && starts_packed(head, sizeof head);
}

// Defined here, where mapped_file.h is included, because destroying file_ needs the complete
// MappedFile type.
PackedReader::PackedReader() = default;
PackedReader::~PackedReader() = default;
PackedReader::PackedReader(PackedReader&& other) noexcept { *this = std::move(other); }

// The pointers stay valid: the mapping and the vector's buffer do not move.
PackedReader& PackedReader::operator=(PackedReader&& other) noexcept {
    // Without this, the clear() at the end would empty the very reader being assigned to.
    if (this == &other) return *this;
    data_ = other.data_;
    size_ = other.size_;
    keys_ = other.keys_;
    cells_count_ = other.cells_count_;
    tail_bytes_ = other.tail_bytes_;
    value_bits_ = other.value_bits_;
    length_bits_ = other.length_bits_;
    tail_coding_ = other.tail_coding_;
    cells_ = other.cells_;
    key_bits_ = other.key_bits_;
    records_ = other.records_;
    tail_offsets_ = other.tail_offsets_;
    tail_ = other.tail_;
    rank_ = std::move(other.rank_);
    file_ = std::move(other.file_);
    copy_ = std::move(other.copy_);
    // The plain pointers were only copied, so other must forget them: the memory behind them now
    // belongs to this reader. With its key count at 0, other answers lookups as an empty reader.
    other.clear();
    return *this;
}

bool PackedReader::mapped() const { return file_ != nullptr && file_->mapped(); }

void PackedReader::clear() {
    data_ = cells_ = key_bits_ = records_ = tail_offsets_ = tail_ = nullptr;
    size_ = 0;
    keys_ = cells_count_ = tail_bytes_ = 0;
    value_bits_ = length_bits_ = tail_coding_ = 0;
    // Swapping with a temporary gives the memory back, where the vector's own clear() would keep
    // its capacity.
    std::vector<uint32_t>().swap(rank_);
    file_.reset();
    std::vector<unsigned char>().swap(copy_);
}

int PackedReader::load(const char* file_name) {
    clear();
    try {
        auto file = std::make_unique<MappedFile>();
        int opened = file->open(file_name);
        if (opened == kMapCannotOpen) return kPackedCannotOpen;
        if (opened == kMapNoMemory) return kPackedNoMemory;
        if (opened != kMapOk) return kPackedReadFailed;
        file_ = std::move(file);
        int accepted = accept(file_->data(), file_->size());
        // accept can fail at its last test with the fields already set, so a refusal has to be
        // followed by clear().
        if (accepted != kPackedOk) clear();
        return accepted;
    } catch (const std::bad_alloc&) {
        clear();
        return kPackedNoMemory;
    }
}

int PackedReader::load_bytes(const void* data, size_t length) {
    // This frees the previous copy before data is read, so data must not point into this reader's
    // own bytes.
    clear();
    try {
        const auto* bytes = static_cast<const unsigned char*>(data);
        copy_.assign(bytes, bytes + length);
        int accepted = accept(copy_.data(), copy_.size());
        if (accepted != kPackedOk) clear();
        return accepted;
    } catch (const std::bad_alloc&) {
        clear();
        return kPackedNoMemory;
    }
}

// The header must describe exactly this file: the layout follows from the
// counts, so every stored offset is compared with the one it implies.
int PackedReader::accept(const unsigned char* data, size_t length) {
    if (!starts_packed(data, length)) return kPackedNotPacked;
    // The magic alone does not prove a whole header, and the fixed offsets below are read without
    // further length tests.
    if (length < kHeaderBytes) return kPackedBadSize;
    if (get_u32(data + 8) != kVersion) return kPackedBadVersion;
    if (get_u32(data + 12) != kByteOrderMark) return kPackedBadByteOrder;
    if (get_u64(data + kFileSizeAt) != length) return kPackedBadSize;
    const uint64_t keys = get_u64(data + kKeysAt);
    const uint64_t cells = get_u64(data + kCellsCountAt);
    const uint64_t tail_bytes = get_u64(data + kTailBytesAt);
    const uint32_t value_bits = get_u32(data + kValueBitsAt);
    const uint32_t length_bits = get_u32(data + kLengthBitsAt);
    // At least one cell is required because walks begin by reading cell 0. A key takes one bit
    // among the cells, so there cannot be more keys than cells.
    if (cells == 0 || cells % kBlockCells != 0 || cells > kMostCells || keys > cells) return kPackedBadLayout;
    // Values and lengths are returned in 32-bit fields, so wider ones are refused. These limits
    // are tested before layout_of does arithmetic with the counts.
    if (value_bits > 32 || length_bits > 32 || tail_bytes > length) return kPackedBadLayout;
    const uint32_t tail_coding = get_u32(data + kTailCodingAt);
    if (tail_coding != kPlainTails && tail_coding != kMaskedTails) return kPackedBadLayout;
    if (get_u32(data + kReservedAt) != 0) return kPackedBadLayout;
    Layout layout = layout_of(keys, cells, tail_bytes, value_bits + length_bits);
    if (get_u64(data + kCellsOffsetAt) != layout.cells_at || get_u64(data + kKeyBitsOffsetAt) != layout.key_bits_at ||
        get_u64(data + kRecordsOffsetAt) != layout.records_at || get_u64(data + kTailOffsetAt) != layout.tail_at ||
        layout.size != length) {
        return kPackedBadLayout;
    }
    data_ = data;
    size_ = length;
    keys_ = keys;
    cells_count_ = cells;
    tail_bytes_ = tail_bytes;
    value_bits_ = value_bits;
    length_bits_ = length_bits;
    tail_coding_ = tail_coding;
    cells_ = data + layout.cells_at;
    key_bits_ = data + layout.key_bits_at;
    records_ = data + layout.records_at;
    tail_offsets_ = data + layout.tail_offsets_at;
    tail_ = data + layout.tail_at;

    // Key numbers: the key bits below each run of 512 cells. Their total
    // must be the key count, so that every number names a record.
    rank_.resize(cells / kCellsPerRank + 1);
    uint64_t total = 0;
    for (uint64_t word = 0; word < (cells + 63) / 64; ++word) {
        // Stored before this word's bits are added, so an entry counts only the runs before its
        // own: with 40 key bits in cells 0 to 511, rank_[0] is 0 and rank_[1] is 40.
        if (word % (kCellsPerRank / 64) == 0) rank_[word / (kCellsPerRank / 64)] = static_cast<uint32_t>(total);
        total += static_cast<uint64_t>(std::popcount(get_u64(key_bits_ + 8 * word)));
    }
    if (total != keys) return kPackedBadLayout;
    return kPackedOk;
}

// Counts the key bits below `cell`, which must be less than cells_count_. For cell 1100 that is
// rank_[2] for cells 0 to 1023, all of word 16, then the low 12 bits of word 17. The cell's own
// bit is left out, so numbers start at 0.
uint64_t PackedReader::key_number(uint64_t cell) const {
    uint64_t word = cell / 64;
    uint64_t number = rank_[cell / kCellsPerRank];
    for (uint64_t w = cell / kCellsPerRank * (kCellsPerRank / 64); w < word; ++w) {
        number += static_cast<uint64_t>(std::popcount(get_u64(key_bits_ + 8 * w)));
    }
    // When the cell is the first of its word the mask is 0 and nothing is added.
    uint64_t below = get_u64(key_bits_ + 8 * word) & ((uint64_t{1} << (cell % 64)) - 1);
    return number + static_cast<uint64_t>(std::popcount(below));
}

PackedReader::Key PackedReader::key(uint64_t number) const {
    // A cell past the last key bit gets the number keys_, which has no record.
    if (number >= keys_) return Key{0, 0, 0, false};
    const uint32_t record_bits = value_bits_ + length_bits_;
    uint64_t first = number / kKeysPerTailOffset * kKeysPerTailOffset;
    uint64_t tail = get_u64(tail_offsets_ + 8 * (number / kKeysPerTailOffset));
    // Only the first key of each group has a stored tail offset; the lengths of the keys before
    // this one are added to it. With a stored offset of 100 and lengths 5, 0 and 7, the group's
    // fourth tail starts at 112.
    for (uint64_t k = first; k < number; ++k) tail += get_bits(records_, k * record_bits + value_bits_, length_bits_);
    uint64_t at = number * record_bits;
    // The value comes first in a record and the length follows: with 10 value bits and 6 length
    // bits, record 3 has its value at bit 48 and its length at bit 58.
    auto value = static_cast<int32_t>(get_bits(records_, at, value_bits_));
    uint32_t length = get_bits(records_, at + value_bits_, length_bits_);
    // Testing tail first keeps the subtraction from wrapping below zero. An empty tail at the very
    // end of the section still counts as inside.
    bool inside = tail <= tail_bytes_ && length <= tail_bytes_ - tail;
    return Key{value, tail, length, inside};
}
