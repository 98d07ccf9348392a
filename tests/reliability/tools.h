#pragma once
// The tools as the reliability tests see them: how each is run on a File
// and an Index, how it words each kind of failure, and how to tell what a
// finished run left at Index. combclass is seen as three tools, one per
// command, whose other inputs are fixed files of a fixture.

#include <string>
#include <vector>

#include "test_support.h"

struct Tool {
    const char* name;
    std::string path;
    std::vector<std::string> settings;  // the arguments before File and Index
    // Messages, each followed by the name it is about and a line feed.
    std::string input_not_opened;       // + File
    std::string input_not_read;         // + File
    std::string index_not_created;      // + Index
    std::string index_not_written;      // + Index
    // A small input that gives an output of more than 1024 bytes.
    std::string good_input;
    // The label of the lines that report progress or a choice as the tool
    // runs (the bar's, or the split compile's line), empty for none.
    std::string progress_label;
    int failure_status = 255;
    bool names_reason = false;          // the messages end in ": " and the system's reason

    std::vector<std::string> command(const std::string& file, const std::string& index) const;
    // A message of the kinds above about `name`, failed with errno `error`.
    std::string message(const std::string& kind, const std::string& name, int error) const;
    // Standard error and output without the progress bar's (or report's)
    // lines.
    std::string without_bar(const std::string& text) const;
};

const Tool& combmine_tool();  // settings: sigma 0, minsup 1, maxpat 2
const Tool& strtrie_tool();
const Tool& seqtrie_tool();
const std::vector<const Tool*>& all_tools();

// combclass import: File is a LIBSVM model. compile: File is the combination
// file of the fixture's model. predict: File is a test set for the fixture's
// compiled model. The split kind: compile with File the LIBSVM model alone,
// and predict with the fixture's split model.
const Tool& combclass_import_tool();
const Tool& combclass_compile_tool();
const Tool& combclass_predict_tool();
const Tool& combclass_compile_split_tool();
const Tool& combclass_predict_split_tool();
// The index kind: compile's File is a model with probability information,
// predict's the test set.
const Tool& combclass_compile_index_tool();
const Tool& combclass_predict_index_tool();
const std::vector<const Tool*>& combclass_tools();
// The fixture's compiled models (the expansion and the split model) and a
// test set for them.
const std::string& combclass_compiled_model();
const std::string& combclass_split_model();
const std::string& combclass_index_model();
const std::string& combclass_test_set();

// What the tool must have written at Index for `input`, checked against the
// file: the combination file of the slow expansion for combmine, the keys,
// values and invariants of the image for the trie tools. Empty when it holds.
std::string check_output(const Tool& tool, const std::string& input, const std::string& index_path);

// Whether `input` must make the tool fail (keys out of order or a negative
// value for strtrie, a negative first value of a key for seqtrie), and with
// which message line.
bool input_must_fail(const Tool& tool, const std::string& input, const std::string& index, std::string& message);

// "earlier" bytes put at Index before a run that must leave them alone.
inline const std::string kEarlierIndex = "earlier output, byte for byte\n";

// Makes a scratch directory usable by a child whose root rights were dropped.
void open_to_unprivileged(const TempDir& dir);

// A scratch layout: File at in.txt, Index at out/index over kEarlierIndex,
// everything open to an unprivileged child.
struct Scene {
    TempDir dir;
    std::string file = dir.file("in.txt");
    std::string out_dir = dir.file("out");
    std::string index = out_dir + "/index";

    explicit Scene(const std::string& input);

    // The tool's command with the program copied into the scene, for a child
    // whose root rights were dropped.
    std::vector<std::string> unprivileged_command(const Tool& tool) const;
};
