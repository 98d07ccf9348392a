/*
 * Describes the command line tools as Tool records, with their program, settings, messages and a
 * good input, and judges what a run wrote. The records are function statics made on first use, and
 * input_must_fail and check_output tell them apart by address, so callers must pass the reference
 * they were given and not a copy. The combclass records take their inputs and models from one
 * shared fixture, which runs the tools themselves when it is first needed. Results are compared
 * with slow reference computations, or with the fixture's own import. Scene sets up the directory
 * for a single run.
 */
#include "tools.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <sys/stat.h>

#include "checks.h"
#include "image_reader.h"
#include "svm_reference.h"

// The order is program, settings, File, Index: combmine gives its path, 0, 1, 2 and then the two
// names. unprivileged_command relies on the program being element 0.
std::vector<std::string> Tool::command(const std::string& file, const std::string& index) const {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(file);
    argv.push_back(index);
    return argv;
}

// kind is one of the record's message beginnings. With names_reason set and ENOENT on Linux, the
// result ends in ": No such file or directory"; otherwise error is ignored.
std::string Tool::message(const std::string& kind, const std::string& name, int error) const {
    return kind + name + (names_reason ? std::string(": ") + std::strerror(error) : "") + "\n";
}

// Every bar line is the label, a colon and the rest up to its carriage
// return or line feed.
std::string Tool::without_bar(const std::string& text) const {
    // With an empty label a bare colon would count as the start of a bar, and ordinary messages
    // would be cut.
    if (progress_label.empty()) return text;
    std::string rest;
    size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, progress_label.size() + 1, progress_label + ":") == 0) {
            size_t end = text.find_first_of("\r\n", at);
            // The ending character goes with the bar, and a bar without one runs to the end of the
            // text. With the label L, "L: 5%\rL: 9%\nok\n" leaves "ok\n".
            at = end == std::string::npos ? text.size() : end + 1;
        } else {
            // No label starts at `at` here, so next is greater than at and the loop advances.
            size_t next = text.find(progress_label + ":", at);
            if (next == std::string::npos) next = text.size();
            rest += text.substr(at, next - at);
            at = next;
        }
    }
    return rest;
}

namespace {

// The format receives i twice and so must hold two int conversions: "%d key%03d\n" gives "7
// key007" for i = 7. A line is cut at 63 characters.
std::string numbered_lines(const char* format, int count) {
    std::string text;
    char line[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, format, i, i);
        text += line;
    }
    return text;
}

}  // namespace

// The settings 1 and 2 are the same bounds that check_output hands to expand_slowly; the two must
// change together.
const Tool& combmine_tool() {
    static const Tool tool{"combmine", COMBMINE_PATH, {"0", "1", "2"},
                           "FATAL: Cannot open: ", "FATAL: Cannot read: ", "FATAL: Cannot open: ",
                           "FATAL: Cannot write: ", numbered_lines("%d 0.5 %d 1 2 3\n", 40), ""};
    return tool;
}

// The three-digit numbers keep the 40 keys in byte order, which matters because build_order does
// not sort this tool's entries and build_fails rejects a falling key.
const Tool& strtrie_tool() {
    static const Tool tool{"strtrie", STRTRIE_PATH, {},
                           "Cannot open: ", "FATAL: cannot read: ", "FATAL: cannot open: ",
                           "FATAL: cannot open: ", numbered_lines("%d key%03d\n", 40), "Making Double-Array"};
    return tool;
}

// The spaces that end the label are part of it: without_bar expects the colon directly after the
// label.
const Tool& seqtrie_tool() {
    static const Tool tool{"seqtrie", SEQTRIE_PATH, {},
                           "FATAL: cannot open ", "FATAL: cannot read ", "FATAL: cannot save ",
                           "FATAL: cannot save ", numbered_lines("%d 7 %d\n", 40), "Making TRIE        "};
    return tool;
}

// Leaves out the combclass tools, which have a list of their own, so asking for this one does not
// build their fixture.
const std::vector<const Tool*>& all_tools() {
    static const std::vector<const Tool*> tools = {&combmine_tool(), &strtrie_tool(), &seqtrie_tool()};
    return tools;
}

