#pragma once
// Why a packed file cannot be read, worded for trieq's and triepack's
// messages.

#include <string>

// The failure of PackedReader::load or for_each_key (errno as load left it).
std::string packed_problem(int code, const std::string& file, int error);
