// The index kind of compiled model against the plain kernel sum over the
// support vectors, for every svm type, kernel and kind of feature value; the
// output stage against a plain reading of what it computes.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capability.h"
#include "classifier.h"
#include "index_compiler.h"
#include "index_model.h"
#include "index_sweep.h"
#include "output_stage.h"
#include "svm_model.h"

namespace {

using Features = std::vector<std::pair<uint32_t, double>>;  // ascending indices, values

// A LIBSVM model made up by the test, with its own kernel switch: the
// distance of rbf summed over the union of the features, as svm-predict
// does, the powers by std::pow.
struct PlainModel {
    // The decision code does not look at this string. It goes into the model text, and
    // classifier() goes by labels alone, so whoever fills the struct must keep type and labels in
    // step.
    std::string type = "c_svc";
    // k() compares this with three names and takes any other string as rbf, so a misspelt kernel
    // would be computed as rbf here.
    std::string kernel = "rbf";
    int degree = 3;
    double gamma = 0.5, coef0 = 0;
    std::vector<int32_t> labels;  // empty: one-class or regression
    // One rho per pair of classes in the order (0,1) (0,2) ... (1,2) ..., or a single one without
    // labels. prob_a and prob_b follow the same order for classifiers; while either is empty,
    // text() leaves its line out.
    std::vector<double> rho, prob_a, prob_b;
    struct Vector {
        uint32_t cls;
        // One fewer than the classes, or a single one without labels. A vector has no entry for
        // its own class: in a model of three classes, a vector of class 1 holds its coefficient
        // against class 0 first and the one against class 2 second.
        std::vector<double> coefficients;
        Features features;
    };
    // text() writes the class of a vector only through the nr_sv counts, so a reader can tell it
    // by position alone. Vectors out of class order would be read as belonging to other classes
    // than decisions() gives them.
    std::vector<Vector> vectors;  // grouped by class

    bool classifier() const { return !labels.empty(); }
    uint32_t classes() const { return static_cast<uint32_t>(labels.size()); }

    // Walks both lists at once, which needs ascending indices without repeats. A feature found in
    // one list only is skipped, since its product would be zero.
    static double dot(const Features& a, const Features& b) {
        double sum = 0;
        for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
            if (a[i].first == b[j].first) {
                sum += a[i++].second * b[j++].second;
            } else if (a[i].first < b[j].first) {
                ++i;
            } else {
                ++j;
            }
        }
        return sum;
    }
    // Unlike dot, a feature found in one list only counts here with its square. For {1:1, 3:2} and
    // {3:1} the sum is 1 for feature 1 and (2-1)^2 = 1 for feature 3, so 2.
    static double distance(const Features& a, const Features& b) {
        double sum = 0;
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            // The end of b is tested before b[j] is read. When this branch is not taken j is
            // inside b, so the next one has only the end of a to check before it compares the
            // indices.
            if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
                sum += a[i].second * a[i].second;
                ++i;
            } else if (i == a.size() || b[j].first < a[i].first) {
                sum += b[j].second * b[j].second;
                ++j;
            } else {
                const double d = a[i++].second - b[j++].second;
                sum += d * d;
            }
        }
        return sum;
    }
    double k(const Features& x, const Features& s) const {
        if (kernel == "linear") return dot(x, s);
        if (kernel == "polynomial") return std::pow(gamma * dot(x, s) + coef0, degree);
        if (kernel == "sigmoid") return std::tanh(gamma * dot(x, s) + coef0);
        return std::exp(-gamma * distance(x, s));
    }

    // The decision values, and per value the sum of its terms' magnitudes.
    std::vector<double> decisions(const Features& x, std::vector<double>& magnitudes) const {
        // Each kernel value is computed once per vector and then shared by the pairs of classes,
        // as a vector takes part in every pair that holds its class.
        std::vector<double> kernel_values;
        for (const Vector& v : vectors) kernel_values.push_back(k(x, v.features));
        std::vector<double> values;
        magnitudes.clear();
        if (!classifier()) {
            // The magnitude adds up the same terms without their signs. Large terms may cancel to
            // a small sum that still carries their rounding error, so the tests scale part of
            // their tolerance by it.
            double sum = -rho[0], magnitude = std::fabs(rho[0]);
            for (size_t s = 0; s < vectors.size(); ++s) {
                sum += vectors[s].coefficients[0] * kernel_values[s];
                magnitude += std::fabs(vectors[s].coefficients[0] * kernel_values[s]);
            }
            magnitudes.push_back(magnitude);
            // The values come back by return and the magnitudes through the parameter, one for
            // one. Here both hold a single entry.
            return {sum};
        }
        // p counts the pairs in the order rho is stored: for three classes (0,1) is 0, (0,2) is 1
        // and (1,2) is 2.
        uint32_t p = 0;
        for (uint32_t i = 0; i < classes(); ++i) {
            for (uint32_t j = i + 1; j < classes(); ++j, ++p) {
                double sum = -rho[p], magnitude = std::fabs(rho[p]);
                for (size_t s = 0; s < vectors.size(); ++s) {
                    const Vector& v = vectors[s];
                    double c = 0;
                    // The row skips the vector's own class, so the opponent j, being larger than
                    // i, sits one place earlier, while for a vector of class j the opponent i
                    // keeps its own number. For the pair (0,2), a vector of class 0 gives
                    // coefficients[1] and one of class 2 gives coefficients[0].
                    if (v.cls == i) c = v.coefficients[j - 1];
                    else if (v.cls == j) c = v.coefficients[i];
                    else continue;
                    sum += c * kernel_values[s];
                    magnitude += std::fabs(c * kernel_values[s]);
                }
                values.push_back(sum);
                magnitudes.push_back(magnitude);
            }
        }
        return values;
    }

    // Writes the model in LIBSVM's text format, with the parameter lines depending on the kernel,
    // so that the reader under test gets the very numbers decisions() works with.
    std::string text() const {
        std::ostringstream t;
        // 17 significant digits bring a double back exactly. With fewer, the compiled model would
        // start from slightly different numbers and the tight comparisons below would measure the
        // printing.
        t.precision(17);
        t << "svm_type " << type << "\nkernel_type " << kernel << "\n";
        if (kernel == "polynomial") t << "degree " << degree << "\n";
        if (kernel != "linear") t << "gamma " << gamma << "\n";
        if (kernel == "polynomial" || kernel == "sigmoid") t << "coef0 " << coef0 << "\n";
        // LIBSVM writes nr_class 2 for one-class and regression models as well, although they have
        // one decision value and no labels.
        t << "nr_class " << (classifier() ? classes() : 2) << "\ntotal_sv " << vectors.size() << "\nrho";
        for (double r : rho) t << ' ' << r;
        t << "\n";
        if (classifier()) {
            t << "label";
            for (int32_t l : labels) t << ' ' << l;
            t << "\n";
        }
        if (!prob_a.empty()) {
            t << "probA";
            for (double a : prob_a) t << ' ' << a;
            t << "\n";
        }
        if (!prob_b.empty()) {
            t << "probB";
            for (double b : prob_b) t << ' ' << b;
            t << "\n";
        }
        if (classifier()) {
            t << "nr_sv";
            for (uint32_t c = 0; c < classes(); ++c)
                t << ' ' << std::count_if(vectors.begin(), vectors.end(), [&](const Vector& v) { return v.cls == c; });
            t << "\n";
        }
        t << "SV\n";
        for (const Vector& v : vectors) {
            // The coefficients come before the features, without an index. The reader tells how
            // many there are from nr_class, which is why even a model without labels has to state
            // it.
            for (double c : v.coefficients) t << c << ' ';
            for (const auto& [index, value] : v.features) t << index << ':' << value << ' ';
            t << "\n";
        }
        return t.str();
    }
};

