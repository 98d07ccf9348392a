// Opening a packed file: its header checked against the file, the sections
// found, and the counts of key bits that turn a cell into its key number.

#include "packed_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <new>
#include <unistd.h>

#include "mapped_file.h"
#include "packed_format.h"

namespace combtrie {

using namespace packed;

namespace {

// The next multiple of kSectionAlign, with a multiple left as it is. Were the alignment 64, 65
// would give 128 and 128 would stay 128.
uint64_t align_up(uint64_t n) { return (n + kSectionAlign - 1) / kSectionAlign * kSectionAlign; }

// The sections as the counts of a header place them.
struct Layout {
    // Byte offsets from the start of the file, in file order; size is the end of the tail section
    // and so the length the whole file must have.
    uint64_t cells_at, key_bits_at, records_at, anchors_at, base_bits_at, parents_at, key_cells_at, links_at, tail_at,
        size;
};

// Rounds up to whole 64-bit words: 0 bits take none, 64 take one, 65 take two.
uint64_t words_of(uint64_t bits) { return (bits + 63) / 64; }

// The counts are at most 2^29 and the widths 32 bits at most (checked
// before), so no product overflows.
Layout layout_of(uint64_t keys, uint64_t cells, uint64_t tail_bytes, uint32_t record_bits, bool anchored,
                 uint64_t parents, uint32_t cell_bits) {
    // Each section starts from the end of the one before, so a change to one size moves all that
    // follow, and accept then refuses files whose stored offsets were worked out the old way.
    Layout layout;
    layout.cells_at = align_up(kHeaderBytes);
    layout.key_bits_at = align_up(layout.cells_at + 4 * cells);
    layout.records_at = align_up(layout.key_bits_at + 8 * words_of(cells));
    // Records are packed bit by bit but end on a whole word, so the anchors follow without further
    // rounding: 10 records of 20 bits are 200 bits, 4 words, 32 bytes.
    layout.anchors_at = layout.records_at + 8 * words_of(keys * record_bits);
    // One anchor for each started group of kKeysPerAnchor keys, and none when the records carry
    // their own tail offsets.
    const uint64_t anchors = anchored ? (keys + kKeysPerAnchor - 1) / kKeysPerAnchor : 0;
    // The padding is added before rounding, so at least kRecordPadding bytes always separate the
    // last packed field from the next section.
    layout.base_bits_at = align_up(layout.anchors_at + 8 * anchors + kRecordPadding);
    layout.parents_at = align_up(layout.base_bits_at + 8 * words_of(cells));
    layout.key_cells_at = align_up(layout.parents_at + 8 * words_of(parents * cell_bits) + kRecordPadding);
    layout.links_at = align_up(layout.key_cells_at + 8 * words_of(keys * cell_bits) + kRecordPadding);
    // The links section is two byte arrays end to end: one byte a cell, then one byte a parent,
    // which accept reaches through first_bytes_.
    layout.tail_at = align_up(layout.links_at + cells + parents);
    layout.size = layout.tail_at + tail_bytes;
    return layout;
}

// The set bits below each 64-bit word of a bit section (4 bytes a word: a
// count at any cell is then one word's bits away); their total.
uint64_t count_bits(const unsigned char* bits, uint64_t cells, std::vector<uint32_t>& rank) {
    const uint64_t words = (cells + 63) / 64;
    // The extra last entry holds the total. Words with 3 and 5 bits set give 0, 3, 8.
    rank.resize(words + 1);
    uint64_t total = 0;
    for (uint64_t word = 0; word < words; ++word) {
        // Stored before this word's own bits are added, since rank_of counts those itself, up to
        // the cell asked for.
        rank[word] = static_cast<uint32_t>(total);
        total += static_cast<uint64_t>(std::popcount(get_u64(bits + 8 * word)));
    }
    rank[words] = static_cast<uint32_t>(total);
    return total;
}

}  // namespace

bool starts_packed(const void* data, size_t length) {
    // The length is tested first so that memcmp never reads past a shorter buffer.
    return length >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

bool file_starts_packed(const char* file_name) {
    // Without O_NONBLOCK, opening a pipe that has no writer would wait here, before fstat can tell
    // that it is not a regular file.
    int fd = ::open(file_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    unsigned char head[sizeof kMagic];
    // Anything but a regular file counts as 0 bytes read. That, a short file and a failed read
    // (-1) all miss the full magic length below.
    ssize_t got = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ::pread(fd, head, sizeof head, 0) : 0;
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof head) && starts_packed(head, sizeof head);
}

PackedReader::PackedReader() = default;
PackedReader::~PackedReader() = default;
// The members' initializers have already made this reader empty, so the assignment has nothing old
// to release.
PackedReader::PackedReader(PackedReader&& other) noexcept { *this = std::move(other); }

// The pointers stay valid: the mapping and the vector's buffer do not move.
PackedReader& PackedReader::operator=(PackedReader&& other) noexcept {
    // Moving onto itself would otherwise end in other.clear() and lose the content.
    if (this == &other) return *this;
    data_ = other.data_;
    size_ = other.size_;
    keys_ = other.keys_;
    cells_count_ = other.cells_count_;
    tail_bytes_ = other.tail_bytes_;
    tail_units_ = other.tail_units_;
    tail_code_ = std::move(other.tail_code_);
    value_bits_ = other.value_bits_;
    length_bits_ = other.length_bits_;
    tail_coding_ = other.tail_coding_;
    value_kind_ = other.value_kind_;
    common_value_ = other.common_value_;
    id_bits_ = other.id_bits_;
    cell_bits_ = other.cell_bits_;
    base_bits_ = other.base_bits_;
    parents_ = other.parents_;
    key_cells_ = other.key_cells_;
    links_ = other.links_;
    first_bytes_ = other.first_bytes_;
    base_rank_ = std::move(other.base_rank_);
    cells_ = other.cells_;
    key_bits_ = other.key_bits_;
    records_ = other.records_;
    offset_bits_ = other.offset_bits_;
    anchors_ = other.anchors_;
    tail_ = other.tail_;
    rank_ = std::move(other.rank_);
    file_ = std::move(other.file_);
    copy_ = std::move(other.copy_);
    // Only after the owners have moved: it drops the other reader's plain pointers, which would
    // still point into memory this reader now owns.
    other.clear();
    return *this;
}

// Also false for a reader filled by load_bytes, which has no file_.
bool PackedReader::mapped() const { return file_ != nullptr && file_->mapped(); }

// Drops the owners and all pointers into them together. Swapping with empty vectors gives their
// memory back, where vector::clear would keep the capacity. With keys_ and cells_count_ at 0,
// record and first_byte answer "none" before touching a null pointer.
void PackedReader::clear() {
    data_ = cells_ = key_bits_ = records_ = anchors_ = tail_ = base_bits_ = parents_ = key_cells_ = links_ = first_bytes_ = nullptr;
    size_ = 0;
    keys_ = cells_count_ = tail_bytes_ = tail_units_ = 0;
    tail_code_.reset();
    value_bits_ = length_bits_ = tail_coding_ = value_kind_ = common_value_ = id_bits_ = cell_bits_ = offset_bits_ = 0;
    std::vector<uint32_t>().swap(rank_);
    std::vector<uint32_t>().swap(base_rank_);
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
        // Kept before accept runs, because accept stores pointers into this file's bytes; if it
        // refuses them, clear releases both.
        file_ = std::move(file);
        int accepted = accept(file_->data(), file_->size());
        if (accepted != kPackedOk) clear();
        return accepted;
    } catch (const std::bad_alloc&) {
        clear();
        return kPackedNoMemory;
    }
}

int PackedReader::load_bytes(const void* data, size_t length) {
    clear();
    try {
        const auto* bytes = static_cast<const unsigned char*>(data);
        // The sections must point into the reader's own copy, so accept is given copy_ and the
        // caller's buffer is not needed afterwards.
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
    if (length < 12) return kPackedBadSize;
    // The version is judged before the full header length, so a short file with an older version
    // number is reported as old, not as cut off. Reading it needs bytes 8 to 11, hence the test
    // for 12.
    const uint32_t version = get_u32(data + 8);
    if (version != kVersion) return version < kVersion && version >= 1 ? kPackedOldVersion : kPackedBadVersion;
    if (length < kHeaderBytes) return kPackedBadSize;
    if (get_u32(data + 12) != kByteOrderMark) return kPackedBadByteOrder;
    if (get_u64(data + kFileSizeAt) != length) return kPackedBadSize;
    const uint64_t keys = get_u64(data + kKeysAt);
    const uint64_t cells = get_u64(data + kCellsCountAt);
    const uint64_t tail_bytes = get_u64(data + kTailBytesAt);
    const uint32_t value_bits = get_u32(data + kValueBitsAt);
    const uint32_t length_bits = get_u32(data + kLengthBitsAt);
    const uint32_t value_kind = get_u32(data + kValueKindAt);
    const uint32_t id_bits = get_u32(data + kIdBitsAt);
    const uint32_t common_value = get_u32(data + kCommonValueAt);
    const uint64_t parents = get_u64(data + kParentsAt);
    const uint32_t cell_bits = get_u32(data + kCellBitsAt);
    const uint32_t offset_bits = get_u32(data + kTailOffsetBitsAt);
    // These bounds come before any arithmetic on the counts: layout_of relies on them, and cells
    // being nonzero keeps cells - 1 below from wrapping.
    if (cells == 0 || cells % kBlockCells != 0 || cells > kMostCells || keys > cells || parents > cells) {
        return kPackedBadLayout;
    }
    if (value_bits > 32 || length_bits > 32 || tail_bytes > length) return kPackedBadLayout;
    // Only stored values take up bits in a record; for the other kinds record() takes the value
    // from the id or from the header.
    if (value_kind > kOneValue || (value_kind != kStoredValues && value_bits != 0)) return kPackedBadLayout;
    if (value_kind != kOneValue && common_value != 0) return kPackedBadLayout;
    // Just wide enough for the largest id: 5 keys have ids up to 4 and need 3 bits, a single key
    // needs 0. No keys is handled apart, as 0 - 1 would wrap to 64 bits.
    if (id_bits != static_cast<uint32_t>(std::bit_width(keys == 0 ? 0 : keys - 1))) return kPackedBadLayout;
    if (cell_bits != static_cast<uint32_t>(std::bit_width(cells - 1))) return kPackedBadLayout;
    const uint32_t tail_coding = get_u32(data + kTailCodingAt);
    if (tail_coding != kPlainTails && tail_coding != kMaskedTails && tail_coding != kCodedTails) return kPackedBadLayout;
    if (tail_coding == kCodedTails && tail_bytes < kCodedOverhead) return kPackedBadLayout;
    // Coded tails are measured in bits of the stream, so 100 bytes beyond the overhead are 800
    // units. The check above keeps the subtraction from wrapping.
    const uint64_t tail_units = tail_coding == kCodedTails ? 8 * (tail_bytes - kCodedOverhead) : tail_bytes;
    // Zero means that the records hold no offsets and anchors are used. Otherwise the width must
    // also hold an offset equal to tail_units, where an empty tail may sit at the very end: 8
    // units need 4 bits, not 3.
    if (offset_bits != 0 && (tail_units == 0 || offset_bits != static_cast<uint32_t>(std::bit_width(tail_units)))) {
        return kPackedBadLayout;
    }
    Layout layout = layout_of(keys, cells, tail_bytes, value_bits + length_bits + offset_bits + id_bits,
                              offset_bits == 0, parents, cell_bits);
    if (get_u64(data + kCellsOffsetAt) != layout.cells_at || get_u64(data + kKeyBitsOffsetAt) != layout.key_bits_at ||
        get_u64(data + kRecordsOffsetAt) != layout.records_at ||
        get_u64(data + kBaseBitsOffsetAt) != layout.base_bits_at ||
        get_u64(data + kParentsOffsetAt) != layout.parents_at ||
        get_u64(data + kKeyCellsOffsetAt) != layout.key_cells_at || get_u64(data + kLinksOffsetAt) != layout.links_at ||
        get_u64(data + kTailOffsetAt) != layout.tail_at ||
        layout.size != length) {
        return kPackedBadLayout;
    }
    // The fields are set before the last checks, which may still fail; load and load_bytes then
    // call clear, so no half-accepted reader remains.
    data_ = data;
    size_ = length;
    keys_ = keys;
    cells_count_ = cells;
    tail_bytes_ = tail_bytes;
    tail_units_ = tail_units;
    value_bits_ = value_bits;
    length_bits_ = length_bits;
    tail_coding_ = tail_coding;
    value_kind_ = value_kind;
    common_value_ = common_value;
    id_bits_ = id_bits;
    cell_bits_ = cell_bits;
    cells_ = data + layout.cells_at;
    key_bits_ = data + layout.key_bits_at;
    records_ = data + layout.records_at;
    offset_bits_ = offset_bits;
    anchors_ = data + layout.anchors_at;
    base_bits_ = data + layout.base_bits_at;
    parents_ = data + layout.parents_at;
    key_cells_ = data + layout.key_cells_at;
    links_ = data + layout.links_at;
    first_bytes_ = links_ + cells;
    tail_ = data + layout.tail_at;
    // The section opens with the code lengths, from which the code is built; tail_ then steps past
    // them, so that tail offsets count from the start of the stream.
    if (tail_coding == kCodedTails) {
        auto code = std::make_unique<TailCode>();
        if (code->assign(tail_) != TailCodeError::kNone) return kPackedBadLayout;
        tail_code_ = std::move(code);
        tail_ += kCodeLengthsBytes;
    }

    // Key numbers: the key bits below each run of 512 cells. Their total
    // must be the key count, so that every number names a record; the base
    // bits' total is the count of parents, so that every base names one.
    if (count_bits(key_bits_, cells, rank_) != keys) return kPackedBadLayout;
    if (count_bits(base_bits_, cells, base_rank_) != parents) return kPackedBadLayout;
    return kPackedOk;
}


template <bool kEveryOffset>
PackedReader::Key PackedReader::record(uint64_t number) const {
    // A number past the last key gets an empty record with inside false, and nothing is read.
    if (number >= keys_) return Key{0, 0, 0, false, 0};
    // A record is value, length, offset and id, in that order, in bits. With widths 8, 4, 0 and
    // 10, record 3 starts at bit 66, its length at 74 and its id at 78.
    const uint64_t at = number * record_bits();
    uint32_t length = get_bits(records_, at + value_bits_, length_bits_);
    uint64_t tail = 0;
    if (offset_bits_ != 0) {
        tail = get_bits(records_, at + value_bits_ + length_bits_, offset_bits_);
    } else if (kEveryOffset || length != 0) {
        // The anchor gives the tail offset of its group's first key; the lengths of the keys
        // between are added to it. Were there 16 keys an anchor, key 35 would take anchor 2 and
        // add the lengths of keys 32, 33 and 34.
        const uint64_t first = number / kKeysPerAnchor * kKeysPerAnchor;
        tail = get_u64(anchors_ + 8 * (number / kKeysPerAnchor));
        for (uint64_t k = first; k < number; ++k) tail += get_bits(records_, k * record_bits() + value_bits_, length_bits_);
    }
    uint32_t id = get_bits(records_, at + value_bits_ + length_bits_ + offset_bits_, id_bits_);
    int32_t value = value_kind_ == kValuesAreIds ? static_cast<int32_t>(id)
                    : value_kind_ == kOneValue   ? static_cast<int32_t>(common_value_)
                                                 : static_cast<int32_t>(get_bits(records_, at, value_bits_));
    // Written as a subtraction because tail + length could wrap when the file holds a huge anchor;
    // the first test keeps the subtraction from going below zero.
    bool inside = tail <= tail_units_ && length <= tail_units_ - tail;
    return Key{value, tail, length, inside, id};
}

// Gives the real offset even of an empty tail, at the cost of the sum; key_to_read leaves it 0
// unless the records store offsets.
PackedReader::Key PackedReader::key(uint64_t number) const { return record<true>(number); }
PackedReader::Key PackedReader::key_to_read(uint64_t number) const { return record<false>(number); }

}  // namespace combtrie
