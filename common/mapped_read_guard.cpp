/*
 * Ends the process with a prepared message when touching a mapped page raises SIGBUS. The message
 * is built in static storage before the handler is installed, and a later call replaces it.
 */
#include "mapped_read_guard.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "replace_file.h"

namespace {

// The message, made in advance: a signal handler may not allocate.
char message[4096];
size_t message_length = 0;

void append(const char* text) {
    size_t length = std::strlen(text);
    // One byte stays free for the final line feed, so a long name is cut instead.
    if (length > sizeof message - 1 - message_length) length = sizeof message - 1 - message_length;
    std::memcpy(message + message_length, text, length);
    message_length += length;
}

void report_changed_file(int) {
    remove_pending_replacement();
    for (size_t written = 0; written < message_length;) {
        ssize_t n = write(STDERR_FILENO, message + written, message_length - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Returning would repeat the faulting access. _exit skips exit handlers and stdio flushing,
    // which are not allowed in a signal handler.
    _exit(1);
}

}  // namespace

void guard_mapped_reads(const char* program, const char* name) {
    message_length = 0;
    append(program);
    append(": ");
    append(name);
    append(": the file changed while it was read");
    message[message_length++] = '\n';
    struct sigaction action {};
    action.sa_handler = report_changed_file;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}
