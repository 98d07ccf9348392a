/*
 * Opens an image in either of its two forms and passes each later request to the reader that holds
 * it. open_image() decides the form from the start of the file and loads it by path or from a copy
 * in memory. Results of the loaders are narrowed to the kOpen codes, while load_result and
 * error_number keep the detail for the error text. Lookups, listings, checks and counts then
 * branch on is_packed, so they need an OpenedImage that was opened with kOpenOk.
 */
#include "image_file.h"

#include <cerrno>
#include <new>

namespace {

// To be called only after a failed load: whatever has no case here, kImageOk included, comes out
// as kOpenNoMemory. A new loader result therefore needs a case of its own.
int load_problem(int loaded) {
    switch (loaded) {
    case combtrie::kImageCannotOpen:
        return kOpenCannotOpen;
    case combtrie::kImageReadFailed:
        return kOpenReadFailed;
    case combtrie::kImageBadLength:
        return kOpenBadLength;
    case combtrie::kImageTooShort:
    case combtrie::kImageNoRoot:
    case combtrie::kImageBadTail:
        return kOpenIncomplete;
    default:
        return kOpenNoMemory;
    }
}

}  // namespace

int read_file_copy(const char* path, MappedFile& file, int& error_number) {
    // Cleared first so that an error left by an earlier call is not reported, and saved right
    // after the read, before another call can change it.
    errno = 0;
    int read = file.read(path);
    error_number = errno;
    switch (read) {
    case kMapOk: return kOpenOk;
    case kMapCannotOpen: return kOpenCannotOpen;
    case kMapReadFailed: return kOpenReadFailed;
    default: return kOpenNoMemory;
    }
}

namespace {

// is_packed is set before loading, so it is true even when the load fails, and load_result then
// holds a kPacked code rather than a kImage one.
int open_packed(const char* path, OpenedImage& image, bool copy) {
    image.is_packed = true;
    int loaded;
    if (copy) {
        // The bytes are released at the end of this block, so nothing in image.packed may point
        // into them afterwards.
        MappedFile file;
        if (int read = read_file_copy(path, file, image.error_number); read != kOpenOk) return read;
        loaded = image.packed.load_bytes(file.data(), file.size());
    } else {
        errno = 0;
        loaded = image.packed.load(path);
        image.error_number = errno;
    }
    image.load_result = loaded;
    if (loaded == combtrie::kPackedCannotOpen) return kOpenCannotOpen;
    if (loaded == combtrie::kPackedReadFailed) return kOpenReadFailed;
    if (loaded == combtrie::kPackedNoMemory) return kOpenNoMemory;
    // Failures of reading and memory were sorted out above; what remains is a file that was read
    // but refused, for which packed_refusal_text() finds the words from load_result.
    return loaded == combtrie::kPackedOk ? kOpenOk : kOpenPackedRefused;
}

}  // namespace

int open_image(const char* path, OpenedImage& image, bool copy) {
    if (combtrie::file_starts_packed(path)) return open_packed(path, image, copy);
    int loaded;
    if (copy) {
        // The cells are decoded from the bytes read, which then go.
        MappedFile file;
        if (int read = read_file_copy(path, file, image.error_number); read != kOpenOk) return read;
        loaded = image.reader.load_bytes(file.data(), file.size());
    } else {
        errno = 0;
        loaded = image.reader.load(path);
        image.error_number = errno;
    }
    image.load_result = loaded;
    if (loaded != combtrie::kImageOk) return load_problem(loaded);
    // A load can succeed and still give no cells, so the empty file is caught here; load_result is
    // kImageOk in that case.
    if (image.reader.size() == 0) return kOpenEmpty;
    return kOpenOk;
}

// An unsound structure is a result, not an exception. The cell counts are filled in either way,
// but keys only when the structure is sound.
StructureCheck check_structure(const OpenedImage& image) {
    StructureCheck result;
    if (image.is_packed) {
        combtrie::PackedCheck check;
        // A result other than kPackedOk means that the check itself could not be carried out, and
        // is taken as a lack of memory. Damage is reported through sound() instead.
        if (image.packed.check(check) != combtrie::kPackedOk) throw std::bad_alloc();
        if (!check.sound()) {
            result.result = kOpenNotSound;
            result.packed_problem = check.problem;
        } else {
            result.keys = check.keys;
        }
        result.cells = check.cells;
        result.free_cells = check.free_cells;
        result.tail_bytes = check.tail_bytes;
        result.file_bytes = check.file_bytes;
        return result;
    }
    combtrie::ImageCheck check = combtrie::check_image(image.reader.cells());
    if (!check.sound()) {
        result.result = kOpenNotSound;
        // Only the first problem is passed on.
        result.problem = check.problems.front();
    } else {
        result.keys = check.keys;
    }
    result.cells = check.cells;
    result.free_cells = check.free_cells;
    return result;
}

bool find_key(const OpenedImage& image, std::string_view key, int32_t& value) {
    return image.is_packed ? image.packed.find(key, value) : image.reader.find(key, value);
}

// results[i] answers keys[i], so the caller provides as many results as keys, as get_many() does.
void lookup_keys(const OpenedImage& image, std::span<const std::string_view> keys, std::span<combtrie::Lookup> results) {
    if (image.is_packed) {
        image.packed.lookup_many(keys, results);
    } else {
        image.reader.lookup_many(keys, results);
    }
}

int prefixes_of(const OpenedImage& image, std::string_view text, std::vector<combtrie::PrefixMatch>& matches) {
    return image.is_packed ? image.packed.common_prefixes(text, matches) : image.reader.common_prefixes(text, matches);
}

int visit_keys(const OpenedImage& image, const std::function<void(const std::string& key, int32_t value)>& visit) {
    return image.is_packed ? image.packed.for_each_key(visit) : image.reader.for_each_key(visit);
}

// Only the walk for the image's own form is started, and packed_ records which one that is.
void KeyWalk::start(const OpenedImage& image, std::string_view prefix) {
    packed_ = image.is_packed;
    if (packed_) {
        packed_walk_.start(image.packed, prefix);
    } else {
        image_walk_.start(image.reader, prefix);
    }
}

uint64_t count_keys(const OpenedImage& image) {
    if (image.is_packed) return image.packed.key_count();
    std::span<const combtrie::Unit> cells = image.reader.cells();
    uint64_t keys = 0;
    // A key is counted at each cell whose check is its own index. Cell 0 is left out because the
    // root has check 0 and would count as a key. With checks 0, 0, 2, 1 only cell 2 matches, which
    // gives 1 key. A negative check becomes a number near 2^64 in the cast and so matches no
    // index.
    for (size_t i = 1; i < cells.size(); ++i) keys += static_cast<uint64_t>(cells[i].check) == i;
    return keys;
}

std::string packed_refusal_text(int load_result) {
    switch (load_result) {
    case combtrie::kPackedBadVersion:
        return "a packed file of a version this module does not read";
    case combtrie::kPackedOldVersion:
        return "a packed file of an older version: run triepack again on its image";
    case combtrie::kPackedBadSize:
        return "not a complete packed file: its length is not the one its header gives (a truncated file?)";
    default:
        return "not a sound packed file: its header does not fit the file";
    }
}