namespace {

// A model's text with probA and probB lines (which compile sends to the
// index kind; the labels stay the vote's).
std::string with_probability(std::string text, uint32_t classes) {
    // There is one value for each pair of classes: 4 classes give 4 * 3 / 2 = 6 on each line.
    std::string lines = "probA";
    for (uint32_t p = 0; p < classes * (classes - 1) / 2; ++p) lines += " -1.5";
    lines += "\nprobB";
    for (uint32_t p = 0; p < classes * (classes - 1) / 2; ++p) lines += " 0.25";
    lines += "\n";
    // The lines go in just before nr_sv. A text without it would make find return npos and insert
    // throw std::out_of_range.
    text.insert(text.find("nr_sv"), lines);
    return text;
}

// A polynomial model of degree 2 over forty features, four classes or more, its import, its
// combinations (maxpat 2), its compiled form, its split model (with a table
// and lists), the same model with probability information and its index
// model, and a test set of 600 examples, made once by the tools themselves.
struct CombclassFixture {
    // Declared first because the initialisers of the paths below call dir.file().
    TempDir dir;
    ReferenceModel model;
    std::string svm = dir.file("model.svm"), imported = dir.file("model.txt"), combinations = dir.file("model.comb"),
                compiled = dir.file("model.cc"), split = dir.file("model.split"), test = dir.file("test.svm"),
                svm_probability = dir.file("probability.svm"), index = dir.file("model.index");

    // The steps follow their dependencies: the import feeds combmine, and its combinations feed
    // the first compile. The three compiles differ in their arguments: with combinations they give
    // the compiled form, without them the split model, and with probability lines in the model the
    // index model.
    CombclassFixture() {
        // Enough classes and vectors that each output passes a kilobyte.
        std::mt19937 random(11);
        // Draws again until there are at least 4 classes and 12 vectors, so a rejected draw also
        // moves the generator on for the examples drawn later.
        do model = random_model(random, false, 2, 1, 40);
        while (model.classes() < 4 || model.vectors.size() < 12);
        std::string test_text;
        for (const ReferenceExample& example : random_examples(random, model, 600, 44)) test_text += example.line + "\n";
        write_file(svm, model.libsvm_text());
        write_file(test, test_text);
        run_process({COMBCLASS_PATH, "import", svm, imported});
        run_process({COMBMINE_PATH, "0", "1", "2", imported, combinations});
        run_process({COMBCLASS_PATH, "compile", svm, combinations, compiled});
        run_process({COMBCLASS_PATH, "compile", "--frequent", "20", svm, split});
        write_file(svm_probability, with_probability(model.libsvm_text(), model.classes()));
        run_process({COMBCLASS_PATH, "compile", svm_probability, index});
        // The tools' settings name models in this directory, so a run under another user must be
        // able to enter it and read the files.
        open_to_unprivileged(dir);
        for (const std::string& file : list_directory(dir.path())) chmod(dir.file(file).c_str(), 0644);
    }
};

// Built by the first call and then shared by all later ones, so tests must leave its files
// unchanged.
const CombclassFixture& combclass_fixture() {
    static const CombclassFixture fixture;
    return fixture;
}

// Sets what these tools have in common: exit status 1 on failure and a system reason in their
// messages. The progress label stays empty; the split and index compiles set theirs afterwards.
Tool combclass_tool(const char* name, std::vector<std::string> settings, std::string good_input) {
    Tool tool{name, COMBCLASS_PATH, std::move(settings), "combclass: cannot open ", "combclass: cannot read ",
              "combclass: cannot create ", "combclass: cannot write ", std::move(good_input), ""};
    tool.failure_status = 1;
    tool.names_reason = true;
    return tool;
}

// The labels the reference model gives the examples of a test set.
std::string labels_slowly(const ReferenceModel& model, const std::string& test) {
    std::istringstream lines(test);
    std::string line, labels;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        // The first field is the example's given label, which plays no part in the expected one.
        fields >> field;
        std::vector<uint32_t> features;
        while (fields >> field) {
            // Features with a value other than 1 are left out. stoul stops at the colon, so "7:1"
            // adds feature 7 while "7:0" is skipped. A field without a colon would make substr
            // throw.
            if (field.substr(field.find(':')) == ":1") features.push_back(std::stoul(field));
        }
        // vote gives a place in model.labels, not the label itself.
        labels += std::to_string(model.labels[model.vote(model.decision_values(features))]) + "\n";
    }
    return labels;
}

}  // namespace

