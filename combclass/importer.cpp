/*
 * Walks the support vectors and turns each non-zero coefficient into one text line, built in a
 * reused buffer and written whole. The coefficient's column gives the opposing class, the two
 * classes give the problem id, and an optional filter on that id skips the other lines. A short
 * write or failed flush ends the export with -1.
 */
#include "importer.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace {

void append_number(std::string& line, uint32_t value) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line.append(digits, end);
}

void append_weight(std::string& line, double weight) {
    char text[40];
    int length = std::snprintf(text, sizeof text, "%.17g", weight);
    line.append(text, static_cast<size_t>(length));
}

}  // namespace

int write_combmine_model(const SvmModel& model, std::FILE* out, uint32_t problem) {
    const uint32_t k = model.class_count();
    const double scale = kernel_scale(model);
    std::string line;
    for (size_t sv = 0; sv < model.sv_count(); ++sv) {
        const uint32_t own = model.sv_class[sv];
        // Written as column + 1 < k because k is unsigned: k - 1 would wrap for zero classes. With
        // k = 3, vector 2 owns coefficients 4 and 5.
        for (uint32_t column = 0; column + 1 < k; ++column) {
            double coefficient = model.coefficients[sv * (k - 1) + column];
            if (coefficient == 0) continue;
            uint32_t other = opponent_of(own, column);
            const uint32_t line_problem = problem_of(std::min(own, other), std::max(own, other), k);
            if (problem != kEveryProblem && line_problem != problem) continue;
            line.clear();
            append_number(line, line_problem);
            line += ' ';
            append_weight(line, coefficient * scale);
            for (uint64_t f = model.feature_begin[sv]; f < model.feature_begin[sv + 1]; ++f) {
                line += ' ';
                append_number(line, model.features[f]);
            }
            line += '\n';
            if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return -1;
        }
    }
    return std::fflush(out) == 0 ? 0 : -1;
}
