#include "tools.h"

#include <algorithm>
#include <sys/stat.h>

#include "checks.h"
#include "image_reader.h"

std::vector<std::string> Tool::command(const std::string& file, const std::string& index) const {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(file);
    argv.push_back(index);
    return argv;
}

// Every bar line is the label, a colon and the rest up to its carriage
// return or line feed.
std::string Tool::without_bar(const std::string& text) const {
    if (progress_label.empty()) return text;
    std::string rest;
    size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, progress_label.size() + 1, progress_label + ":") == 0) {
            size_t end = text.find_first_of("\r\n", at);
            at = end == std::string::npos ? text.size() : end + 1;
        } else {
            size_t next = text.find(progress_label + ":", at);
            if (next == std::string::npos) next = text.size();
            rest += text.substr(at, next - at);
            at = next;
        }
    }
    return rest;
}

namespace {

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

const Tool& combmine_tool() {
    static const Tool tool{"combmine", COMBMINE_PATH, {"0", "1", "2"},
                           "FATAL: Cannot open: ", "FATAL: Cannot read: ", "FATAL: Cannot open: ",
                           "FATAL: Cannot write: ", numbered_lines("%d 0.5 %d 1 2 3\n", 40), ""};
    return tool;
}

const Tool& strtrie_tool() {
    static const Tool tool{"strtrie", STRTRIE_PATH, {},
                           "Cannot open: ", "FATAL: cannot read: ", "FATAL: cannot open: ",
                           "FATAL: cannot open: ", numbered_lines("%d key%03d\n", 40), "Making Double-Array"};
    return tool;
}

const Tool& seqtrie_tool() {
    static const Tool tool{"seqtrie", SEQTRIE_PATH, {},
                           "FATAL: cannot open ", "FATAL: cannot read ", "FATAL: cannot save ",
                           "FATAL: cannot save ", numbered_lines("%d 7 %d\n", 40), "Making TRIE        "};
    return tool;
}

const std::vector<const Tool*>& all_tools() {
    static const std::vector<const Tool*> tools = {&combmine_tool(), &strtrie_tool(), &seqtrie_tool()};
    return tools;
}

namespace {

// The entries a trie tool reads from `input`, in the order it builds them.
std::vector<std::pair<int32_t, std::string>> build_order(const Tool& tool, const std::string& input) {
    if (&tool == &strtrie_tool()) return strtrie_entries_slowly(input);
    auto entries = seqtrie_entries_slowly(input);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return entries;
}

bool build_fails(const std::vector<std::pair<int32_t, std::string>>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && entries[i].second < entries[i - 1].second) return true;
        bool first_of_key = i == 0 || entries[i].second != entries[i - 1].second;
        if (first_of_key && entries[i].first < 0) return true;
    }
    return entries.empty();
}

}  // namespace

bool input_must_fail(const Tool& tool, const std::string& input, const std::string& index, std::string& message) {
    if (&tool == &combmine_tool()) return false;
    auto entries = build_order(tool, input);
    if (!build_fails(entries)) return false;
    if (&tool == &strtrie_tool()) {
        message = entries.empty() ? tool.index_not_written + index + "\n" : "FATAL: cannot build Double-Array\n";
    } else {
        message = tool.index_not_written + index + "\n";
    }
    return true;
}

std::string check_output(const Tool& tool, const std::string& input, const std::string& index_path) {
    if (&tool == &combmine_tool()) {
        std::optional<std::string> expected = expand_slowly(input, 1, 2, 10'000'000);
        if (!expected) return "the model is too large for the slow expansion";
        return read_file(index_path) == *expected ? "" : "the combination file differs from the slow expansion";
    }
    ImageReader reader;
    if (reader.load(index_path.c_str()) != kImageOk) return "the image cannot be loaded";
    std::vector<ImageEntry> listed;
    if (reader.list_keys(listed) != kImageOk) return "the image cannot be listed";
    auto expected = expected_image_entries(build_order(tool, input));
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
    return check_image_invariants(reader.cells().data(), reader.size(), keys);
}

void open_to_unprivileged(const TempDir& dir) { chmod(dir.path().c_str(), 0755); }

Scene::Scene(const std::string& input) {
    open_to_unprivileged(dir);
    write_file(file, input);
    chmod(file.c_str(), 0644);
    mkdir(out_dir.c_str(), 0777);
    chmod(out_dir.c_str(), 0777);
    write_file(index, kEarlierIndex);
}

std::vector<std::string> Scene::unprivileged_command(const Tool& tool) const {
    std::vector<std::string> argv = tool.command(file, index);
    argv[0] = program_for_unprivileged(tool.path, dir);
    return argv;
}