// The number of the enumerator is what the failure trace of the first test prints, so the order
// here is how to read it: 0 is binary, 3 is explicit_zeros.
enum class Values { binary, real, negative, explicit_zeros };

// Values are rounded to three decimals. The real kind lies between 0.001 and 1.001 and is never
// zero: a draw of 0.4567 becomes 0.457 and then 0.458. The negative kind runs from -2 to 2 and may
// round to zero.
double draw_value(std::mt19937& random, Values kind) {
    std::uniform_real_distribution<double> unit(0, 1);
    switch (kind) {
    case Values::binary: return 1;
    case Values::real: return std::round(unit(random) * 1000) / 1000 + 0.001;
    case Values::negative: return std::round((unit(random) * 4 - 2) * 1000) / 1000;
    // The first draw decides on a stored zero, three times in ten; otherwise a second draw gives a
    // value from 0 to 3. The number of draws thus varies, and with it everything drawn afterwards
    // from the same generator.
    case Values::explicit_zeros: return unit(random) < 0.3 ? 0.0 : std::round(unit(random) * 3000) / 1000;
    }
    return 1;
}

// The result may be empty, and may be shorter than the count drawn, because repeated indices
// collapse into one. Both bounds are inclusive and the indices start at 1.
Features draw_features(std::mt19937& random, uint32_t range, uint32_t most, Values kind) {
    std::vector<uint32_t> indices;
    const uint32_t count = std::uniform_int_distribution<uint32_t>(0, most)(random);
    for (uint32_t i = 0; i < count; ++i) indices.push_back(std::uniform_int_distribution<uint32_t>(1, range)(random));
    // Sorting comes first because std::unique removes only neighbours that are equal, and because
    // dot and distance rely on ascending indices.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    Features features;
    for (uint32_t index : indices) features.emplace_back(index, draw_value(random, kind));
    return features;
}

