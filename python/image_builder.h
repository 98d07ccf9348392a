#pragma once
// Building and saving an image from entries gathered in memory, in the order
// and through the save that strtrie and seqtrie use, so that the same entries
// give the same bytes.

#include "seq_entries.h"
#include "text_entries.h"

enum : int {
    kSaveOk = 0,
    kSaveNoEntries = -1,
    kSaveNoMemory = -2,
    kSaveFailed = -3,  // the image could not be written; see error_number
};

// Both functions sort the entries stably (of equal keys the first one's value
// is stored) and replace the file at `path` only with a complete image.
// Values must already be known to be non-negative. The entries are used up:
// they are released before the image is saved.
int save_text_image(TextEntries& entries, const char* path, int& error_number);
int save_seq_image(SeqEntryList& list, const char* path, int& error_number);
