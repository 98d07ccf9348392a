#pragma once
// A slow, literal miner to compare the real one against: per-class tables
// sized by the largest class id, an ordered map per search level, the model
// read field by field with stream extraction, scores written by the stream.
// Use it only with small class ids.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string reference_mine(double sigma, uint32_t minsup, uint32_t maxpat, const std::string& model);

// The coefficient of a product of k distinct 0/1 features in the expansion of
// (1 + x.y)^d, by inclusion and exclusion.
double reference_expansion_coefficient(uint32_t d, uint32_t k);

// One example as formatted stream extraction reads its line.
struct StreamExample {
    uint32_t class_id;
    double weight;
    std::vector<uint32_t> items;
};

// The model read line by line with stream extraction: reading a line stops at
// its first failing field, and a class id or weight the line does not supply
// is carried over from the last line that did (class 0, weight 0.0 before any).
std::vector<StreamExample> read_model_by_streams(std::string_view model);
