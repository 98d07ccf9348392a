#pragma once
// Why triepack cannot take an image, worded as trieq words the same
// refusals, so that both tools say the same of one file (the tests compare
// them). The packed form's refusals are trieq's packed_messages.h.

#include <string>

// The failure of ImageReader::load (errno as load left it).
std::string image_load_problem(int code, const std::string& image, int error);
// The failure of ImageReader::for_each_key.
std::string image_listing_problem(int code, const std::string& image);
