#include "read_keys.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

#include "image_reader.h"
#include "packed_reader.h"
#include "sound_listing.h"
#include "structure_check.h"
#include "trie_messages.h"

namespace {

constexpr int kRefused = 1;   // as trieq --dump: an unsound file
constexpr int kUnusable = 2;  // as trieq: a file that cannot be opened as an image

// The listing's threads: the walk waits on memory, so each thread more pays
// (up to about eight), but half the machine is left to other work.
unsigned listing_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u); }

KeysRead read_packed(const std::string& file, combtrie::KeyList& keys) {
    combtrie::PackedReader reader;
    int loaded = reader.load(file.c_str());
    if (loaded != combtrie::kPackedOk) return {kUnusable, packed_problem(loaded, file, errno)};
    combtrie::PackedCheck check;
    if (reader.check(check) != combtrie::kPackedOk) return {kUnusable, "out of memory"};
    if (!check.sound()) {
        return {kRefused, file + ": not a sound packed file: " + check.problem + " (see trieq --check); nothing written"};
    }
    int listed = reader.for_each_key([&](const std::string& key, int32_t value) { keys.add(key, value); });
    if (listed != combtrie::kPackedOk) return {kUnusable, "out of memory"};  // a sound file always lists
    return {};
}

}  // namespace

// An image is packed only when it is sound, as trieq --dump lists only a
// sound image: damage can leave a listing that looks complete. The walk that
// lists the keys checks every cell on its way; only an image it refuses is
// checked again by check_image, which words the fault as trieq does.
KeysRead read_keys(const std::string& file, combtrie::KeyList& keys) {
    keys = combtrie::KeyList{};
    if (combtrie::file_starts_packed(file.c_str())) return read_packed(file, keys);
    combtrie::ImageReader reader;
    int loaded = reader.load(file.c_str());
    if (loaded != combtrie::kImageOk) return {kUnusable, load_problem(loaded, file, errno)};
    try {
        if (list_sound_image(reader, keys, listing_threads())) return {};
        combtrie::ImageCheck check = combtrie::check_image(reader.cells());
        if (check.sound()) return {kUnusable, file + ": the walk over the image and its check disagree"};
        return {kRefused, file + ": not a sound image: " + describe(check.problems.front(), reader) +
                              " (see trieq --check); nothing written"};
    } catch (const std::bad_alloc&) {
        keys = combtrie::KeyList{};
        return {kUnusable, "out of memory"};
    }
}
