#pragma once
// Reading a mapped file that another program shrinks underneath: the pages
// past its new end are gone, and touching one raises SIGBUS, which ends the
// process without a word (status 135). Our own tools replace a file by
// renaming a new one over it, which leaves the mapped one whole; `cp` onto
// it or a rewrite in place does not.
//
// While the guard is set, SIGBUS instead writes "PROGRAM: NAME: the file
// changed while it was read" to standard error, removes the temporary file
// of an output being replaced (see replace_file.h), so that no partial file
// remains, and exits with status 1. Nothing else in the programs that set it
// raises SIGBUS, so the signal is taken to come from the mapping.

// Sets the guard for the file `name`, read by `program`; a later call
// replaces both. Call before the file is mapped, from one thread.
void guard_mapped_reads(const char* program, const char* name);
