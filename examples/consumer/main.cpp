// Builds an image from a few keys with the installed darray, saves it, loads
// it back and looks every key up, as a program using the images would.
// Usage: darray_consumer IMAGE   (the image file to write)

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <combtrie/double_array.h>
#include <combtrie/image_reader.h>
#include <combtrie/packed_reader.h>
#include <combtrie/packed_writer.h>

namespace {

struct Entry {
    const char* key;
    int32_t value;
};

// In ascending byte order, a key before its extensions, as build requires.
const Entry kEntries[] = {{"apple", 10}, {"apple pie", 20}, {"applesauce", 30}, {"banana", 40}};

int no_progress(uint32_t, uint32_t) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    std::vector<const char*> keys;
    std::vector<int32_t> values;
    for (const Entry& entry : kEntries) {
        keys.push_back(entry.key);
        values.push_back(entry.value);
    }
    combtrie::DoubleArray trie;
    if (trie.build(static_cast<uint32_t>(keys.size()), keys.data(), nullptr, values.data(), no_progress) != combtrie::kBuildOk ||
        trie.save(argv[1], "wb") != 0) {
        std::fprintf(stderr, "cannot build or save %s\n", argv[1]);
        return 1;
    }
    trie.clear();

    combtrie::ImageReader image;
    if (image.load(argv[1]) != combtrie::kImageOk) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    int wrong = 0;
    for (const Entry& entry : kEntries) {
        int32_t value = -1;
        bool found = image.find(entry.key, value);
        std::printf("%s\t%s\n", entry.key, found ? std::to_string(value).c_str() : "not found");
        if (!found || value != entry.value) ++wrong;
    }
    int32_t ignored;
    if (image.find("apricot", ignored)) ++wrong;

    std::vector<combtrie::PrefixMatch> prefixes;
    image.common_prefixes("applesauce cake", prefixes);
    std::printf("prefixes of \"applesauce cake\":");
    for (const combtrie::PrefixMatch& match : prefixes) std::printf(" %u", match.length);
    std::printf("\n");
    if (prefixes.size() != 2 || prefixes[0].length != 5 || prefixes[1].length != 10) ++wrong;

    // The packed form of the same keys answers the same.
    combtrie::KeyList list;
    image.for_each_key([&](const std::string& key, int32_t value) { list.add(key, value); });
    std::vector<unsigned char> file;
    combtrie::PackedReader packed;
    if (combtrie::pack_keys(list, file) != combtrie::kPackOk || packed.load_bytes(file.data(), file.size()) != combtrie::kPackedOk) {
        std::fprintf(stderr, "cannot pack %s\n", argv[1]);
        return 1;
    }
    for (const Entry& entry : kEntries) {
        int32_t value = -1;
        if (!packed.find(entry.key, value) || value != entry.value) ++wrong;
    }
    if (packed.find("apricot", ignored)) ++wrong;
    std::printf("packed: %zu bytes, %llu keys\n", file.size(), static_cast<unsigned long long>(packed.key_count()));

    std::printf("%s\n", wrong == 0 ? "all lookups right" : "WRONG lookups");
    return wrong == 0 ? 0 : 1;
}