const Tool& combclass_import_tool() {
    static const Tool tool = combclass_tool("combclass_import", {"import"}, read_file(combclass_fixture().svm));
    return tool;
}

const Tool& combclass_compile_tool() {
    // The SVM model is a setting here and the combinations are the File argument, the reverse of
    // the split and index compiles, which take the model as File.
    static const Tool tool = combclass_tool("combclass_compile", {"compile", combclass_fixture().svm},
                                            read_file(combclass_fixture().combinations));
    return tool;
}

const Tool& combclass_predict_tool() {
    static const Tool tool = combclass_tool("combclass_predict", {"predict", combclass_fixture().compiled},
                                            read_file(combclass_fixture().test));
    return tool;
}

const Tool& combclass_compile_split_tool() {
    // The lambda lets the label be set before the record becomes const; with it, without_bar can
    // strip this tool's progress lines.
    static const Tool tool = [] {
        Tool split = combclass_tool("combclass_compile_split", {"compile"}, read_file(combclass_fixture().svm));
        split.progress_label = "combclass: split model";
        return split;
    }();
    return tool;
}

const Tool& combclass_predict_split_tool() {
    static const Tool tool = combclass_tool("combclass_predict_split", {"predict", combclass_fixture().split},
                                            read_file(combclass_fixture().test));
    return tool;
}

const Tool& combclass_compile_index_tool() {
    static const Tool tool = [] {
        // The input is the model with probability lines, which is what makes the same compile
        // command produce an index model.
        Tool index =
            combclass_tool("combclass_compile_index", {"compile"}, read_file(combclass_fixture().svm_probability));
        index.progress_label = "combclass: index model";
        return index;
    }();
    return tool;
}

const Tool& combclass_predict_index_tool() {
    static const Tool tool = combclass_tool("combclass_predict_index", {"predict", combclass_fixture().index},
                                            read_file(combclass_fixture().test));
    return tool;
}

// The first call builds the fixture, and so runs the tools, because each record needs its files.
const std::vector<const Tool*>& combclass_tools() {
    static const std::vector<const Tool*> tools = {
        &combclass_import_tool(),        &combclass_compile_tool(),       &combclass_predict_tool(),
        &combclass_compile_split_tool(), &combclass_predict_split_tool(), &combclass_compile_index_tool(),
        &combclass_predict_index_tool()};
    return tools;
}

// These return paths, not contents; the references stay good because the fixture is static.
const std::string& combclass_compiled_model() { return combclass_fixture().compiled; }
const std::string& combclass_split_model() { return combclass_fixture().split; }
const std::string& combclass_index_model() { return combclass_fixture().index; }
const std::string& combclass_test_set() { return combclass_fixture().test; }

namespace {

// The entries a trie tool reads from `input`, in the order it builds them.
std::vector<std::pair<int32_t, std::string>> build_order(const Tool& tool, const std::string& input) {
    if (&tool == &strtrie_tool()) return strtrie_entries_slowly(input);
    auto entries = seqtrie_entries_slowly(input);
    // Sorts by key alone, and stably, so entries with equal keys keep their input order.
    // build_fails depends on that, as it looks at the first value of a key.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return entries;
}

// Fails on a key lower than the one before, on a negative first value of a key, or on no entries.
// The values 1 then -2 for one key pass, while -2 then 1 fail.
bool build_fails(const std::vector<std::pair<int32_t, std::string>>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && entries[i].second < entries[i - 1].second) return true;
        bool first_of_key = i == 0 || entries[i].second != entries[i - 1].second;
        if (first_of_key && entries[i].first < 0) return true;
    }
    return entries.empty();
}

}  // namespace

