#pragma once
// Reading the model file: one example per line, a class id, a weight and the
// item ids. Fields are read as formatted stream extraction reads numbers; a
// field that fails ends its line, and the class id and weight that a line
// does not supply are those of the most recent line that supplied them.

#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

// The class id and weight in force: those last read successfully.
struct CarriedFields {
    uint32_t class_id = 0;
    double weight = 0.0;
};

// Reads an unsigned 32-bit integer at `cursor`: white space skipped, an
// optional sign, decimal digits; a minus sign wraps the value around. Fails
// without digits or above 4294967295. `cursor` ends after what was taken.
bool scan_unsigned(const char*& cursor, const char* end, uint32_t& value);

// Reads a double at `cursor`: white space skipped, then the longest text of
// sign, digits, one decimal point and an exponent (only after a digit). Fails
// when that text is not a whole number or overflows.
bool scan_double(const char*& cursor, const char* end, double& value);

// Reads one model line into `items` (cleared first) and updates `carried`
// with the class id and weight that the line supplies.
void parse_model_line(std::string_view line, CarriedFields& carried, std::vector<uint32_t>& items);

// Reads lines until the input ends or fails; every line gives one example.
void read_model(std::istream& in, std::vector<std::vector<uint32_t>>& records,
                std::vector<double>& weights, std::vector<uint32_t>& classes);
