#include "read_keys.h"

#include <cerrno>

#include "image_reader.h"
#include "packed_reader.h"

namespace {

template <typename Reader>
void list_into(const Reader& reader, KeyList& keys, KeysRead& result) {
    int listed = reader.for_each_key([&](const std::string& key, int32_t value) { keys.add(key, value); });
    if (listed != kImageOk) {
        result.code = listed;
        result.listing = true;
    }
}

}  // namespace

KeysRead read_keys(const std::string& file, KeyList& keys) {
    keys = KeyList{};
    KeysRead result;
    if (file_starts_packed(file.c_str())) {
        result.source = KeySource::packed;
        PackedReader reader;
        result.code = reader.load(file.c_str());
        result.error = errno;
        if (result.code == kPackedOk) list_into(reader, keys, result);
        return result;
    }
    ImageReader reader;
    result.code = reader.load(file.c_str());
    result.error = errno;
    if (result.code == kImageOk) list_into(reader, keys, result);
    return result;
}