// Tells whether the input must make the tool fail, and sets message only when it returns true. Any
// tool other than combmine and strtrie is handled as seqtrie.
bool input_must_fail(const Tool& tool, const std::string& input, const std::string& index, std::string& message) {
    if (&tool == &combmine_tool()) return false;
    auto entries = build_order(tool, input);
    if (!build_fails(entries)) return false;
    if (&tool == &strtrie_tool()) {
        // For strtrie an empty input shows up as an Index that was not written; bad order or a
        // negative value is reported by the build.
        message = entries.empty() ? tool.index_not_written + index + "\n" : "FATAL: cannot build Double-Array\n";
    } else {
        message = tool.index_not_written + index + "\n";
    }
    return true;
}

// Returns an empty string when the output is right and otherwise what is wrong with it, so a test
// can compare the result with "".
std::string check_output(const Tool& tool, const std::string& input, const std::string& index_path) {
    const CombclassFixture& fixture = combclass_fixture();
    if (&tool == &combclass_import_tool()) {
        // Compared with the fixture's import and not with `input`, so this holds only for runs on
        // the fixture's model.
        return read_file(index_path) == read_file(fixture.imported) ? "" : "the import differs from the fixture's";
    }
    if (&tool == &combclass_compile_tool() || &tool == &combclass_compile_split_tool() ||
        &tool == &combclass_compile_index_tool()) {
        TempDir scratch;
        // A compiled model is judged by what it predicts and not by its bytes: the labels it gives
        // the fixture's test set must equal those of the reference model.
        ProcessResult result = run_process({COMBCLASS_PATH, "predict", index_path, fixture.test, scratch.file("labels")});
        if (result.exit_code != 0) return "the compiled model does not predict: " + result.err;
        return read_file(scratch.file("labels")) == labels_slowly(fixture.model, read_file(fixture.test))
                   ? ""
                   : "the compiled model predicts other labels than the kernel sum";
    }
    if (&tool == &combclass_predict_tool() || &tool == &combclass_predict_split_tool() ||
        &tool == &combclass_predict_index_tool()) {
        return read_file(index_path) == labels_slowly(fixture.model, input) ? ""
                                                                            : "the labels differ from the kernel sum's";
    }
    if (&tool == &combmine_tool()) {
        std::optional<std::string> expected = expand_slowly(input, 1, 2, 10'000'000);
        if (!expected) return "the model is too large for the slow expansion";
        return read_file(index_path) == *expected ? "" : "the combination file differs from the slow expansion";
    }
    combtrie::ImageReader reader;
    if (reader.load(index_path.c_str()) != combtrie::kImageOk) return "the image cannot be loaded";
    std::vector<combtrie::ImageEntry> listed;
    if (reader.list_keys(listed) != combtrie::kImageOk) return "the image cannot be listed";
    auto expected = expected_image_entries(build_order(tool, input));
    // Checked before the loop, which uses one index for both lists and would otherwise run past
    // the shorter one.
    if (listed.size() != expected.size()) {
        return "the image holds " + std::to_string(listed.size()) + " keys, the input " +
               std::to_string(expected.size());
    }
    std::vector<std::string> keys;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].key != expected[i].first || listed[i].value != expected[i].second) {
            return "key " + std::to_string(i) + " of the image differs from the input";
        }
        keys.push_back(listed[i].key);
    }
    // The contents match by now; what remains is the structure of the cells, whose check supplies
    // the final result.
    return check_image_invariants(reader.cells().data(), reader.size(), keys);
}

// Files inside cannot be reached by another user without search permission on the directory,
// whatever their own mode; 0755 grants that but no writing.
void open_to_unprivileged(const TempDir& dir) { chmod(dir.path().c_str(), 0755); }

Scene::Scene(const std::string& input) {
    open_to_unprivileged(dir);
    write_file(file, input);
    chmod(file.c_str(), 0644);
    mkdir(out_dir.c_str(), 0777);
    // mkdir's mode is reduced by the umask, for example from 0777 to 0755 with 022, so it is set
    // again to let any user create files here.
    chmod(out_dir.c_str(), 0777);
    // An Index with known contents is there from the start, so a test can tell whether a run kept
    // or replaced it.
    write_file(index, kEarlierIndex);
}

std::vector<std::string> Scene::unprivileged_command(const Tool& tool) const {
    std::vector<std::string> argv = tool.command(file, index);
    // Only the program's path is exchanged; settings, File and Index stay as in an ordinary run.
    argv[0] = program_for_unprivileged(tool.path, dir);
    return argv;
}
