#include "descriptor_buffer.h"

#include <cerrno>
#include <unistd.h>

// Returns how much was written: less than `size` only when writing failed,
// which the stream then records as an error.
std::streamsize DescriptorBuffer::xsputn(const char* text, std::streamsize size) {
    std::streamsize done = 0;
    while (done < size) {
        ssize_t written = ::write(fd, text + done, static_cast<size_t>(size - done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += written;
    }
    return done;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}