// The draws happen in a fixed order, so adding, dropping or moving one changes this model and all
// that follow from the same generator.
PlainModel draw_model(std::mt19937& random, const std::string& type, const std::string& kernel, Values kind,
                      uint32_t classes, bool probability) {
    std::uniform_real_distribution<double> unit(0, 1);
    PlainModel model;
    model.type = type;
    model.kernel = kernel;
    model.degree = std::uniform_int_distribution<int>(1, 5)(random);
    // Between 0.05 and 1.05. The added part keeps gamma away from zero, where rbf would be 1 for
    // every vector and the features would not matter.
    model.gamma = std::round(unit(random) * 100) / 100 + 0.05;
    model.coef0 = std::round((unit(random) * 2 - 1) * 100) / 100;
    const bool classifier = type == "c_svc" || type == "nu_svc";
    const uint32_t groups = classifier ? classes : 1;
    for (uint32_t c = 0; c < groups; ++c) {
        // The labels are -2, 1, 4 and so on: one is negative and none equals the number of its
        // class until class 1, whose label is 1.
        if (classifier) model.labels.push_back(static_cast<int32_t>(c * 3) - 2);
        // At least one, so no class is left without vectors.
        const uint32_t count = std::uniform_int_distribution<uint32_t>(1, 12)(random);
        for (uint32_t v = 0; v < count; ++v) {
            // Model features lie between 1 and 30. The tests draw examples from a wider range to
            // get features the model has never seen.
            PlainModel::Vector vector{c, {}, draw_features(random, 30, 10, kind)};
            for (uint32_t col = 0; col < (classifier ? classes - 1 : 1); ++col)
                vector.coefficients.push_back(std::round((unit(random) * 2 - 1) * 1e6) / 1e6);
            model.vectors.push_back(std::move(vector));
        }
    }
    // One problem per pair of classes: 5 classes give 5 * 4 / 2 = 10, the same count as the pair
    // loop in decisions().
    const uint32_t problems = classifier ? classes * (classes - 1) / 2 : 1;
    for (uint32_t p = 0; p < problems; ++p) model.rho.push_back(std::round((unit(random) * 2 - 1) * 1e4) / 1e4);
    if (probability && classifier) {
        for (uint32_t p = 0; p < problems; ++p) {
            // The slope lies between -4 and -1. As it is negative, 1 / (1 + exp(a f + b)) grows
            // with the decision value, so a larger value favours the first class of the pair.
            model.prob_a.push_back(-1 - unit(random) * 3);
            model.prob_b.push_back(unit(random) - 0.5);
        }
    } else if (probability && type.find("svr") != std::string::npos) {
        // Regression has a single probA and no probB. A one-class model falls through both
        // branches and gets neither, whatever the argument says.
        model.prob_a.push_back(0.3);
    }
    return model;
}

// The compiled file of the road compile chooses, opened; the road.
Road open_compiled(const PlainModel& plain, combtrie::Classifier& classifier) {
    // fmemopen reads straight from this buffer, so the string has to live until the stream is
    // closed. The const_cast only satisfies its signature, as mode "r" does not write.
    const std::string text = plain.text();
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    SvmModel model;
    const ModelStatus read = read_svm_model(in, model);
    std::fclose(in);
    // EXPECT rather than ASSERT here and below, because gtest's fatal checks return without a
    // value and cannot be used in a function that returns one. The model text in the message makes
    // the failing case reproducible.
    EXPECT_EQ(read.error, ModelError::none) << "line " << read.line << "\n" << text;
    // The road is only reported. The model goes to compile_index_model whatever was chosen, so
    // tests that depend on the choice compare the returned road themselves.
    const RoadChoice choice = choose_road(model);
    EXPECT_EQ(choice.refusal.error, ModelError::none);
    std::FILE* out = std::tmpfile();
    IndexSummary summary;
    EXPECT_EQ(compile_index_model(model, out, summary).error, CompileError::none);
    // The position at the end is the size of the file. The rewind that follows is also needed
    // between writing and reading the same stream.
    std::fseek(out, 0, SEEK_END);
    std::vector<char> bytes(static_cast<size_t>(std::ftell(out)));
    std::rewind(out);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
    EXPECT_EQ(classifier.open_bytes(bytes.data(), bytes.size()), combtrie::kClassifierOk);
    return choice.road;
}

// Every svm type x kernel x feature values, examples of every kind of value
// (features the model does not know among them), against the kernel sum.
TEST(IndexModel, DecisionValuesAreTheKernelSum) {
    std::mt19937 random(28);
    const std::vector<std::string> types = {"c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr"};
    const std::vector<std::string> kernels = {"linear", "polynomial", "rbf", "sigmoid"};
    const std::vector<Values> kinds = {Values::binary, Values::real, Values::negative, Values::explicit_zeros};
    for (const std::string& type : types) {
        for (const std::string& kernel : kernels) {
            for (Values kind : kinds) {
                for (uint32_t classes : {2u, 3u, 5u}) {
                    // The number of classes means nothing to one-class and regression models, so
                    // they run only once per kernel and kind of value.
                    if (classes > 2 && type.find("svc") == std::string::npos) continue;
                    // Classifiers of 2 and 3 classes carry the probability lines and those of 5 do
                    // not, which covers model texts with and without them.
                    const PlainModel plain = draw_model(random, type, kernel, kind, classes, classes != 5);
                    SCOPED_TRACE(type + " " + kernel + " values " + std::to_string(static_cast<int>(kind)) + ", " +
                                 std::to_string(classes) + " classes\n" + plain.text());
                    combtrie::Classifier classifier;
                    open_compiled(plain, classifier);
                    ASSERT_TRUE(classifier.index());
                    // One workspace serves all 30 examples of a model, so anything left over from
                    // one example would show up as a wrong value in a later one.
                    combtrie::Classifier::Workspace workspace;
                    std::vector<double> decisions(classifier.problem_count());
                    for (int e = 0; e < 30; ++e) {
                        // Indices reach 40 while the model stops at 30. An unknown feature adds
                        // nothing to a dot product, but its square still counts in the rbf
                        // distance. Even examples hold only ones, even against a model of real
                        // values.
                        const Features x = draw_features(random, 40, 14, e % 2 == 0 ? Values::binary : kind);
                        std::vector<uint32_t> indices;
                        std::vector<double> values;
                        for (const auto& [index, value] : x) {
                            indices.push_back(index);
                            values.push_back(value);
                        }
                        std::vector<double> magnitudes;
                        const std::vector<double> expected = plain.decisions(x, magnitudes);
                        ASSERT_EQ(expected.size(), classifier.problem_count());
                        ASSERT_TRUE(classifier.decision_values(indices.data(), values.data(), indices.size(),
                                                               workspace, decisions.data()));
                        for (size_t p = 0; p < expected.size(); ++p) {
                            // The larger of two bounds: relative to the value, taken as at least
                            // 1, and relative to the sum of magnitudes. With a value of 0.001 and
                            // magnitudes of 5000 the first gives 1e-9 and the second 5e-9, so 5e-9
                            // is allowed.
                            const double allowed = std::max(1e-9 * std::max(1.0, std::fabs(expected[p])),
                                                            1e-12 * magnitudes[p]);
                            EXPECT_NEAR(decisions[p], expected[p], allowed) << "example " << e << ", problem " << p;
                        }
                        if (type == "one_class") {
                            // A decision value of exactly zero belongs to the -1 side.
                            EXPECT_EQ(classifier.value(decisions.data()), expected[0] > 0 ? 1 : -1);
                        }
                        if (type.find("svr") != std::string::npos) {
                            // Exact equality is meant: for regression the prediction is the
                            // decision value itself, with no further arithmetic.
                            EXPECT_EQ(classifier.value(decisions.data()), decisions[0]);
                        }
                    }
                }
            }
        }
    }
}

