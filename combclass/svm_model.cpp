/*
 * Turns a LIBSVM text model into an SvmModel and computes the numbers that expanding its kernel
 * needs. Lines pass one at a time to read_header_line until the line "SV", where check_header
 * compares the collected settings with each other; each later line goes to read_sv_line, which
 * appends one support vector. The order matters, because the number of coefficients per vector and
 * the class of each vector come from the checked header. The first failure ends the reading and
 * travels up as a ModelStatus. The kernel functions at the end leave the model unchanged.
 */
#include "svm_model.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "line_reader.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a line at blanks and tabs (a carriage return counts as a blank).
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// A whole field as a double, as strtod reads it (from_chars first, which
// rounds the same way and is quicker; strtod for what it refuses, such as a
// leading '+').
bool to_double(std::string_view field, double& value) {
    // strtod on an empty text stops where it starts, which is also its end, so without this test
    // an empty field would pass as 0.
    if (field.empty()) return false;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec == std::errc() && end == field.data() + field.size()) return true;
    // strtod needs a terminating zero, which a view into a line does not have, hence the copy.
    // Numbers outside the range of a double also get here, and what strtod makes of them is
    // accepted.
    std::string text(field);
    char* stop = nullptr;
    value = std::strtod(text.c_str(), &stop);
    return stop == text.c_str() + text.size();
}

// The whole field must be used up, so "3x" fails. from_chars takes a minus sign but no plus, which
// is why a leading '+' is stepped over first.
bool to_int32(std::string_view field, int32_t& value) {
    const char* first = field.data();
    if (!field.empty() && field[0] == '+') ++first;
    auto [end, ec] = std::from_chars(first, field.data() + field.size(), value);
    return ec == std::errc() && end == field.data() + field.size() && first != end;
}

// Reads through the signed parser, so the largest value accepted is 2147483647; `value` is left
// alone on failure.
bool to_uint32(std::string_view field, uint32_t& value) {
    int32_t signed_value = 0;
    if (!to_int32(field, signed_value) || signed_value < 0) return false;
    value = static_cast<uint32_t>(signed_value);
    return true;
}

// The header: everything up to the line "SV".
struct Header {
    // The flags record which lines were seen, since a value alone cannot show whether it was read
    // or is a default. The two line numbers do the same for probA and probB, with 0 for a line
    // that was not there.
    bool svm_type = false, kernel = false, degree = false, gamma = false, coef0 = false;
    bool nr_class = false, total_sv = false, rho = false, label = false, nr_sv = false;
    uint32_t class_count = 0;
    uint32_t total_sv_count = 0;
    int32_t degree_value = 3;
    uint64_t prob_a_line = 0, prob_b_line = 0;
};

// The position found in either list is cast straight to SvmType or SvmKernel, so the names must
// stay in the order of those enums.
constexpr const char* kSvmTypes[] = {"c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr"};
constexpr const char* kKernels[] = {"linear", "polynomial", "rbf", "sigmoid", "precomputed"};

template <size_t N>
bool name_index(const char* const (&names)[N], std::string_view name, uint32_t& index) {
    for (uint32_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            index = i;
            return true;
        }
    }
    return false;
}

ModelStatus fail(ModelError error, uint64_t line, std::string detail = {}) {
    return ModelStatus{error, line, std::move(detail)};
}

// Starts at field 1, past the keyword. A line with nothing after its keyword gives an empty list
// and succeeds, as a one-class classifier's empty rho needs; lengths are compared in check_header,
// once nr_class is known.
template <typename T, typename Parse>
bool read_list(const std::vector<std::string_view>& fields, std::vector<T>& out, Parse parse) {
    out.clear();
    for (size_t i = 1; i < fields.size(); ++i) {
        T value{};
        if (!parse(fields[i], value)) return false;
        out.push_back(value);
    }
    return true;
}

