#pragma once
// How trieq words what it finds wrong with an image or a packed file, shared
// with triepack, which refuses the same files in the same words.

#include <string>

#include "image_reader.h"
#include "structure_check.h"

// Why a file cannot be a whole image, worded after "IMAGE: not a complete
// image: ".
std::string incomplete_reason(int code, const std::string& image);

// False when the file's first bytes cannot be those of the root cell that
// begins every image (see trie_messages.cpp).
bool may_begin_with_root(const std::string& image);

extern const char kNotAnImage[];

// The failure of ImageReader::load, worded; errno is the one load left.
std::string load_problem(int code, const std::string& image, int error);

// A problem of the structure check, worded after "IMAGE: ".
std::string describe(const combtrie::CellProblem& problem, const combtrie::ImageReader& reader);

// Why --dump (and triepack) cannot list an image the check finds sound but
// whose listing fails (kImageCorrupt, kImageCellsMissing), worded.
std::string listing_problem(int code, const std::string& image);

// The failure of PackedReader::load or for_each_key (errno as load left it).
std::string packed_problem(int code, const std::string& file, int error);
