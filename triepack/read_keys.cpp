#include "read_keys.h"

#include <cerrno>
#include <new>
#include <thread>

#include "image_check.h"
#include "image_messages.h"
#include "image_reader.h"
#include "packed_messages.h"
#include "packed_reader.h"

namespace {

constexpr int kRefused = 1;   // as trieq --dump: an unsound file
constexpr int kUnusable = 2;  // as trieq: a file that cannot be opened as an image

KeysRead read_packed(const std::string& file, KeyList& keys) {
    PackedReader reader;
    int loaded = reader.load(file.c_str());
    if (loaded != kPackedOk) return {kUnusable, packed_problem(loaded, file, errno)};
    PackedCheck check;
    if (reader.check(check) != kPackedOk) return {kUnusable, "out of memory"};
    if (!check.sound()) {
        return {kRefused, file + ": not a sound packed file: " + check.problem + " (see trieq --check); nothing written"};
    }
    int listed = reader.for_each_key([&](const std::string& key, int32_t value) { keys.add(key, value); });
    if (listed != kPackedOk) return {kUnusable, "out of memory"};  // a sound file always lists
    return {};
}

}  // namespace

// An image is packed only when it is sound, as trieq --dump lists only a
// sound image: damage can leave a listing that looks complete. The check
// and the listing each take about as long and only read the cells, so they
// run side by side.
KeysRead read_keys(const std::string& file, KeyList& keys) {
    keys = KeyList{};
    if (file_starts_packed(file.c_str())) return read_packed(file, keys);
    ImageReader reader;
    int loaded = reader.load(file.c_str());
    if (loaded != kImageOk) return {kUnusable, load_problem(loaded, file, errno)};
    ImageCheck check;
    bool checked = false;
    std::thread checker([&] {
        try {
            check = check_image(reader.cells());
            checked = true;
        } catch (const std::bad_alloc&) {
        }
    });
    int listed = kImageNoMemory;
    try {
        listed = reader.for_each_key([&](const std::string& key, int32_t value) { keys.add(key, value); });
    } catch (const std::bad_alloc&) {
    }
    checker.join();
    if (!checked) return {kUnusable, "out of memory"};
    if (!check.sound()) {
        keys = KeyList{};
        return {kRefused, file + ": not a sound image: " + describe(check.problems.front(), reader) +
                              " (see trieq --check); nothing written"};
    }
    if (listed == kImageCorrupt) return {kUnusable, listing_problem(listed, file)};
    if (listed == kImageCellsMissing) return {kRefused, listing_problem(listed, file)};
    if (listed != kImageOk) return {kUnusable, "out of memory"};
    return {};
}