// `fields` must not be empty. Lines may come in any order, and a repeated keyword replaces the
// earlier value, so nothing here may depend on another line having been read.
ModelStatus read_header_line(const std::vector<std::string_view>& fields, uint64_t line, Header& header,
                             SvmModel& model) {
    std::string_view key = fields[0];
    auto single = [&](std::string_view& value) {
        if (fields.size() != 2) return false;
        value = fields[1];
        return true;
    };
    std::string_view value;
    uint32_t index = 0;
    if (key == "svm_type") {
        if (!single(value)) return fail(ModelError::bad_line, line);
        if (!name_index(kSvmTypes, value, index)) return fail(ModelError::svm_type, line, std::string(value));
        model.svm_type = static_cast<SvmType>(index);
        model.lines.svm_type = line;
        header.svm_type = true;
    } else if (key == "kernel_type") {
        if (!single(value)) return fail(ModelError::bad_line, line);
        if (!name_index(kKernels, value, index)) return fail(ModelError::kernel_type, line, std::string(value));
        model.kernel = static_cast<SvmKernel>(index);
        model.lines.kernel = line;
        header.kernel = true;
    } else if (key == "degree") {
        // Read as signed, so that a negative degree gets its own error from check_header instead
        // of passing for an unreadable line.
        if (!single(value) || !to_int32(value, header.degree_value)) return fail(ModelError::bad_line, line);
        header.degree = true;
        model.lines.degree = line;
    } else if (key == "gamma") {
        if (!single(value) || !to_double(value, model.gamma)) return fail(ModelError::bad_line, line);
        header.gamma = true;
        model.lines.gamma = line;
    } else if (key == "coef0") {
        if (!single(value) || !to_double(value, model.coef0)) return fail(ModelError::bad_line, line);
        header.coef0 = true;
        model.lines.coef0 = line;
    } else if (key == "nr_class") {
        if (!single(value) || !to_uint32(value, header.class_count)) return fail(ModelError::bad_line, line);
        header.nr_class = true;
    } else if (key == "total_sv") {
        if (!single(value) || !to_uint32(value, header.total_sv_count)) return fail(ModelError::bad_line, line);
        header.total_sv = true;
    } else if (key == "rho") {
        if (!read_list(fields, model.rho, to_double)) return fail(ModelError::bad_line, line);
        header.rho = true;
    } else if (key == "label") {
        if (!read_list(fields, model.labels, to_int32)) return fail(ModelError::bad_line, line);
        header.label = true;
    } else if (key == "nr_sv") {
        if (!read_list(fields, model.sv_counts, to_uint32)) return fail(ModelError::bad_line, line);
        header.nr_sv = true;
    } else if (key == "probA") {
        if (!read_list(fields, model.prob_a, to_double)) return fail(ModelError::bad_line, line);
        header.prob_a_line = line;
    } else if (key == "probB") {
        if (!read_list(fields, model.prob_b, to_double)) return fail(ModelError::bad_line, line);
        header.prob_b_line = line;
    } else if (key == "prob_density_marks") {
        // One-class probability marks of later LIBSVM versions: svm-predict
        // of the version this follows gives no one-class probability.
    } else {
        return fail(ModelError::unknown_keyword, line, std::string(key));
    }
    return {};
}

