#pragma once
// An output stream buffer over a file descriptor that holds nothing back:
// every write to the stream is passed on at once, as one write call, and a
// flush has nothing left to do. A line written with one stream write thus
// reaches the file whole and as soon as it is written.

#include <streambuf>

class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd(fd) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int_type overflow(int_type c) override;

private:
    int fd;
};
