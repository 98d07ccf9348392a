#pragma once
// Listing an image's keys while checking that it is sound, in one walk: the
// rules that check_image (darray/structure_check.h) verifies, without its child
// index or a second one for the listing, so that packing needs about a byte
// a cell of the image besides the keys.

#include "image_reader.h"
#include "packed_writer.h"

// Replaces `keys` by the keys of `image` in ascending unsigned-byte order and
// returns true when its cells are a sound image, exactly when check_image
// finds them sound; false (with `keys` emptied) at a fault, which
// check_image then words. Runs on up to `threads` threads (at least one);
// the cells a walk has passed are given back to the system as it goes
// (ImageReader::release_cells). Throws std::bad_alloc.
bool list_sound_image(const combtrie::ImageReader& image, combtrie::KeyList& keys, unsigned threads);