// The header lines are all in; checks that they describe one model. `line`
// is the line of "SV".
ModelStatus check_header(const Header& header, uint64_t line, SvmModel& model) {
    const bool classifier = is_classifier(model.svm_type);
    if (!header.svm_type) return fail(ModelError::missing_header, line, "svm_type");
    if (!header.kernel) return fail(ModelError::missing_header, line, "kernel_type");
    if (!header.nr_class) return fail(ModelError::missing_header, line, "nr_class");
    if (!header.total_sv) return fail(ModelError::missing_header, line, "total_sv");
    if (!header.rho) return fail(ModelError::missing_header, line, "rho");
    if (classifier && !header.label) return fail(ModelError::missing_header, line, "label");
    if (classifier && !header.nr_sv) return fail(ModelError::missing_header, line, "nr_sv");
    const SvmKernel kernel = model.kernel;
    if (kernel == SvmKernel::polynomial && !header.degree) return fail(ModelError::missing_header, line, "degree");
    if ((kernel == SvmKernel::polynomial || kernel == SvmKernel::rbf || kernel == SvmKernel::sigmoid) && !header.gamma)
        return fail(ModelError::missing_header, line, "gamma");
    if ((kernel == SvmKernel::polynomial || kernel == SvmKernel::sigmoid) && !header.coef0)
        return fail(ModelError::missing_header, line, "coef0");
    // Other kernels get degree 1 whatever a degree line said.
    if (kernel == SvmKernel::polynomial) {
        if (header.degree_value < 0)
            return fail(ModelError::degree, model.lines.degree, std::to_string(header.degree_value));
        model.degree = static_cast<uint32_t>(header.degree_value);
    } else {
        model.degree = 1;
    }
    if (!classifier) {
        // One decision value; svm-train writes nr_class 2 and no label.
        if (header.class_count != 2 || model.rho.size() != 1) return fail(ModelError::class_count, line);
        // Without labels class_count() is 0, and columns() and decision_count() give 1 by
        // svm_type. The single count of all vectors lets read_model_lines treat them as one class.
        model.labels.clear();
        model.sv_counts.assign(1, header.total_sv_count);
        const bool noise = is_regression(model.svm_type);
        if (!model.prob_b.empty() || model.prob_a.size() > (noise ? 1u : 0u))
            return fail(ModelError::probability, std::max(header.prob_a_line, header.prob_b_line));
        return {};
    }
    // 64 bits keep the product below from wrapping before it is compared. The limit of 65536 keeps
    // k * (k - 1) within 32 bits for problem_count(): 65536 * 65535 is 4294901760, while one class
    // more would pass 4294967295. For k = 3 the header needs 3 labels, 3 counts and 3 rho values.
    const uint64_t k = header.class_count;
    uint64_t sv_sum = 0;
    for (uint32_t count : model.sv_counts) sv_sum += count;
    if (k < 1 || model.labels.size() != k || model.sv_counts.size() != k || model.rho.size() != k * (k - 1) / 2 ||
        sv_sum != header.total_sv_count || k > 65536)
        return fail(ModelError::class_count, line);
    // Both lists or neither, each of one value per problem; the line named
    // is the wrong list's, or the one that is alone.
    const size_t problems = model.rho.size();
    if (header.prob_a_line != 0 && (model.prob_a.size() != problems || header.prob_b_line == 0))
        return fail(ModelError::probability, header.prob_a_line);
    if (header.prob_b_line != 0 && (model.prob_b.size() != problems || header.prob_a_line == 0))
        return fail(ModelError::probability, header.prob_b_line);
    return {};
}

// One SV line: columns() coefficients, then index:value pairs (a value of
// 0 is dropped: it adds nothing to a dot product or a distance).
ModelStatus read_sv_line(std::string_view text, uint64_t line, uint32_t sv_class, SvmModel& model) {
    std::vector<std::string_view> fields = split_fields(text);
    // Depends on the labels, so the header must be complete by now: with 3 classes the first 2
    // fields are coefficients and pairs start at the third.
    const uint32_t columns = model.columns();
    if (fields.size() < columns) return fail(ModelError::bad_line, line);
    for (uint32_t c = 0; c < columns; ++c) {
        double coefficient = 0;
        if (!to_double(fields[c], coefficient)) return fail(ModelError::bad_line, line);
        model.coefficients.push_back(coefficient);
    }
    // Starting below 0 lets index 0 come first.
    int64_t previous = -1;
    for (size_t f = columns; f < fields.size(); ++f) {
        size_t colon = fields[f].find(':');
        if (colon == std::string_view::npos) return fail(ModelError::bad_line, line);
        int32_t index = 0;
        double value = 0;
        if (!to_int32(fields[f].substr(0, colon), index) || index < 0 || !to_double(fields[f].substr(colon + 1), value))
            return fail(ModelError::bad_line, line);
        // Equal indices are refused too. The test comes before zeros are dropped, so "5:0 3:1" is
        // still out of order although index 5 would not be stored.
        if (index <= previous) return fail(ModelError::feature_order, line);
        previous = index;
        if (value == 0) continue;
        if (value != 1 && model.lines.first_real_value == 0) {
            model.lines.first_real_value = line;
            model.lines.real_value = std::string(fields[f]);
        }
        model.features.push_back(static_cast<uint32_t>(index));
        model.values.push_back(value);
    }
    // sv_count() is the size of sv_class, so the vector counts only once its whole line was read.
    // The new end offset is also the next vector's start: the features of vector s lie from
    // feature_begin[s] up to, not including, feature_begin[s + 1].
    model.sv_class.push_back(sv_class);
    model.feature_begin.push_back(model.features.size());
    return {};
}

