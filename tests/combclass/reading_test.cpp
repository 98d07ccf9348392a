// Reading LIBSVM models and test lines: what is taken, what is refused and
// on which line.

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "capability.h"
#include "svm_model.h"
#include "test_data.h"

namespace {

const std::string kHeader =
    "svm_type c_svc\nkernel_type polynomial\ndegree 2\ngamma 0.5\ncoef0 0.5\nnr_class 3\ntotal_sv 3\n"
    "rho 0.1 -0.2 0.3\nlabel 7 -1 2\nnr_sv 1 1 1\n";

// The stream reads straight from the string's own buffer, so the string must outlive it; closing
// it before the return ensures that. The const_cast is needed because fmemopen takes a non-const
// pointer, and mode "rb" keeps the buffer unwritten.
ModelStatus read_text(const std::string& text, SvmModel& model) {
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    ModelStatus status = read_svm_model(in, model);
    std::fclose(in);
    return status;
}

TEST(SvmModelReading, TakesTheHeaderAndSupportVectors) {
    SvmModel model;
    // The three vector lines differ on purpose: the first ends in a space, the second in a
    // carriage return, and the third has coefficients but no features.
    const std::string text = "svm_type nu_svc\nkernel_type polynomial\ndegree 2\ngamma 0.5\ncoef0 0.5\n"
                             "nr_class 3\ntotal_sv 3\nrho 0.1 -0.2 0.3\nlabel 7 -1 2\n"
                             "probA 1 2 3\nprobB 4 5 6\nnr_sv 1 1 1\nSV\n"
                             "0.25 -1 3:1 7:1 \n1e-3 0.5 1:0 2:1\r\n-0.75 2 \n";
    ModelStatus status = read_text(text, model);
    ASSERT_EQ(status.error, ModelError::none) << status.line;
    EXPECT_EQ(model.kernel, SvmKernel::polynomial);
    EXPECT_EQ(model.degree, 2u);
    EXPECT_EQ(model.labels, (std::vector<int32_t>{7, -1, 2}));
    EXPECT_EQ(model.rho, (std::vector<double>{0.1, -0.2, 0.3}));
    // No vector line names its class; it follows from nr_sv 1 1 1, which gives the first vector to
    // class 0, the next to class 1 and the last to class 2.
    EXPECT_EQ(model.sv_class, (std::vector<uint32_t>{0, 1, 2}));
    // Coefficients lie vector after vector, nr_class - 1 = 2 for each, so the second vector's are
    // at positions 2 and 3.
    EXPECT_EQ(model.coefficients, (std::vector<double>{0.25, -1, 1e-3, 0.5, -0.75, 2}));
    EXPECT_EQ(model.features, (std::vector<uint32_t>{3, 7, 2}));  // 1:0 is an absent feature
    // Vector i owns the features from feature_begin[i] up to feature_begin[i + 1]: 0 to 2 holds 3
    // and 7, 2 to 3 holds 2, and 3 to 3 is the empty third vector. There is one more entry than
    // there are vectors.
    EXPECT_EQ(model.feature_begin, (std::vector<uint64_t>{0, 2, 3, 3}));
    // Class pairs are numbered (0,1), (0,2), (1,2), with the smaller class first.
    EXPECT_EQ(problem_of(0, 1, 3), 0u);
    EXPECT_EQ(problem_of(0, 2, 3), 1u);
    EXPECT_EQ(problem_of(1, 2, 3), 2u);
    // gamma to the power of degree: 0.5 * 0.5 = 0.25.
    EXPECT_DOUBLE_EQ(kernel_scale(model), 0.25);
    EXPECT_EQ(model.prob_a, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(model.prob_b, (std::vector<double>{4, 5, 6}));
    EXPECT_TRUE(model.has_probability());
    // The dropped 1:0 does not count against being binary; the features that were kept all have
    // the value 1.
    EXPECT_TRUE(model.binary());
}

// What svm-train writes for the kinds that are no classifier: no label, no
// nr_sv, one rho, one coefficient per vector; real values kept beside
// their features.
TEST(SvmModelReading, TakesRegressionOneClassAndRealValues) {
    struct Case {
        const char* header;
        SvmType type;
        SvmKernel kernel;
        std::vector<double> prob_a;
    };
    const std::vector<Case> cases = {
        {"svm_type epsilon_svr\nkernel_type rbf\ngamma 0.25\n", SvmType::epsilon_svr, SvmKernel::rbf, {}},
        {"svm_type nu_svr\nkernel_type sigmoid\ngamma 0.5\ncoef0 -1\n", SvmType::nu_svr, SvmKernel::sigmoid, {}},
        {"svm_type epsilon_svr\nkernel_type linear\n", SvmType::epsilon_svr, SvmKernel::linear, {0.29}},
        {"svm_type one_class\nkernel_type polynomial\ndegree 5\ngamma 0.1\ncoef0 0\n", SvmType::one_class,
         SvmKernel::polynomial, {}},
    };
    for (const Case& c : cases) {
        std::string text = std::string(c.header) + "nr_class 2\ntotal_sv 2\nrho -3.5\n";
        // For regression probA stands alone, without probB; a classifier with the same gap is
        // refused as ModelError::probability.
        if (!c.prob_a.empty()) text += "probA 0.29\n";
        // 6:0 is dropped and 1e2 is stored as 100, so three features remain from the two vectors.
        text += "SV\n-0.25 1:0.5 4:-2 6:0\n1e-3 2:1e2\n";
        SvmModel model;
        ModelStatus status = read_text(text, model);
        ASSERT_EQ(status.error, ModelError::none) << c.header << status.line;
        EXPECT_EQ(model.svm_type, c.type);
        EXPECT_EQ(model.kernel, c.kernel);
        // The file says nr_class 2, yet these kinds have no classes; they still have one decision
        // value, from their single rho.
        EXPECT_EQ(model.class_count(), 0u);
        EXPECT_EQ(model.decision_count(), 1u);
        EXPECT_EQ(model.coefficients, (std::vector<double>{-0.25, 1e-3}));
        EXPECT_EQ(model.features, (std::vector<uint32_t>{1, 4, 2}));
        EXPECT_EQ(model.values, (std::vector<double>{0.5, -2, 100}));
        EXPECT_EQ(model.prob_a, c.prob_a);
        EXPECT_EQ(model.has_probability(), !c.prob_a.empty());
        EXPECT_FALSE(model.binary());
        // The first SV line, after the header's lines and "SV".
        const std::string head = text.substr(0, text.find("SV\n"));
        EXPECT_EQ(model.lines.first_real_value, static_cast<uint64_t>(std::count(head.begin(), head.end(), '\n') + 2))
            << c.header;
        // These models also hold real values and, in some cases, kernels that the expansion
        // refuses, but the svm_type is what gets reported.
        EXPECT_EQ(expansion_refusal(model).error, ModelError::svm_type);
        EXPECT_EQ(choose_road(model).road, Road::index);
    }
}

// The error and line are those expected from expansion_refusal in the first table and from
// read_svm_model in the second. Lines count from 1.
struct RefusedModel {
    const char* name;
    std::string text;
    ModelError error;
    uint64_t line;
};

// The reader refuses what is no model; the expansion refuses, on the line
// concerned, what it cannot expand, and the two-operand compile takes it.
TEST(SvmModelReading, RefusesWhatIsNoModelAndTheExpansionWhatItCannotExpand) {
    auto header_with = [](const std::string& from, const std::string& to) {
        std::string text = kHeader;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string svs = "SV\n1 1 1:1\n1 1 2:1\n1 1 3:1\n";
    const std::vector<RefusedModel> expansion = {
        {"rbf kernel", header_with("kernel_type polynomial", "kernel_type rbf") + svs, ModelError::kernel_type, 2},
        {"regression", header_with("c_svc", "epsilon_svr").replace(0, 0, "") + "", ModelError::svm_type, 1},
        {"degree 4", header_with("degree 2", "degree 4") + svs, ModelError::degree, 3},
        {"gamma not coef0", header_with("coef0 0.5", "coef0 1") + svs, ModelError::gamma_coef0, 5},
        {"gamma and coef0 0", header_with("gamma 0.5\ncoef0 0.5", "gamma 0\ncoef0 0") + svs, ModelError::gamma_coef0, 5},
        {"value 2", kHeader + "SV\n1 1 1:1\n1 1 2:2\n1 1 3:1\n", ModelError::feature_value, 13},
        {"value 0.5", kHeader + "SV\n1 1 1:0.5\n1 1 2:1\n1 1 3:1\n", ModelError::feature_value, 12},
    };
    for (const RefusedModel& c : expansion) {
        SvmModel model;
        std::string text = c.text;
        // A regression text needs two classes, one rho, one coefficient per vector and neither
        // label nor nr_sv, so it is written out here; the table row supplies the name, error and
        // line.
        if (std::string(c.name) == "regression")
            text = "svm_type epsilon_svr\nkernel_type polynomial\ndegree 2\ngamma 0.5\ncoef0 0.5\nnr_class 2\n"
                   "total_sv 1\nrho 0.5\nSV\n1 1:1\n";
        ModelStatus status = read_text(text, model);
        ASSERT_EQ(status.error, ModelError::none) << c.name << " " << status.line;
        ModelStatus refusal = expansion_refusal(model);
        EXPECT_EQ(refusal.error, c.error) << c.name;
        EXPECT_EQ(refusal.line, c.line) << c.name;
        RoadChoice choice = choose_road(model);
        EXPECT_EQ(choice.refusal.error, ModelError::none) << c.name;
        EXPECT_EQ(choice.road, Road::index) << c.name;
    }
    {
        // One model object takes three reads in turn, so these checks also cover reading over an
        // earlier result.
        SvmModel model;
        ASSERT_EQ(read_text(kHeader + svs, model).error, ModelError::none);
        EXPECT_EQ(expansion_refusal(model).error, ModelError::none);
        EXPECT_EQ(choose_road(model).road, Road::split);
        ASSERT_EQ(read_text(header_with("nr_sv", "probA 1 2 3\nprobB 1 2 3\nnr_sv") + svs, model).error,
                  ModelError::none);
        EXPECT_EQ(choose_road(model).road, Road::index) << "the split model keeps no probability information";
        ASSERT_EQ(read_text(header_with("kernel_type polynomial", "kernel_type precomputed") + svs, model).error,
                  ModelError::none);
        // A precomputed kernel passes the reader and is turned down only here, on its kernel_type
        // line.
        EXPECT_EQ(choose_road(model).refusal.error, ModelError::precomputed);
        EXPECT_EQ(choose_road(model).refusal.line, 2u);
    }
    const std::vector<RefusedModel> cases = {
        {"unknown kernel", header_with("kernel_type polynomial", "kernel_type gauss") + svs, ModelError::kernel_type, 2},
        {"unknown svm_type", header_with("c_svc", "d_svc") + svs, ModelError::svm_type, 1},
        {"negative degree", header_with("degree 2", "degree -1") + svs, ModelError::degree, 3},
        {"no gamma for rbf", header_with("kernel_type polynomial\ndegree 2\ngamma 0.5", "kernel_type rbf") + svs,
         ModelError::missing_header, 9},
        {"probA too short", header_with("nr_sv", "probA 1 2\nprobB 1 2 3\nnr_sv") + svs, ModelError::probability, 10},
        {"probA without probB", header_with("nr_sv", "probA 1 2 3\nnr_sv") + svs, ModelError::probability, 10},
        {"regression with labels of three classes",
         "svm_type nu_svr\nkernel_type linear\nnr_class 3\ntotal_sv 1\nrho 1\nSV\n1 1:1\n", ModelError::class_count, 6},
        {"regression with two coefficients",
         "svm_type nu_svr\nkernel_type linear\nnr_class 2\ntotal_sv 1\nrho 1\nSV\n1 x 1:1\n", ModelError::bad_line, 7},
        {"indices down", kHeader + "SV\n1 1 1:1\n1 1 4:1 2:1\n1 1 3:1\n", ModelError::feature_order, 13},
        {"text for a coefficient", kHeader + "SV\n1 x 1:1\n1 1 2:1\n1 1 3:1\n", ModelError::bad_line, 12},
        {"text for a value", kHeader + "SV\n1 1 1:0.5x\n1 1 2:1\n1 1 3:1\n", ModelError::bad_line, 12},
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
    for (const RefusedModel& c : cases) {
        SvmModel model;
        ModelStatus status = read_text(c.text, model);
        EXPECT_EQ(status.error, c.error) << c.name;
        EXPECT_EQ(status.line, c.line) << c.name;
    }
}

// svm-train on data of one label: one class, no problem, no support vector.
TEST(SvmModelReading, OneLabelIsOneClassWithoutProblems) {
    // With one class there are 1 * 0 / 2 = 0 pairs, so the rho line holds the keyword alone and
    // must still be accepted. A class count of 0 is refused by the reader.
    SvmModel model;
    const std::string text = "svm_type c_svc\nkernel_type polynomial\ndegree 2\ngamma 1\ncoef0 1\nnr_class 1\n"
                             "total_sv 0\nrho\nlabel 3\nnr_sv 0\nSV\n";
    ASSERT_EQ(read_text(text, model).error, ModelError::none);
    EXPECT_EQ(model.class_count(), 1u);
    EXPECT_EQ(model.problem_count(), 0u);
    EXPECT_EQ(model.labels, std::vector<int32_t>{3});
    EXPECT_EQ(model.sv_count(), 0u);
}

// A linear model reads as degree 1 with scale 1. The second class has no support vector here:
// nr_sv 1 0 is valid because it adds up to total_sv 1.
TEST(SvmModelReading, LinearNeedsNoDegreeGammaOrCoef0) {
    SvmModel model;
    const std::string text = "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 1\nrho 0\nlabel 1 -1\n"
                             "nr_sv 1 0\nSV\n0.5 4:1\n";
    ASSERT_EQ(read_text(text, model).error, ModelError::none);
    EXPECT_EQ(model.degree, 1u);
    EXPECT_EQ(kernel_scale(model), 1.0);
}

// The label, features and values are compared only when the line is taken, so refused rows carry
// zeros and empty lists.
struct ExampleCase {
    const char* line;
    ExampleError error;
    double label;
    std::vector<uint32_t> features;
    std::vector<double> values;
};

// Features with value 0 or -0 are dropped, while index 0 is an ordinary index and is kept. Indices
// must rise strictly, so a repeated 3 is refused just like 3 followed by 2. A label alone is a
// valid example with no features, but a blank line lacks its label.
TEST(TestDataReading, LinesAsLibsvmReadsThem) {
    const std::vector<ExampleCase> cases = {
        {"1 2:1 5:1", ExampleError::none, 1, {2, 5}, {1, 1}},
        {"-1\t0:1  3:0 9:1.0\r", ExampleError::none, -1, {0, 9}, {1, 1}},
        {"+2.5e0", ExampleError::none, 2.5, {}, {}},
        {"  3 4:1 ", ExampleError::none, 3, {4}, {1}},
        {"1 3:2 4:-0.5 5:+1e-3 6:.25 7:-0", ExampleError::none, 1, {3, 4, 5, 6}, {2, -0.5, 1e-3, 0.25}},
        {"0.1 1:0.30000000000000004", ExampleError::none, 0.1, {1}, {0.30000000000000004}},
        {"", ExampleError::missing_label, 0, {}, {}},
        {" \r", ExampleError::missing_label, 0, {}, {}},
        {"x 1:1", ExampleError::bad_label, 0, {}, {}},
        {"1x 1:1", ExampleError::bad_label, 0, {}, {}},
        {"1 a:1", ExampleError::bad_feature, 0, {}, {}},
        {"1 1:", ExampleError::bad_feature, 0, {}, {}},
        {"1 1", ExampleError::bad_feature, 0, {}, {}},
        {"1 -1:1", ExampleError::bad_feature, 0, {}, {}},
        {"1 1:one", ExampleError::bad_feature, 0, {}, {}},
        {"1 1:0.5x", ExampleError::bad_feature, 0, {}, {}},
        {"1 3:1 3:1", ExampleError::index_order, 0, {}, {}},
        {"1 3:1 2:1", ExampleError::index_order, 0, {}, {}},
    };
    for (const ExampleCase& c : cases) {
        Example example;
        ExampleError error = parse_example(c.line, example);
        EXPECT_EQ(error, c.error) << '"' << c.line << '"';
        // A wrong error has already been reported above; the fields are compared only when both
        // sides say the line was taken.
        if (error == ExampleError::none && c.error == ExampleError::none) {
            EXPECT_EQ(example.label, c.label) << c.line;
            EXPECT_EQ(example.features, c.features) << c.line;
            // Compared exactly, so a value such as 0.30000000000000004 must parse to the same
            // double as the literal in the table.
            EXPECT_EQ(example.values, c.values) << c.line;
            // Expected to be true when each kept value is 1, which includes an example with no
            // features, as 0 == 0. In "0:1 3:0 9:1.0" the zero is gone before the count, so it is
            // true there as well.
            EXPECT_EQ(example.ones, std::count(c.values.begin(), c.values.end(), 1.0) == std::ssize(c.values)) << c.line;
        }
    }
}

}  // namespace
