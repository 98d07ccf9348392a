// combclass import | compile | predict: from a LIBSVM model to classifying
// with the expanded weights in a double-array trie, or with the split model
// of its frequent and rare features. Exit status: 0 done, 1
// bad input or a failed read or write, 2 bad arguments.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capability.h"
#include "classifier.h"
#include "compiler.h"
#include "importer.h"
#include "index_compiler.h"
#include "mapped_read_guard.h"
#include "prediction.h"
#include "replace_file.h"
#include "same_file.h"
#include "split_compiler.h"
#include "svm_model.h"

#ifndef COMBCLASS_VERSION
#error "COMBCLASS_VERSION is set by the build"
#endif

namespace {

// Every run_ function returns 0 or one of these two, and main returns that number unchanged, so
// they are the exit statuses that scripts see. Changing a value changes the command's interface
// and the last line of kHelp.
constexpr int kStatusBadInput = 1;
constexpr int kStatusUsage = 2;

const char kUsage[] =
    "Usage: combclass import LIBSVM_MODEL MODEL\n"
    "       combclass compile [--frequent N | --index] LIBSVM_MODEL COMPILED\n"
    "       combclass compile LIBSVM_MODEL COMBINATIONS COMPILED\n"
    "       combclass predict [--probability | -b 1] [--decision] [--threads N] COMPILED TEST OUTPUT\n";

// Returns the bad-input status so that a caller can print and leave in one statement, `return
// report(...)`. The message goes through "%s" and is never itself the format, so a percent sign in
// a file name prints as it stands.
int report(const std::string& message) {
    std::fprintf(stderr, "combclass: %s\n", message.c_str());
    return kStatusBadInput;
}

std::string at_line(const std::string& file, uint64_t line) {
    return line == 0 ? file : file + ":" + std::to_string(line);
}

// `expansion`: the refusal is the expansion's (import, three-operand
// compile), not the reader's.
std::string model_message(const std::string& file, const ModelStatus& status, bool expansion = false) {
    // The cannot_open and cannot_read cases take their reason from errno, so this function has to
    // run straight after the failed read, before another library call can overwrite errno.
    const std::string where = at_line(file, status.line) + ": ";
    switch (status.error) {
    case ModelError::none: return {};
    case ModelError::cannot_open: return "cannot open " + file + ": " + std::strerror(errno);
    case ModelError::cannot_read: return "cannot read " + file + ": " + std::strerror(errno);
    case ModelError::bad_line: return where + "not a line of a LIBSVM model";
    case ModelError::unknown_keyword: return where + "unknown keyword " + status.detail + " in a LIBSVM model";
    // This error and the next two have two sources: the reader, which did not recognize the value,
    // and the expansion, which knows it but cannot serve it. The flag picks the wording; without
    // it a valid svm_type would be called unknown.
    case ModelError::svm_type:
        if (!expansion) return where + "unknown svm_type " + status.detail;
        return where + "svm_type " + status.detail +
               " cannot be expanded: train a classifier with -s 0 (C-SVC) or -s 1 (nu-SVC), or compile it with two "
               "operands";
    case ModelError::kernel_type:
        if (!expansion) return where + "unknown kernel_type " + status.detail;
        return where + "kernel_type " + status.detail +
               " cannot be expanded: train with -t 0 (linear) or -t 1 (polynomial, -d 1 to 3, -g and -r equal), or "
               "compile it with two operands";
    case ModelError::degree:
        if (!expansion) return where + "degree " + status.detail + " is not a degree";
        return where + "degree " + status.detail + " cannot be expanded: train with -d 1, 2 or 3";
    case ModelError::gamma_coef0:
        return where + "gamma and coef0 must be equal and above 0 for the expansion: train with -g and -r equal "
                       "(for example -g 1 -r 1)";
    case ModelError::class_count:
        return where + "nr_class, label, nr_sv, rho and total_sv do not describe one model of one class or more";
    case ModelError::missing_header: return where + "no " + status.detail + " line before the support vectors";
    case ModelError::sv_count: return where + "the number of support vectors is not total_sv";
    case ModelError::feature_value:
        return where + "feature " + status.detail + ": values must be 1 (or 0, absent); only 0/1 features expand";
    case ModelError::feature_order: return where + "feature indices are not ascending";
    case ModelError::precomputed:
        return where + "kernel_type precomputed cannot be compiled: its support vectors are indices of training "
                       "examples, not features, so the kernel values are not in the model";
    case ModelError::probability:
        return where + "probA and probB must both give one value per problem (a regression: probA alone, one value)";
    case ModelError::no_memory: return "out of memory reading " + file;
    }
    // The switch has no default label, so a compiler can warn when a new ModelError is given no
    // case. A value that matches no case ends up here.
    return where + "unreadable model";
}

// `file` is whichever input status.line counts in: the combinations for the three-operand compile,
// the LIBSVM model for the two-operand one. Neither is the output, so both callers word
// cannot_write themselves, with the output's path, before they call this.
std::string compile_message(const std::string& file, const CompileStatus& status) {
    const std::string where = at_line(file, status.line) + ": ";
    switch (status.error) {
    case CompileError::none: return {};
    case CompileError::cannot_read: return "cannot read " + file + ": " + std::strerror(errno);
    case CompileError::malformed: return where + "not a combination line (PROBLEM:WEIGHT ... ITEM ...)";
    case CompileError::too_long:
        return where + "combination " + status.detail + " is longer than the model's degree";
    case CompileError::problem_range: return where + "problem " + status.detail + " is not a problem of the model";
    case CompileError::problem_order: return where + "problem ids are not ascending";
    case CompileError::unknown_item:
        return where + "item " + status.detail + " is no feature of the model's support vectors";
    case CompileError::repeated_item: return where + "combination " + status.detail + " repeats an item";
    case CompileError::repeated_combination:
        // Both places are given: the `where` prefix holds the line of the second appearance and
        // first_line that of the first, so the user can compare the two.
        return where + "combination " + status.detail + " appears twice (first on line " +
               std::to_string(status.first_line) + ")";
    case CompileError::mismatch:
        return where + "weight differs from the model (" + status.detail +
               "): the combinations come from another model or another maxpat";
    case CompileError::too_many_features: return "the model has more features than a compiled model can hold";
    case CompileError::too_large: return where + "too many combinations for a compiled model";
    case CompileError::cannot_write: return "cannot write the compiled model";
    case CompileError::no_memory: return "out of memory compiling " + file;
    }
    return where + "cannot compile";
}

// The statuses are plain ints here, not an enum class, so the default label is what catches the
// remaining codes, and a code added later would also be reported as corrupt until it gets a case.
std::string classifier_message(const std::string& file, int status) {
    switch (status) {
    case combtrie::kClassifierCannotOpen: return "cannot open " + file + ": " + std::strerror(errno);
    case combtrie::kClassifierReadFailed: return "cannot read " + file + ": " + std::strerror(errno);
    case combtrie::kClassifierNoMemory: return "out of memory loading " + file;
    case combtrie::kClassifierNotCompiled: return file + ": not a compiled model (made by combclass compile)";
    case combtrie::kClassifierBadVersion: return file + ": a compiled model of another format version or byte order";
    case combtrie::kClassifierDamaged: return file + ": damaged compiled model (its checksum does not match its bytes)";
    default: return file + ": corrupt compiled model";
    }
}

std::string example_message(ExampleError error) {
    switch (error) {
    case ExampleError::missing_label: return "no label";
    case ExampleError::bad_label: return "the label is not a number";
    case ExampleError::bad_feature: return "a feature is not INDEX:VALUE with numbers";
    case ExampleError::index_order: return "feature indices are not ascending";
    case ExampleError::bad_value:
        return "a feature value other than 0 or 1, which this compiled model (of 0/1 features) cannot take: "
               "compile the model with --index to predict real values";
    case ExampleError::none: break;
    }
    return "unreadable example";
}

// True when writing `output` would replace the input `input`, named or
// (for "-") standard input redirected from it: the same regular file under
// any name or link.
bool replaces_input(const std::string& input, const std::string& output) {
    // Standard input has no name to compare, so its descriptor is compared with the output's path.
    // This catches `combclass predict MODEL - out < out`, where the shell has opened "out" for
    // reading.
    if (input == "-") return is_same_regular_file(STDIN_FILENO, output.c_str());
    return name_same_regular_file(input.c_str(), output.c_str());
}

// An output written to a temporary file and moved into place by commit();
// dropped otherwise.
class Output {
public:
    // Runs on every return path, so the run_ functions need no cleanup of their own after an
    // error. commit() leaves file_ null, which prevents a second fclose. abandon_replacement is
    // called in all cases, also when begin() was never reached or commit() has succeeded, so it
    // must accept a replacement in those states.
    ~Output() {
        if (file_ != nullptr) std::fclose(file_);
        abandon_replacement(replacement_);
    }
    // Opens the stream on the replacement's write_path, not on `path` itself, so the old file
    // stays readable until commit(). Null means that either step failed, and callers then read
    // errno for the reason. The compile commands pass "w+b", which also lets the stream be read
    // back; the others pass "wb".
    std::FILE* begin(const std::string& path, const char* mode) {
        if (begin_replacement(path.c_str(), replacement_) != 0) return nullptr;
        file_ = std::fopen(replacement_.write_path.c_str(), mode);
        // A full buffer of 1 << 20 = 1048576 bytes, allocated by the library because the pointer
        // is null. setvbuf has to come before the first read or write on the stream, so it belongs
        // right after fopen.
        if (file_ != nullptr) std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        return file_;
    }
    // Needs a begin() that succeeded, since fclose must not be given null. fclose writes out the
    // last buffered bytes, so a full disk may show only here; && then skips commit_replacement and
    // the old file stays. file_ is cleared whatever fclose returns, because the stream is gone
    // even after a failure.
    bool commit() {
        int closed = std::fclose(file_);
        file_ = nullptr;
        return closed == 0 && commit_replacement(replacement_) == 0;
    }

private:
    FileReplacement replacement_;
    std::FILE* file_ = nullptr;
};

// An input file, or standard input for "-", closed when it goes.
class Input {
public:
    // A failed fopen is kept as null rather than thrown, so each caller tests get() before use and
    // can still take the reason from errno.
    explicit Input(const std::string& path) : file_(path == "-" ? stdin : std::fopen(path.c_str(), "rb")) {}
    ~Input() {
        // stdin belongs to the process and was not opened here, so it is left open.
        if (file_ != nullptr && file_ != stdin) std::fclose(file_);
    }
    // A copy would hold the same stream, and the two destructors would close it twice.
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
};

// Prints the message itself, so a caller seeing a nonzero result only passes the status on and
// must not report again.
int read_model(const std::string& path, SvmModel& model) {
    ModelStatus status = read_svm_model_file(path.c_str(), model);
    return status.error == ModelError::none ? 0 : report(model_message(path, status));
}

// A model the expansion serves (import and the three-operand compile).
int read_expandable_model(const std::string& path, SvmModel& model) {
    // Reading comes first, with its errors in the reader's wording. Only a model that was read
    // whole goes to expansion_refusal, whose answer is worded with `expansion` true.
    if (read_model(path, model) != 0) return kStatusBadInput;
    ModelStatus refusal = expansion_refusal(model);
    return refusal.error == ModelError::none ? 0 : report(model_message(path, refusal, true));
}

// The model is read and the paths are compared before the output is begun, so a refused model
// leaves no temporary file to drop.
int run_import(const std::string& svm_path, const std::string& out_path) {
    SvmModel model;
    if (read_expandable_model(svm_path, model) != 0) return kStatusBadInput;
    if (name_same_regular_file(svm_path.c_str(), out_path.c_str()))
        return report(out_path + ": the output would replace the input");
    Output output;
    std::FILE* out = output.begin(out_path, "wb");
    if (out == nullptr) return report("cannot create " + out_path + ": " + std::strerror(errno));
    // || stops at a failed write, so commit() runs only on a complete file; otherwise the Output's
    // destructor drops the temporary one.
    if (write_combmine_model(model, out) != 0 || !output.commit())
        return report("cannot write " + out_path + ": " + std::strerror(errno));
    return 0;
}

int run_compile(const std::string& svm_path, const std::string& comb_path, const std::string& out_path) {
    SvmModel model;
    if (read_expandable_model(svm_path, model) != 0) return kStatusBadInput;
    // Both inputs are guarded. The model is compared by name alone, while the combinations may be
    // "-" and so go through replaces_input.
    if (name_same_regular_file(svm_path.c_str(), out_path.c_str()) || replaces_input(comb_path, out_path))
        return report(out_path + ": the output would replace an input");
    Input in(comb_path);
    if (in.get() == nullptr) return report("cannot open " + comb_path + ": " + std::strerror(errno));
    Output output;
    std::FILE* out = output.begin(out_path, "w+b");
    if (out == nullptr) return report("cannot create " + out_path + ": " + std::strerror(errno));
    CompileSummary summary;
    // The combinations are read from `in` as a stream during the compile, so an error on a late
    // line is found after output may have been written. Nothing has replaced out_path by then: the
    // returns below skip commit().
    CompileStatus status = compile_model(model, in.get(), out, summary);
    if (status.error == CompileError::cannot_write)
        return report("cannot write " + out_path + ": " + std::strerror(errno));
    if (status.error != CompileError::none) return report(compile_message(comb_path, status));
    if (!output.commit()) return report("cannot write " + out_path + ": " + std::strerror(errno));
    return 0;
}

// The two-operand compile: the road chosen for the model, said in one line.
int run_compile_alone(int64_t frequent, bool index, const std::string& svm_path, const std::string& out_path) {
    SvmModel model;
    if (read_model(svm_path, model) != 0) return kStatusBadInput;
    // The road is settled from the model and the --index flag before any output exists. Its
    // refusal is worded without `expansion`, since this compile does not expand the model.
    const RoadChoice choice = choose_road(model, index);
    if (choice.refusal.error != ModelError::none) return report(model_message(svm_path, choice.refusal));
    // `frequent` is -1 when the option was not given, so the test is >= 0: `--frequent 0` is a
    // real request and is refused on the index road like any other N.
    if (frequent >= 0 && choice.road != Road::split)
        return report(svm_path + ": --frequent is for models of the split road (0/1 features, linear or polynomial "
                                 "with gamma equal to coef0, no probability information)");
    if (name_same_regular_file(svm_path.c_str(), out_path.c_str()))
        return report(out_path + ": the output would replace an input");
    Output output;
    std::FILE* out = output.begin(out_path, "w+b");
    if (out == nullptr) return report("cannot create " + out_path + ": " + std::strerror(errno));
    CompileStatus status;
    // Each road's summary lives only inside its branch, so its sentence is copied out here. It is
    // printed after commit(), so a compile that fails never announces a choice.
    std::string said;
    if (choice.road == Road::split) {
        SplitOptions options;
        options.frequent = frequent;
        SplitSummary summary;
        status = compile_split_model(model, options, out, summary);
        said = summary.choice;
    } else {
        IndexSummary summary;
        status = compile_index_model(model, out, summary);
        said = summary.choice;
    }
    if (status.error == CompileError::cannot_write)
        return report("cannot write " + out_path + ": " + std::strerror(errno));
    if (status.error == CompileError::too_large && choice.road == Road::split)
        return report(svm_path + ": the table of " + std::to_string(frequent) +
                      " frequent features would be too large for a compiled model");
    if (status.error != CompileError::none) return report(compile_message(svm_path, status));
    if (!output.commit()) return report("cannot write " + out_path + ": " + std::strerror(errno));
    // Goes to standard error, like the messages of report(), though the status is 0.
    std::fprintf(stderr, "combclass: %s\n", said.c_str());
    return 0;
}

// svm-predict's closing lines on standard output, worded and computed as it
// does (0/0 included).
void print_tallies(const combtrie::Classifier& classifier, const PredictCounts& counts) {
    if (classifier.model_kind() == combtrie::ModelKind::regression) {
        const double n = static_cast<double>(counts.total);
        // This is n² times the covariance, and the denominator's two factors are n² times the
        // variances, so the scale cancels. For predictions 1, 2, 3 and targets 2, 4, 6: 3·28 -
        // 6·12 = 12, and 12² / ((3·14 - 6²)(3·56 - 12²)) = 144 / (6·24) = 1. Constant predictions
        // or targets make a factor 0.
        const double covariance = n * counts.sum_pt - counts.sum_p * counts.sum_t;
        std::printf("Mean squared error = %g (regression)\n", counts.error / n);
        std::printf("Squared correlation coefficient = %g (regression)\n",
                    (covariance * covariance) / ((n * counts.sum_pp - counts.sum_p * counts.sum_p) *
                                                 (n * counts.sum_tt - counts.sum_t * counts.sum_t)));
        return;
    }
    const int correct = static_cast<int>(counts.correct), total = static_cast<int>(counts.total);
    // The cast makes the division floating-point: 3 of 4 gives 75, where integers would give 0.
    // With no examples it is 0.0/0, which prints as a NaN instead of dividing an integer by zero.
    std::printf("Accuracy = %g%% (%d/%d) (classification)\n", (double)correct / total * 100, correct, total);
}

int run_predict(const PredictOptions& options, const std::string& model_path, const std::string& test_path,
                const std::string& out_path) {
    guard_mapped_reads("combclass", model_path.c_str());
    combtrie::Classifier classifier;
    if (int status = classifier.open(model_path.c_str()); status != combtrie::kClassifierOk)
        return report(classifier_message(model_path, status));
    // Asked before the output is begun, because it depends on the model alone. A one-class model
    // gets its own message, without the advice to train again with -b 1.
    if (options.probabilities && !classifier.has_probability())
        return report(model_path +
                      (classifier.model_kind() == combtrie::ModelKind::one_class
                           ? ": a one-class model gives no probability estimates"
                           : ": the model has no probability information (probA, probB): train it with -b 1 to "
                             "predict probabilities"));
    // The compiled model counts as an input too: writing over it would replace the very file being
    // predicted with.
    if (name_same_regular_file(model_path.c_str(), out_path.c_str()) || replaces_input(test_path, out_path))
        return report(out_path + ": the output would replace an input");
    Input in(test_path);
    if (in.get() == nullptr) return report("cannot open " + test_path + ": " + std::strerror(errno));
    Output output;
    std::FILE* out = output.begin(out_path, "wb");
    if (out == nullptr) return report("cannot create " + out_path + ": " + std::strerror(errno));
    PredictCounts counts;
    // Reads the examples, writes the predictions and fills `counts` for the closing lines. One bad
    // example fails the whole run: the return below skips commit(), so predictions already written
    // for earlier examples are dropped with the temporary file.
    PredictStatus status = predict_stream(classifier, in.get(), out, options, counts);
    switch (status.error) {
    case PredictError::none: break;
    case PredictError::bad_example:
        return report(at_line(test_path, status.line) + ": " + example_message(status.example_error));
    case PredictError::cannot_read: return report("cannot read " + test_path + ": " + std::strerror(errno));
    case PredictError::cannot_write: return report("cannot write " + out_path + ": " + std::strerror(errno));
    case PredictError::no_memory: return report("out of memory reading " + test_path);
    }
    if (!output.commit()) return report("cannot write " + out_path + ": " + std::strerror(errno));
    // What svm-predict says before it starts, said once the output is in
    // place, so that a failed run writes nothing on standard output.
    if (options.probabilities && classifier.model_kind() == combtrie::ModelKind::regression) {
        std::printf("Prob. model for test data: target value = predicted value + z,\nz: Laplace distribution "
                    "e^(-|z|/sigma)/(2sigma),sigma=%g\n",
                    classifier.noise_scale());
    } else if (!options.probabilities && classifier.has_probability()) {
        std::printf("Model supports probability estimates, but disabled in prediction.\n");
    }
    // Comes after commit(), so the tallies on standard output always describe an output file that
    // is in place.
    print_tallies(classifier, counts);
    // Standard output is buffered, so a write error, as on a closed pipe or a full disk, may show
    // only at this flush. The status is then 1 although the output file has already been replaced.
    return std::fflush(stdout) == 0 ? 0 : kStatusBadInput;
}

// Returns the status for bad arguments so that the command parsers can leave with `return
// usage()`.
int usage() {
    std::fputs(kUsage, stderr);
    return kStatusUsage;
}

const char kHelp[] =
    "\n"
    "Predicts with any LIBSVM model that svm-predict reads (classifiers, one-class,\n"
    "regression; linear, polynomial, rbf and sigmoid kernels; any feature values),\n"
    "compiled into a split model of its frequent and rare features (0/1 features,\n"
    "linear, or polynomial with gamma equal to coef0), an index of its support\n"
    "vectors by feature (every other model), or expanded into a double-array trie.\n"
    "\n"
    "  import    write the model's support vectors as combmine's model lines\n"
    "  compile   with two operands, write the split or the index model of\n"
    "            LIBSVM_MODEL and say which on standard error (for the split\n"
    "            model the cost model chooses how many frequent features;\n"
    "            --frequent N takes N; --index writes the index model of any\n"
    "            model); with three, pack the combinations combmine wrote\n"
    "  predict   predict the examples of TEST (LIBSVM's data format) and write\n"
    "            the predictions to OUTPUT as svm-predict does; --probability\n"
    "            (or -b 1) gives a classifier's class probabilities as\n"
    "            svm-predict -b 1, --decision adds the decision values,\n"
    "            --threads N predicts on N threads (0: one per processor) with\n"
    "            the same output\n"
    "\n"
    "COMBINATIONS and TEST may be - for standard input. Outputs are replaced only\n"
    "when complete.\n"
    "\n"
    "Exit status: 0 done; 1 bad input or a failed read or write; 2 bad arguments.\n";

// --help and --version, alone, answer on standard output.
int help_or_version(const std::string& option) {
    // main calls this with one of the two options only, so the else branch stands for --version
    // without testing it.
    if (option == "--help") {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
    } else {
        std::printf("combclass (combtrie) %s\n", COMBCLASS_VERSION);
    }
    return std::fflush(stdout) == 0 ? 0 : kStatusBadInput;
}

// A whole decimal number from 0 to `most`.
bool parse_count(const std::string& text, uint64_t most, uint64_t& value) {
    // Nineteen digits reach at most 9999999999999999999, below 2^64 = 18446744073709551616, so
    // stoull cannot throw for range. The digits-only test also refuses the signs and leading
    // spaces that stoull would accept, such as "-1". Leading zeros count towards the length.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    // `value` is written even when it is above `most`, so a caller must not use it after a false
    // result.
    return value <= most;
}

// Takes its own copy of the arguments because it removes options from the front, leaving the
// operands at index 0. An option is looked for in first place only, so --frequent and --index
// cannot be combined.
int compile_command(std::vector<std::string> args) {
    int64_t frequent = -1;
    bool index = false;
    if (!args.empty() && args[0] == "--frequent") {
        uint64_t count = 0;
        // Four arguments are the option, N and exactly two operands, so after the erase only the
        // two-operand compile can follow. The bound UINT32_MAX fits in int64_t, which keeps each
        // valid N apart from the -1 that means not given.
        if (args.size() != 4 || !parse_count(args[1], UINT32_MAX, count)) return usage();
        frequent = static_cast<int64_t>(count);
        args.erase(args.begin(), args.begin() + 2);
    } else if (!args.empty() && args[0] == "--index") {
        if (args.size() != 3) return usage();
        index = true;
        args.erase(args.begin());
    }
    // The operand count alone picks the command: two are the model and the output, three have the
    // combinations between them.
    if (args.size() == 2) return run_compile_alone(frequent, index, args[0], args[1]);
    if (args.size() == 3) return run_compile(args[0], args[1], args[2]);
    return usage();
}

int predict_command(std::vector<std::string> args) {
    PredictOptions options;
    uint64_t threads = 1;
    // Takes options off the front, in any order, until the first argument that is none of them.
    // Options after an operand are therefore not recognized, and an unknown one counts as an
    // operand: `--x MODEL TEST OUT` leaves four and ends in usage(). When an option is repeated
    // the last one holds, so `--probability -b 0` asks for no probabilities.
    while (!args.empty()) {
        if (args[0] == "--decision") {
            options.decisions = true;
            args.erase(args.begin());
        } else if (args[0] == "--probability") {
            options.probabilities = true;
            args.erase(args.begin());
        } else if (args[0] == "-b") {
            // svm-predict's spelling: -b 1 asks for probabilities, -b 0 not.
            if (args.size() < 2 || (args[1] != "0" && args[1] != "1")) return usage();
            options.probabilities = args[1] == "1";
            args.erase(args.begin(), args.begin() + 2);
        } else if (args[0] == "--threads") {
            // The size is tested first, since args[1] does not exist when --threads is the last
            // argument. From 0 to 4096 is accepted, and 0 is resolved after the loop.
            if (args.size() < 2 || !parse_count(args[1], 4096, threads)) return usage();
            args.erase(args.begin(), args.begin() + 2);
        } else {
            break;
        }
    }
    if (args.size() != 3) return usage();
    // hardware_concurrency() may return 0 when the number is not known; the max turns that into
    // one thread, so options.threads is at least 1.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    options.threads = static_cast<unsigned>(threads);
    return run_predict(options, args[0], args[1], args[2]);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    // These options count only when alone: `--help compile` takes "--help" as a command name,
    // matches none and ends in usage().
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) return help_or_version(args[0]);
    // Has to be a copy: the erase on the next line shifts the strings down, and a reference to
    // args[0] would then name the first operand.
    const std::string command = args[0];
    args.erase(args.begin());
    // The operand count is checked here for import, while the other two commands check their own.
    // An import with a wrong count matches nothing below and falls through to usage().
    if (command == "import" && args.size() == 2) return run_import(args[0], args[1]);
    if (command == "compile") return compile_command(args);
    if (command == "predict") return predict_command(args);
    return usage();
}