// Many vectors sharing a few features: more postings than the file has
// words (each posting takes half a word).
TEST(IndexModel, MorePostingsThanWords) {
    std::mt19937 random(3);
    PlainModel plain = draw_model(random, "epsilon_svr", "rbf", Values::binary, 2, false);
    // The drawn model supplies gamma and rho; its vectors are replaced by the made-up ones.
    plain.vectors.clear();
    for (uint32_t v = 0; v < 300; ++v) {
        Features features;
        for (uint32_t f = 1; f <= 12; ++f) {
            // A vector lacks the features for which v + f is a multiple of 5, so each of the 12
            // features is held by 240 of the 300 vectors. That makes 12 * 240 = 2880 postings.
            if ((v + f) % 5 != 0) features.emplace_back(f, 1.0);
        }
        plain.vectors.push_back({0, {std::round(std::uniform_real_distribution<double>(-1, 1)(random) * 1e4) / 1e4},
                                 features});
    }
    combtrie::Classifier classifier;
    EXPECT_EQ(open_compiled(plain, classifier), Road::index);
    combtrie::Classifier::Workspace workspace;
    for (int e = 0; e < 20; ++e) {
        // Features 13 and 14 may be drawn though no vector has them.
        const Features x = draw_features(random, 14, 10, Values::binary);
        std::vector<uint32_t> indices;
        for (const auto& feature : x) indices.push_back(feature.first);
        double decision = 0;
        classifier.decision_values(indices.data(), indices.size(), workspace, &decision);
        std::vector<double> magnitudes;
        const double expected = plain.decisions(x, magnitudes)[0];
        EXPECT_NEAR(decision, expected, std::max(1e-9 * std::max(1.0, std::fabs(expected)), 1e-12 * magnitudes[0]));
    }
}

// Real values swept through postings whose vectors fit two bytes (65536
// vectors, the last one's id the largest that fits) and through those that
// do not (one more).
TEST(IndexModel, SweptPostingsOfEveryVectorCount) {
    for (uint32_t count : {65536u, 65537u}) {
        SCOPED_TRACE(std::to_string(count) + " vectors");
        // The count is also the seed, so the two sizes get different models that are still the
        // same on every run.
        std::mt19937 random(count);
        PlainModel plain = draw_model(random, "epsilon_svr", "polynomial", Values::real, 2, false);
        plain.degree = 2;
        plain.vectors.clear();
        // The third feature runs over 10 to 209, which puts each of those in 327 or 328 vectors,
        // against all vectors for features 1 and 2.
        for (uint32_t v = 0; v < count; ++v) {
            // Two features of nearly every vector (dense rows), one of a few
            // hundred (postings); the last vector holds one of its own.
            Features features = {{1, draw_value(random, Values::real)},
                                 {2, draw_value(random, Values::real)},
                                 {10 + v % 200, draw_value(random, Values::real)}};
            // Only the last vector holds feature 300, with id 65535 or 65536. An example with that
            // feature gets the right value only if this id survives the way it is stored.
            if (v + 1 == count) features.emplace_back(300, 0.5);
            plain.vectors.push_back({0, {std::round(std::uniform_real_distribution<double>(-1, 1)(random) * 1e4) / 1e4},
                                     features});
        }
        combtrie::Classifier classifier;
        EXPECT_EQ(open_compiled(plain, classifier), Road::index);
        combtrie::Classifier::Workspace workspace;
        for (int e = 0; e < 8; ++e) {
            // Features 1 and 2 are set here, so drawn ones below 10 are dropped to avoid repeats.
            // What remains is between 10 and 220 and the 300 goes last, which keeps the list
            // ascending as the plain sum requires.
            Features x = {{1, 0.25}, {2, 0.75}};
            for (const auto& feature : draw_features(random, 220, 6, Values::real))
                if (feature.first >= 10) x.push_back(feature);
            if (e % 2 == 0) x.emplace_back(300, 2.0);
            std::vector<uint32_t> indices;
            std::vector<double> values;
            for (const auto& [index, value] : x) indices.push_back(index), values.push_back(value);
            double decision = 0;
            ASSERT_TRUE(classifier.decision_values(indices.data(), values.data(), indices.size(), workspace, &decision));
            std::vector<double> magnitudes;
            const double expected = plain.decisions(x, magnitudes)[0];
            EXPECT_NEAR(decision, expected, std::max(1e-9 * std::max(1.0, std::fabs(expected)), 1e-12 * magnitudes[0]))
                << "example " << e;
        }
    }
}

