/*
 * Maps the codes of PackedReader to one-line messages that name the file, without the program's
 * name, which the caller puts in front.
 */
#include "packed_messages.h"

#include <cstring>

#include "packed_reader.h"

// `error` is read only for the open and read failures; callers with another code may pass 0, as
// trieq's dump does.
std::string packed_problem(int code, const std::string& file, int error) {
    switch (code) {
    case kPackedCannotOpen:
        return "cannot open " + file + ": " + std::strerror(error);
    case kPackedReadFailed:
        return "cannot read " + file + ": " + std::strerror(error);
    case kPackedBadVersion:
        return file + ": a packed file of a version this program does not read";
    case kPackedOldVersion:
        return file + ": a packed file of an older version: run triepack again on its image";
    case kPackedBadByteOrder:
        return file + ": not a sound packed file: its byte order mark is wrong";
    case kPackedBadSize:
        return file + ": not a complete packed file: its length is not the one its header gives (a truncated file?)";
    case kPackedBadLayout:
        return file + ": not a sound packed file: its header's counts and offsets do not fit together (see trieq --check)";
    case kPackedCorrupt:
        return file + ": not a sound packed file: a node is reached twice or a key lies outside the tail (see trieq "
                      "--check); nothing written";
    // Any code not listed above is worded as a lack of memory, so a new code needs its own case.
    default:
        return "out of memory reading " + file;
    }
}
