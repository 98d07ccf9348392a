#pragma once
// The keys of triepack --keys: bare keys, one a line, in any order, as
// marisa-build takes them. A line feed ends a key, and a carriage return
// just before it is part of the line end (so a file with CR LF line ends
// gives the same keys); an empty line is the empty key; a last line without
// a line feed is a key too.

#include <string>
#include <string_view>
#include <vector>

#include "read_keys.h"

// The keys of `text` (views into it), in the order of its lines.
void split_bare_keys(std::string_view text, std::vector<std::string_view>& keys);

// Replaces `keys` by the keys of `file`, sorted, repeats merged, each key's
// value its rank.
KeysRead read_bare_keys(const std::string& file, combtrie::KeyList& keys);