// The same example given out of order and with repeats (the first value of
// a repeated index counts), and a 0/1 example given without values.
TEST(IndexModel, FeaturesInAnyOrderAndWithoutValues) {
    std::mt19937 random(7);
    const PlainModel plain = draw_model(random, "c_svc", "rbf", Values::binary, 3, false);
    combtrie::Classifier classifier;
    EXPECT_EQ(open_compiled(plain, classifier), Road::index);
    combtrie::Classifier::Workspace workspace;
    std::vector<double> in_order(3), shuffled(3), plain_ones(3);
    // Feature 31 lies beyond the 30 that the model can have, so an unknown feature takes part in
    // the reordering too.
    const std::vector<uint32_t> ascending = {2, 5, 9, 17, 31};
    const std::vector<double> values = {1, 0.5, 1, 2, 1};
    // Feature 5 comes twice, with 0.5 first and 7 at the end. Taking the last value, or the sum of
    // both, would give a different distance from the ascending list.
    const std::vector<uint32_t> mixed = {17, 2, 31, 5, 9, 5};
    const std::vector<double> mixed_values = {2, 1, 1, 0.5, 1, 7};
    classifier.decision_values(ascending.data(), values.data(), ascending.size(), workspace, in_order.data());
    classifier.decision_values(mixed.data(), mixed_values.data(), mixed.size(), workspace, shuffled.data());
    // Compared exactly, not within a tolerance: the order in which features are given must not
    // even change the rounding.
    EXPECT_EQ(in_order, shuffled);
    // The call with a value of 1 for each feature and the call that passes no values must agree
    // exactly. in_order is overwritten here, as its first contents have been compared already.
    const std::vector<double> ones(ascending.size(), 1.0);
    classifier.decision_values(ascending.data(), ones.data(), ascending.size(), workspace, in_order.data());
    classifier.decision_values(ascending.data(), ascending.size(), workspace, plain_ones.data());
    EXPECT_EQ(in_order, plain_ones);
}

