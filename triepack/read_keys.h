#pragma once
// The keys triepack packs: every key of an image, or of a packed file (which
// is packed again), read by content.

#include <string>

#include "packed_writer.h"

enum class KeySource { image, packed };

struct KeysRead {
    KeySource source = KeySource::image;
    int code = 0;        // kImageOk (kPackedOk), or the failing load's or listing's code
    bool listing = false;  // the failure is the listing's, not the load's
    int error = 0;       // errno after a failed load
};

// Replaces `keys` by the keys of `file` in key order.
KeysRead read_keys(const std::string& file, KeyList& keys);
