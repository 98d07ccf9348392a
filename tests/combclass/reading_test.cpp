// Reading LIBSVM models and test lines: what is taken, what is refused and
// on which line.

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "svm_model.h"
#include "test_data.h"

namespace {

const std::string kHeader =
    "svm_type c_svc\nkernel_type polynomial\ndegree 2\ngamma 0.5\ncoef0 0.5\nnr_class 3\ntotal_sv 3\n"
    "rho 0.1 -0.2 0.3\nlabel 7 -1 2\nnr_sv 1 1 1\n";

// Reads the model straight from the string's memory through a stdio stream, so no test needs a
// file on disk. The const_cast is there because fmemopen takes a plain void*; mode "rb" only
// reads. The stream borrows the bytes of `text`, so it is closed before the caller's string can go
// away.
ModelStatus read_text(const std::string& text, SvmModel& model) {
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    ModelStatus status = read_svm_model(in, model);
    std::fclose(in);
    return status;
}

TEST(SvmModelReading, TakesTheHeaderAndSupportVectors) {
    SvmModel model;
    // Packs the less common forms into one model: probA and probB lines, a coefficient with an
    // exponent, a zero-valued feature, a line ending in \r\n, trailing blanks and a last vector
    // without features.
    const std::string text = "svm_type nu_svc\nkernel_type polynomial\ndegree 2\ngamma 0.5\ncoef0 0.5\n"
                             "nr_class 3\ntotal_sv 3\nrho 0.1 -0.2 0.3\nlabel 7 -1 2\n"
                             "probA 1 2 3\nprobB 4 5 6\nnr_sv 1 1 1\nSV\n"
                             "0.25 -1 3:1 7:1 \n1e-3 0.5 1:0 2:1\r\n-0.75 2 \n";
    ModelStatus status = read_text(text, model);
    // An assertion rather than an expectation, because the checks below mean nothing on a model
    // that was not read; the message gives the line that was refused.
    ASSERT_EQ(status.error, ModelError::none) << status.line;
    EXPECT_EQ(model.kernel, SvmKernel::polynomial);
    EXPECT_EQ(model.degree, 2u);
    // Labels stay in the order of the file, not sorted, and sv_class holds positions in this list:
    // nr_sv 1 1 1 gives the classes 0, 1, 2, not 7, -1, 2.
    EXPECT_EQ(model.labels, (std::vector<int32_t>{7, -1, 2}));
    EXPECT_EQ(model.rho, (std::vector<double>{0.1, -0.2, 0.3}));
    EXPECT_EQ(model.sv_class, (std::vector<uint32_t>{0, 1, 2}));
    // Vector after vector, nr_class - 1 = 2 coefficients each, so those of vector s start at 2 *
    // s.
    EXPECT_EQ(model.coefficients, (std::vector<double>{0.25, -1, 1e-3, 0.5, -0.75, 2}));
    EXPECT_EQ(model.features, (std::vector<uint32_t>{3, 7, 2}));  // 1:0 is an absent feature
    // Vector s owns the features from feature_begin[s] up to, not including, feature_begin[s + 1]:
    // 3 and 7 for the first, 2 for the second, and none for the third, whose range 3 to 3 is
    // empty.
    EXPECT_EQ(model.feature_begin, (std::vector<uint64_t>{0, 2, 3, 3}));
    // Problems are the class pairs in the order 0-1, 0-2, 1-2, which is also the order of the rho
    // values.
    EXPECT_EQ(problem_of(0, 1, 3), 0u);
    EXPECT_EQ(problem_of(0, 2, 3), 1u);
    EXPECT_EQ(problem_of(1, 2, 3), 2u);
    // With coef0 equal to gamma, (gamma * x + gamma)^degree is gamma^degree * (x + 1)^degree; the
    // factor here is 0.5^2 = 0.25.
    EXPECT_DOUBLE_EQ(kernel_scale(model), 0.25);
}

struct RefusedModel {
    const char* name;
    std::string text;
    ModelError error;
    // Counted from 1. For input that ends too early it is the line after the last one.
    uint64_t line;
};

TEST(SvmModelReading, RefusesWhatCannotBeExpanded) {
    auto header_with = [](const std::string& from, const std::string& to) {
        std::string text = kHeader;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Valid under kHeader, so in a case that alters just the header, the alteration alone can
    // cause the refusal.
    const std::string svs = "SV\n1 1 1:1\n1 1 2:1\n1 1 3:1\n";
    const std::vector<RefusedModel> cases = {
        {"rbf kernel", header_with("kernel_type polynomial", "kernel_type rbf") + svs, ModelError::kernel_type, 2},
        {"regression", header_with("c_svc", "epsilon_svr") + svs, ModelError::svm_type, 1},
        {"degree 4", header_with("degree 2", "degree 4") + svs, ModelError::degree, 3},
        {"gamma not coef0", header_with("coef0 0.5", "coef0 1") + svs, ModelError::gamma_coef0, 5},
        {"gamma and coef0 0", header_with("gamma 0.5\ncoef0 0.5", "gamma 0\ncoef0 0") + svs, ModelError::gamma_coef0, 5},
        {"value 2", kHeader + "SV\n1 1 1:1\n1 1 2:2\n1 1 3:1\n", ModelError::feature_value, 13},
        {"value 0.5", kHeader + "SV\n1 1 1:0.5\n1 1 2:1\n1 1 3:1\n", ModelError::feature_value, 12},
        {"indices down", kHeader + "SV\n1 1 1:1\n1 1 4:1 2:1\n1 1 3:1\n", ModelError::feature_order, 13},
        {"text for a coefficient", kHeader + "SV\n1 x 1:1\n1 1 2:1\n1 1 3:1\n", ModelError::bad_line, 12},
        {"too few coefficients", kHeader + "SV\n1\n1 1 2:1\n1 1 3:1\n", ModelError::bad_line, 12},
        {"missing SV lines", kHeader + "SV\n1 1 1:1\n", ModelError::sv_count, 13},
        {"extra SV line", kHeader + svs + "1 1 4:1\n", ModelError::sv_count, 15},
        {"unknown keyword", "svm_typo c_svc\n" + kHeader + svs, ModelError::unknown_keyword, 1},
        {"no rho", header_with("rho 0.1 -0.2 0.3\n", "") + svs, ModelError::missing_header, 10},
        {"rho count", header_with("rho 0.1 -0.2 0.3", "rho 0.1 -0.2") + svs, ModelError::class_count, 11},
        {"nr_sv sum", header_with("nr_sv 1 1 1", "nr_sv 1 1 2") + svs, ModelError::class_count, 11},
        {"nr_class 1 of 3 labels", header_with("nr_class 3", "nr_class 1") + svs, ModelError::class_count, 11},
        {"no class", "svm_type c_svc\nkernel_type linear\nnr_class 0\ntotal_sv 0\nrho\nlabel\nnr_sv\nSV\n",
         ModelError::class_count, 8},
        {"no SV line", kHeader, ModelError::missing_header, 11},
    };
    // Expectations rather than assertions, so one wrong case does not hide the ones after it; each
    // case gets a fresh model, so nothing is left over from the one before.
    for (const RefusedModel& c : cases) {
        SvmModel model;
        ModelStatus status = read_text(c.text, model);
        EXPECT_EQ(status.error, c.error) << c.name;
        EXPECT_EQ(status.line, c.line) << c.name;
    }
}

// svm-train on data of one label: one class, no problem, no support vector.
TEST(SvmModelReading, OneLabelIsOneClassWithoutProblems) {
    SvmModel model;
    // One class makes 1 * 0 / 2 = 0 problems, so rho stands with no values and SV with no lines
    // after it. Zero classes, by contrast, is among the refused models.
    const std::string text = "svm_type c_svc\nkernel_type polynomial\ndegree 2\ngamma 1\ncoef0 1\nnr_class 1\n"
                             "total_sv 0\nrho\nlabel 3\nnr_sv 0\nSV\n";
    ASSERT_EQ(read_text(text, model).error, ModelError::none);
    EXPECT_EQ(model.class_count(), 1u);
    EXPECT_EQ(model.problem_count(), 0u);
    EXPECT_EQ(model.labels, std::vector<int32_t>{3});
    EXPECT_EQ(model.sv_count(), 0u);
}

TEST(SvmModelReading, LinearNeedsNoDegreeGammaOrCoef0) {
    SvmModel model;
    // The second class has no support vector: nr_sv 1 0 is fine as long as it adds up to total_sv.
    // Two classes leave one coefficient per vector.
    const std::string text = "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 1\nrho 0\nlabel 1 -1\n"
                             "nr_sv 1 0\nSV\n0.5 4:1\n";
    ASSERT_EQ(read_text(text, model).error, ModelError::none);
    EXPECT_EQ(model.degree, 1u);
    EXPECT_EQ(kernel_scale(model), 1.0);
}

// For a line that is to be refused, `label` and `features` are mere fillers and are not compared.
struct ExampleCase {
    const char* line;
    ExampleError error;
    double label;
    std::vector<uint32_t> features;
};

TEST(TestDataReading, LinesAsLibsvmReadsThem) {
    // Index 0 is taken, and a feature with value 0 is accepted but left out of the features.
    // Indices must strictly rise, so a repeated 3 is refused like a falling one. A line of nothing
    // but blanks and \r lacks a label, while "1x" has a bad one: the whole field must be a number.
    const std::vector<ExampleCase> cases = {
        {"1 2:1 5:1", ExampleError::none, 1, {2, 5}},
        {"-1\t0:1  3:0 9:1.0\r", ExampleError::none, -1, {0, 9}},
        {"+2.5e0", ExampleError::none, 2.5, {}},
        {"  3 4:1 ", ExampleError::none, 3, {4}},
        {"", ExampleError::missing_label, 0, {}},
        {" \r", ExampleError::missing_label, 0, {}},
        {"x 1:1", ExampleError::bad_label, 0, {}},
        {"1x 1:1", ExampleError::bad_label, 0, {}},
        {"1 a:1", ExampleError::bad_feature, 0, {}},
        {"1 1:", ExampleError::bad_feature, 0, {}},
        {"1 1", ExampleError::bad_feature, 0, {}},
        {"1 -1:1", ExampleError::bad_feature, 0, {}},
        {"1 1:one", ExampleError::bad_feature, 0, {}},
        {"1 3:1 3:1", ExampleError::index_order, 0, {}},
        {"1 3:1 2:1", ExampleError::index_order, 0, {}},
        {"1 3:2", ExampleError::bad_value, 0, {}},
        {"1 3:-1", ExampleError::bad_value, 0, {}},
        {"1 3:0.5", ExampleError::bad_value, 0, {}},
    };
    for (const ExampleCase& c : cases) {
        Example example;
        ExampleError error = parse_example(c.line, example);
        EXPECT_EQ(error, c.error) << '"' << c.line << '"';
        // Contents are compared only when the line was taken and should have been; a mismatch of
        // the two errors has already been reported above.
        if (error == ExampleError::none && c.error == ExampleError::none) {
            EXPECT_EQ(example.label, c.label) << c.line;
            EXPECT_EQ(example.features, c.features) << c.line;
        }
    }
}

}  // namespace