// The sweep's copies of its loop give the same values, bit for bit, for
// classes whose coefficients take one column, one block of four and more
// (up to four blocks: passes of three and of one; by column, one pass of up
// to twelve and two passes), one bitset word and two, and for real values
// (dense rows, several in a pass, the series exp, the powers).
TEST(IndexModel, EverySweepCopyGivesTheSameValues) {
    std::mt19937 random(12);
    for (Values kind : {Values::binary, Values::real})
    for (uint32_t classes : {2u, 5u, 7u, 11u, 15u}) {
        for (uint32_t range : {40u, 120u}) {
            // 7 classes use the polynomial kernel at both ranges, 15 classes only at range 40, and
            // all other cases use rbf.
            const bool polynomial = classes == 7 || (classes == 15 && range == 40);
            PlainModel plain = draw_model(random, "c_svc", polynomial ? "polynomial" : "rbf", kind, classes, false);
            // Degrees unrolled and not (the fused powers for up to twelve
            // columns, their own pass beyond).
            if (polynomial) plain.degree = range == 40 ? 3 : 7;
            // Enough vectors of enough features that 64 and more are frequent.
            for (PlainModel::Vector& v : plain.vectors) v.features = draw_features(random, range, range / 2, kind);
            SCOPED_TRACE(std::to_string(classes) + " classes, features 1 to " + std::to_string(range) +
                         (kind == Values::real ? ", real values" : ""));
            // The same way as in open_compiled, but the test needs the raw bytes, to adopt them
            // into several IndexModel objects with different limits.
            const std::string text = plain.text();
            std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
            SvmModel model;
            ASSERT_EQ(read_svm_model(in, model).error, ModelError::none);
            std::fclose(in);
            std::FILE* out = std::tmpfile();
            IndexSummary summary;
            ASSERT_EQ(compile_index_model(model, out, summary).error, CompileError::none);
            // The position after compiling is taken as the size, without a seek, so
            // compile_index_model has to leave the stream at its end. Words of 64 bits rather than
            // chars give the bytes the alignment of eight.
            std::vector<uint64_t> words(static_cast<size_t>(std::ftell(out)) / 8);
            std::rewind(out);
            ASSERT_EQ(std::fread(words.data(), 8, words.size(), out), words.size());
            std::fclose(out);
            const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
            // No limit is set on this one, so it is the reference for the limited models below.
            IndexModel best;
            ASSERT_EQ(best.adopt(bytes, words.size() * 8), combtrie::kClassifierOk);
            IndexScratch scratch;
            // Every example again, in runs of 1 to 9 (the examples that sweep
            // wait for the coefficients together, those that do not go
            // between them): the same values as one at a time.
            std::vector<std::vector<uint32_t>> many_indices;
            std::vector<std::vector<double>> many_values;
            std::vector<double> one_at_a_time;
            for (int e = 0; e < 20; ++e) {
                // Every third example has at most 3 features and the others up to the whole range,
                // so both short and long examples occur. The ten indices above range are unknown
                // to the model.
                const Features x = draw_features(random, range + 10, e % 3 == 0 ? 3 : range, kind);
                std::vector<uint32_t> indices;
                std::vector<double> x_values;
                for (const auto& feature : x) indices.push_back(feature.first), x_values.push_back(feature.second);
                // A null pointer stands for a value of 1 for every feature, which is what the
                // binary kind draws.
                const double* given = kind == Values::binary ? nullptr : x_values.data();
                std::vector<double> expected(best.problem_count());
                best.decision_values(indices.data(), given, indices.size(), scratch, expected.data());
                // Each limit gets a fresh model over the same bytes, while the scratch is shared
                // by all of them, so no model may rely on what another left there.
                for (SweepInstructions limit : {SweepInstructions::popcnt, SweepInstructions::portable}) {
                    IndexModel lower;
                    ASSERT_EQ(lower.adopt(bytes, words.size() * 8), combtrie::kClassifierOk);
                    lower.limit_instructions(limit);
                    std::vector<double> got(lower.problem_count());
                    lower.decision_values(indices.data(), given, indices.size(), scratch, got.data());
                    EXPECT_EQ(got, expected) << "example " << e;
                }
                // Agreement among the copies alone would not reveal a mistake they all share, so
                // the reference is also held against the plain sum.
                std::vector<double> magnitudes;
                const std::vector<double> sum = plain.decisions(x, magnitudes);
                for (size_t p = 0; p < sum.size(); ++p)
                    EXPECT_NEAR(expected[p], sum[p], std::max(1e-9 * std::max(1.0, std::fabs(sum[p])), 1e-12 * magnitudes[p]));
                many_indices.push_back(indices);
                many_values.push_back(x_values);
                // The values lie one example after the other, problem_count() for each, which is
                // the layout decision_values_many is asked to fill.
                one_at_a_time.insert(one_at_a_time.end(), expected.begin(), expected.end());
            }
            for (SweepInstructions limit : {SweepInstructions::avx2, SweepInstructions::portable}) {
                IndexModel model;
                ASSERT_EQ(model.adopt(bytes, words.size() * 8), combtrie::kClassifierOk);
                model.limit_instructions(limit);
                std::vector<double> many(one_at_a_time.size());
                // The run grows by one each time and would return to 1 after 9. With 20 examples
                // the runs are 1, 2, 3, 4 and 5, and then 6 cut down to the 5 that are left.
                for (size_t first = 0, run = 1; first < many_indices.size(); first += run, run = run % 9 + 1) {
                    const size_t n = std::min(run, many_indices.size() - first);
                    std::vector<const uint32_t*> features;
                    std::vector<const double*> values;
                    std::vector<size_t> counts;
                    for (size_t r = first; r < first + n; ++r) {
                        features.push_back(many_indices[r].data());
                        values.push_back(kind == Values::binary ? nullptr : many_values[r].data());
                        counts.push_back(many_indices[r].size());
                    }
                    // Example number first starts at first * problem_count(), so the runs fill the
                    // output without gaps or overlap.
                    model.decision_values_many(features.data(), values.data(), counts.data(), n, scratch,
                                               many.data() + first * model.problem_count());
                }
                EXPECT_EQ(many, one_at_a_time);
            }
        }
    }
}

// The polynomial kernel's values of the real-valued sweep are
// integer_power's, bit for bit, for every degree (unrolled or not), any
// base (infinite, NaN, zero, negative), with every copy of its loop.
TEST(IndexModel, PolynomialValuesAreTheKernelsPowers) {
    std::mt19937 random(5);
    std::vector<double> dots;
    for (int i = 0; i < 1100; ++i) dots.push_back(std::uniform_real_distribution<double>(-50, 50)(random));
    const double infinity = std::numeric_limits<double>::infinity();
    // 1e200 overflows once it is squared, and 1e-320 is a subnormal number. These eight follow the
    // 1100 ordinary values, so they are the last elements the loop handles.
    for (double v : {0.0, -0.0, 1e200, -1e200, infinity, -infinity, std::numeric_limits<double>::quiet_NaN(), 1e-320})
        dots.push_back(v);
    for (uint32_t degree = 0; degree <= 9; ++degree) {
        for (SweepInstructions instructions : {best_sweep_instructions(), SweepInstructions::portable}) {
            // An even degree goes with a coef0 of zero, so a dot of zero gives a base of exactly
            // zero. An odd one goes with -1.25, which shifts the base.
            const Kernel kernel{SvmKernel::polynomial, degree, 0.37, degree % 2 == 0 ? 0.0 : -1.25};
            // The call changes its input, so it works on a copy and dots stays as it is for the
            // expected values.
            std::vector<double> in(dots), values(dots.size());
            polynomial_values(values.data(), in.data(), kernel.gamma, kernel.coef0, degree, in.size(), instructions);
            for (size_t i = 0; i < dots.size(); ++i) {
                const double expected = kernel.value(dots[i], 0, 0);
                // The bits are compared because == would reject two equal NaNs and would accept
                // 0.0 for -0.0.
                EXPECT_EQ(std::memcmp(&values[i], &expected, sizeof(double)), 0)
                    << "degree " << degree << ", dot " << dots[i] << ": " << values[i] << " for " << expected;
                // Part of the contract of polynomial_values: the dot products are set back to zero
                // while the values are computed, infinite and NaN ones included.
                EXPECT_EQ(in[i], 0.0);
            }
        }
    }
}

