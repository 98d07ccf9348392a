#pragma once
// The keys triepack packs: every key of a sound image, or of a packed file
// (which is packed again), read by content. What cannot be read is refused
// in trieq's words for the same file.

#include <string>

#include "packed_writer.h"

struct KeysRead {
    int status = 0;       // 0 read; otherwise the exit status trieq --dump gives the file
    std::string refusal;  // trieq's message, when not read
};

// Replaces `keys` by the keys of `file` in key order.
KeysRead read_keys(const std::string& file, combtrie::KeyList& keys);
