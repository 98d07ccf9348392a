#pragma once
// trieq --check on a packed file: its whole structure walked, each problem
// on standard error, the counts on standard output.

#include <string>

// The exit status: 0 sound, 1 not sound, 2 the file cannot be read.
int run_packed_check(const std::string& file);