// The dense rows' sums: each element takes its rows one after the other
// from its start, whatever the number of rows (one pass of up to sixteen,
// then eights and what is left), with every copy of the loop.
TEST(IndexModel, RowsScaledAreAddedInTheirOrder) {
    std::mt19937 random(9);
    std::uniform_real_distribution<double> unit(-1, 1);
    // 23 is a multiple of neither 4 nor 8, so a loop that takes several elements at once has a
    // remainder to deal with.
    const uint64_t n = 23;
    std::vector<std::vector<double>> rows(40, std::vector<double>(n));
    std::vector<double> factors(rows.size()), start(n);
    // Rows of up to 1000 in size with factors of either sign make the rounding depend on the order
    // of the additions, so a different order is likely to show in the bits.
    for (auto& row : rows)
        for (double& v : row) v = unit(random) * 1e3;
    for (double& f : factors) f = unit(random);
    for (double& v : start) v = unit(random);
    std::vector<const double*> pointers;
    for (const auto& row : rows) pointers.push_back(row.data());
    // The counts lie on and around the multiples of 4, 8 and 16. With 0 rows the start values must
    // come back untouched.
    for (uint32_t count : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 24u, 25u, 40u}) {
        // For each element the rows are added in turn, beginning with its start value. Summing the
        // rows first and adding the start at the end would round differently.
        std::vector<double> expected(start);
        for (uint64_t i = 0; i < n; ++i)
            for (uint32_t j = 0; j < count; ++j) expected[i] += factors[j] * rows[j][i];
        for (SweepInstructions instructions : {best_sweep_instructions(), SweepInstructions::portable}) {
            std::vector<double> to(start);
            add_rows_scaled(to.data(), pointers.data(), factors.data(), count, n, instructions);
            EXPECT_EQ(std::memcmp(to.data(), expected.data(), n * sizeof(double)), 0) << count << " rows";
        }
    }
}

// The series exp of the real-valued sweep: within 1e-15 of std::exp, with
// the same bits from every copy of its loop, and std::exp's own beyond its
// range.
TEST(IndexModel, SeriesExpIsExpToTheLastPlaces) {
    std::mt19937 random(17);
    std::vector<double> values;
    // The range reaches past both -708 and 709, so ordinary draws also fall outside the series.
    for (int i = 0; i < 5000; ++i) values.push_back(std::uniform_real_distribution<double>(-720, 720)(random));
    // The list holds both limits and points just beyond them, numbers that overflow or vanish, and
    // half of log 2 with either sign, where a reduction by multiples of log 2 would change to the
    // next multiple.
    for (double v : {0.0, -0.0, 1e-300, -1e-300, 0.34657359027997264, -708.0, 709.0, -708.5, 709.5,
                     -1e308, 1e308, std::log(2.0), -std::log(2.0) / 2})
        values.push_back(v);
    // exp_of_each replaces its input by the result, so each copy of the loop needs its own vector
    // and values keeps the arguments.
    std::vector<double> best(values), portable(values);
    exp_of_each(best.data(), best.size(), best_sweep_instructions());
    exp_of_each(portable.data(), portable.size(), SweepInstructions::portable);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(std::memcmp(&best[i], &portable[i], sizeof(double)), 0) << values[i];
        const double expected = std::exp(values[i]);
        // From -708 to 709 the result is a normal, finite double and a relative tolerance makes
        // sense. Outside, results may be subnormal, zero or infinite, and equality with std::exp
        // is asked for.
        if (expected == 0 || std::isinf(expected) || values[i] < -708 || values[i] > 709) {
            EXPECT_EQ(best[i], expected) << values[i];
        } else {
            EXPECT_NEAR(best[i], expected, 1e-15 * expected) << values[i];
        }
    }
}

