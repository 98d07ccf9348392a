#pragma once
// The console progress bar of a trie build: one line of 72 characters,
// redrawn in place (carriage return) each time the whole percentage changes,
// ended by a line feed at 100%.

#include <cstdint>
#include <cstdio>

namespace combtrie {

struct ProgressBar {
    std::FILE* stream;      // the console stream the bar is drawn on
    const char* label;      // the tool's 19-character label
    int last_percent = 0;   // percentage of the previous call; starts at 0, never reset
};

// Draws the bar for (current, total) when the percentage has changed since the
// previous call. Always returns 1. Each tool wraps this in a plain
// ProgressFunc that passes its own ProgressBar.
int progress_bar(ProgressBar& bar, uint32_t current, uint32_t total);

}  // namespace combtrie
