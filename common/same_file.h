#pragma once
// Whether an output name would overwrite the input being read. Only regular
// files count: writing to the terminal or FIFO one also reads from loses
// nothing, while replacing a regular input file destroys it.

// True when `fd` (an open input) and the file that `path` opens, links
// followed, are the same regular file (same device and inode): a hard link
// or a symbolic link to the input counts as the input.
bool is_same_regular_file(int fd, const char* path);

// The same for two names, both with their links followed.
bool name_same_regular_file(const char* first, const char* second);
