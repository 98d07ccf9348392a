/*
 * Reads a key file whole into one buffer, cuts it into views of its lines and hands these to
 * list_with_ids. The views point into the buffer, so it must stay unchanged until that call
 * returns. A failed open or read leaves the key list empty.
 */
#include "bare_keys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int kUnusable = 2;  // an input that cannot be read

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole content of `file`; false with errno set when it cannot be read.
bool read_whole(const std::string& file, std::string& text, bool& opened) {
    opened = false;
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
    if (!in) return false;
    opened = true;
    text.clear();
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
        size_t before = text.size();
        text.resize(before + kChunk);
        size_t got = std::fread(text.data() + before, 1, kChunk, in.get());
        text.resize(before + got);
        // A short count means end of file or an error, and ferror tells which; a file of exactly
        // kChunk bytes takes a second, empty read.
        if (got < kChunk) return !std::ferror(in.get());
    }
}

}  // namespace

void split_bare_keys(std::string_view text, std::vector<std::string_view>& keys) {
    keys.clear();
    size_t at = 0;
    // "a\n\nb\n" gives "a", "" and "b": the final line feed adds no empty key.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            keys.push_back(text.substr(at));
            break;
        }
        std::string_view key = text.substr(at, end - at);
        // Takes off one CR only, so "a\r\r\n" gives "a\r".
        if (!key.empty() && key.back() == '\r') key.remove_suffix(1);
        keys.push_back(key);
        at = end + 1;
    }
}

KeysRead read_bare_keys(const std::string& file, combtrie::KeyList& keys) {
    keys = combtrie::KeyList{};
    std::string text;
    bool opened = false;
    if (!read_whole(file, text, opened)) {
        // Saved first, since building the message may change errno.
        int error = errno;
        return {kUnusable, std::string(opened ? "cannot read " : "cannot open ") + file + ": " + std::strerror(error)};
    }
    std::vector<std::string_view> views;
    split_bare_keys(text, views);
    combtrie::list_with_ids(views, keys);
    return {};
}