ModelStatus read_model_lines(std::FILE* in, SvmModel& model) {
    LineReader reader(in);
    std::string_view text;
    uint64_t line = 0;
    Header header;
    bool in_svs = false;
    uint32_t sv_class = 0;
    uint64_t class_end = 0;
    while (reader.next(text)) {
        ++line;
        if (!in_svs) {
            std::vector<std::string_view> fields = split_fields(text);
            // A blank line in the header is an error, and this test must come before fields[0] is
            // used.
            if (fields.empty()) return fail(ModelError::bad_line, line);
            if (fields[0] == "SV" && fields.size() == 1) {
                if (ModelStatus status = check_header(header, line, model); status.error != ModelError::none)
                    return status;
                in_svs = true;
                model.feature_begin.assign(1, 0);
                // check_header has made sure that there is at least one count. From here class_end
                // is the running total of the counts up to and including sv_class.
                class_end = model.sv_counts[0];
                continue;
            }
            if (ModelStatus status = read_header_line(fields, line, header, model); status.error != ModelError::none)
                return status;
            continue;
        }
        // This test also keeps the next loop inside sv_counts: the counts add up to the total, so
        // while vectors are still due some class has room. The loop steps over classes without
        // vectors. With counts 2, 0, 1 the third vector finds class_end at 2, moves to class 1
        // (still 2), then to class 2 (now 3), and gets class 2.
        if (model.sv_count() == header.total_sv_count) return fail(ModelError::sv_count, line);
        while (model.sv_count() == class_end) class_end += model.sv_counts[++sv_class];
        if (ModelStatus status = read_sv_line(text, line, sv_class, model); status.error != ModelError::none)
            return status;
    }
    // Comes first because a failed read also ends the loop and would otherwise be reported as a
    // file that is too short.
    if (reader.failed()) return fail(ModelError::cannot_read, 0);
    if (!in_svs) return fail(ModelError::missing_header, line + 1, "SV");
    if (model.sv_count() != header.total_sv_count) return fail(ModelError::sv_count, line + 1);
    return {};
}

}  // namespace

double kernel_scale(const SvmModel& model) {
    if (model.kernel == SvmKernel::linear) return 1;
    double scale = 1;
    for (uint32_t i = 0; i < model.degree; ++i) scale *= model.coef0;
    return scale;
}

// Each coefficient goes to the problem between the vector's own class and its column's opponent,
// lower class first. With 3 classes, a vector of class 1 adds column 0 to problem (0,1), number 0,
// and column 1 to problem (1,2), number 2.
std::vector<double> kernel_constants(const SvmModel& model) {
    const uint32_t k = model.class_count();
    std::vector<double> constants(model.problem_count(), 0.0);
    if (model.kernel != SvmKernel::polynomial) return constants;
    const double scale = kernel_scale(model);
    for (size_t sv = 0; sv < model.sv_count(); ++sv) {
        const uint32_t own = model.sv_class[sv];
        // Written as column + 1 < k because k - 1 would wrap round for a model without labels,
        // where k is 0.
        for (uint32_t column = 0; column + 1 < k; ++column) {
            uint32_t other = opponent_of(own, column);
            constants[problem_of(std::min(own, other), std::max(own, other), k)] +=
                model.coefficients[sv * (k - 1) + column] * scale;
        }
    }
    return constants;
}

// Rows are degrees and columns sizes. The values make (1 + s)^d the sum of coefficient times the
// number of combinations of that size among s shared features: for d = 3 and s = 2, 1 + 7 * 2 + 12
// * 1 = 27. Outside the table the result is 0.
double expansion_coefficient(uint32_t degree, uint32_t size) {
    static constexpr double kCoefficients[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 3, 2, 0}, {1, 7, 12, 6}};
    return degree <= 3 && size <= degree ? kCoefficients[degree][size] : 0;
}

ModelStatus read_svm_model(std::FILE* in, SvmModel& model) {
    // Clears what an earlier read left, since the reader appends to these arrays.
    model = SvmModel{};
    try {
        ModelStatus status = read_model_lines(in, model);
        // The arrays grew by doubling; what is kept of them stays for the
        // whole run.
        model.coefficients.shrink_to_fit();
        model.sv_class.shrink_to_fit();
        model.feature_begin.shrink_to_fit();
        model.features.shrink_to_fit();
        model.values.shrink_to_fit();
        return status;
    } catch (const std::bad_alloc&) {
        return fail(ModelError::no_memory, 0);
    }
}

ModelStatus read_svm_model_file(const char* path, SvmModel& model) {
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return fail(ModelError::cannot_open, 0);
    ModelStatus status = read_svm_model(in, model);
    // fclose may change errno, which the caller may need to explain a failed read.
    int saved = errno;
    std::fclose(in);
    errno = saved;
    return status;
}