// A plain reading of the coupling: the minimum of p'Qp under sum p = 1 solves
// [Q 1; 1' 0] [p; b] = [0; 1], here by Gaussian elimination. The sweeps stop
// once within 0.005/k, so the two agree to a few thousandths.
std::vector<double> solved_coupling(const std::vector<double>& r, uint32_t k) {
    // The unknowns are the k probabilities and the multiplier b. Each row of the array has n + 1
    // entries, the last being the right-hand side.
    const uint32_t n = k + 1;
    std::vector<double> a(n * (n + 1), 0.0);
    for (uint32_t t = 0; t < k; ++t) {
        for (uint32_t j = 0; j < k; ++j) {
            if (j == t) continue;
            // The diagonal of Q is the sum of r[j][t] squared over the other classes j, and the
            // entry beside it is -r[j][t] * r[t][j], where r[t][j] is the probability of t against
            // j.
            a[t * (n + 1) + t] += r[j * k + t] * r[j * k + t];
            a[t * (n + 1) + j] = -r[j * k + t] * r[t * k + j];
        }
        a[t * (n + 1) + k] = 1;
        a[k * (n + 1) + t] = 1;
    }
    // Only the last row, which says that the probabilities sum to 1, has a right-hand side other
    // than zero.
    a[k * (n + 1) + n] = 1;
    for (uint32_t c = 0; c < n; ++c) {
        // The row with the largest entry in this column is brought up. This matters because the
        // last row starts with a zero on the diagonal, and dividing by a small pivot would magnify
        // the rounding.
        uint32_t pivot = c;
        for (uint32_t row = c + 1; row < n; ++row)
            if (std::fabs(a[row * (n + 1) + c]) > std::fabs(a[pivot * (n + 1) + c])) pivot = row;
        for (uint32_t col = 0; col <= n; ++col) std::swap(a[c * (n + 1) + col], a[pivot * (n + 1) + col]);
        // The column is cleared above the pivot as well as below it, so the matrix ends up
        // diagonal and no back substitution is needed.
        for (uint32_t row = 0; row < n; ++row) {
            if (row == c) continue;
            // The factor is taken before the inner loop, which sets this very entry to zero when
            // col reaches c.
            const double f = a[row * (n + 1) + c] / a[c * (n + 1) + c];
            for (uint32_t col = 0; col <= n; ++col) a[row * (n + 1) + col] -= f * a[c * (n + 1) + col];
        }
    }
    std::vector<double> p(k);
    // Each probability is the right-hand side over its diagonal entry. The multiplier in row k is
    // solved along with them but not returned.
    for (uint32_t t = 0; t < k; ++t) p[t] = a[t * (n + 1) + n] / a[t * (n + 1) + t];
    return p;
}

TEST(OutputStage, ProbabilitiesAsTheSigmoidsAndTheirCoupling) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(0, 1);
    // Shared by calls with 2 to 7 classes, so class_probabilities has to size it for itself.
    std::vector<double> scratch;
    for (uint32_t k : {2u, 3u, 4u, 7u}) {
        for (int round = 0; round < 50; ++round) {
            const uint32_t problems = k * (k - 1) / 2;
            std::vector<double> decisions, a, b;
            for (uint32_t p = 0; p < problems; ++p) {
                decisions.push_back(unit(random) * 6 - 3);
                a.push_back(-0.5 - unit(random) * 4);
                b.push_back(unit(random) - 0.5);
            }
            std::vector<double> probabilities(k);
            const uint32_t best =
                class_probabilities(decisions.data(), k, a.data(), b.data(), probabilities.data(), scratch);
            std::vector<double> r(k * k, 0.0);
            uint32_t p = 0;
            for (uint32_t i = 0; i < k; ++i) {
                for (uint32_t j = i + 1; j < k; ++j, ++p) {
                    // The probability of i against j from the sigmoid, kept at least 1e-7 away
                    // from 0 and 1. The opposite entry is its complement, so the two always belong
                    // together.
                    r[i * k + j] = std::min(std::max(1 / (1 + std::exp(a[p] * decisions[p] + b[p])), 1e-7), 1 - 1e-7);
                    r[j * k + i] = 1 - r[i * k + j];
                }
            }
            double sum = 0;
            for (double q : probabilities) sum += q;
            EXPECT_NEAR(sum, 1, 1e-12);
            // With two classes there is nothing to couple: r[1] is class 0 against class 1, r[2]
            // the reverse, and they are the probabilities themselves.
            if (k == 2) {
                EXPECT_DOUBLE_EQ(probabilities[0], r[1]);
                EXPECT_DOUBLE_EQ(probabilities[1], r[2]);
            } else {
                const std::vector<double> solved = solved_coupling(r, k);
                for (uint32_t t = 0; t < k; ++t) EXPECT_NEAR(probabilities[t], solved[t], 5e-3) << k << " classes";
            }
            // max_element gives the first of equal maxima, so the returned class has to be the
            // lowest one in a tie.
            EXPECT_EQ(best, std::max_element(probabilities.begin(), probabilities.end()) - probabilities.begin());
        }
    }
    // No overflow for either sign of a f + b.
    EXPECT_EQ(sigmoid_probability(1e6, 1, 0), 0.0);
    // At -1e6 the exponential vanishes and the probability is exactly 1. At 1e6 a plain exp would
    // be infinite, and the expected result is still an exact 0 and not NaN.
    EXPECT_EQ(sigmoid_probability(-1e6, 1, 0), 1.0);
    EXPECT_DOUBLE_EQ(sigmoid_probability(0, 1, 0), 0.5);
}

TEST(OutputStage, TheVoteTakesTheFirstOfTheMost) {
    // Room for one count per class. The array is passed uninitialised and then used again, so
    // vote_class must reset the counts itself.
    uint32_t votes[4];
    // 4 classes, problems (0,1) (0,2) (0,3) (1,2) (1,3) (2,3).
    const double tie[] = {-1, 1, -1, 1, -1, 1};  // 1, 0, 3, 1, 3, 2: classes 1 and 3 have two each
    EXPECT_EQ(vote_class(tie, 4, votes), 1u);
    // A zero is not positive and goes to the second class of each pair: the votes are 1, 2, 3, 2,
    // 3, 3, so class 3 wins with three.
    const double zero_is_the_second[] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(vote_class(zero_is_the_second, 4, votes), 3u);
    // The one-class sign draws the same line at zero: only a value above it, however small, gives
    // 1.
    EXPECT_EQ(one_class_sign(0.0), -1);
    EXPECT_EQ(one_class_sign(1e-300), 1);
}

}  // namespace
