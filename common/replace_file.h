#pragma once
// Replacing an output file so that a failed run never leaves a partial file
// where a good one stood: the new content is written to a temporary file in
// the target's directory and renamed over the target only once it is complete.
//
// A symbolic link at the path is followed, so the link's target is replaced
// and the link itself is kept. When what the path opens is not a regular
// file (a device such as /dev/null or /dev/full, a FIFO, /dev/stdout on a
// pipe), there is nothing to protect and no directory entry to replace: the
// caller writes into it directly, under the name it was given.

#include <string>

struct FileReplacement {
    std::string target;      // the file finally written: links resolved, or the name itself when direct
    std::string write_path;  // where the caller writes: the temporary file, or target when direct
    bool direct = false;     // target is not a regular file: written in place, nothing to rename
};

// Prepares the replacement of `path` and creates the (empty) temporary file,
// with the permissions the finished file should have. Returns 0, or -1 with
// errno set when the temporary file cannot be created or `path` is empty.
int begin_replacement(const char* path, FileReplacement& replacement);

// Moves the finished temporary file into place. Call only after the caller has
// closed it and seen every write succeed. Returns 0, or -1 (the temporary file
// is then removed and the target left as it was).
int commit_replacement(FileReplacement& replacement);

// Removes the temporary file; the target is left as it was. Harmless to call
// after a commit or when nothing was begun.
void abandon_replacement(FileReplacement& replacement);

// Removes the temporary file of the replacement in progress, if there is
// one, for a signal handler that is about to end the process: it only
// unlinks a name kept in a fixed buffer.
void remove_pending_replacement();

// While a replacement is in progress, SIGINT, SIGTERM, SIGHUP and SIGPIPE
// remove its temporary file and then end the process as they would have;
// a signal the program ignores or handles itself is left alone. A program
// whose own handler lets an interrupt return (Python turns Ctrl-C into
// KeyboardInterrupt later) sets a check here: commit_replacement calls it
// just before the rename, and when it returns false abandons the
// replacement instead and fails with errno EINTR.
void set_commit_check(bool (*may_commit)());
