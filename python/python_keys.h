#pragma once
// Keys between Python objects and the bytes an image holds. A text key is a
// str, stored as its UTF-8, or bytes taken as they are; a sequence key is a
// sequence of integers, each stored as its four bytes of 32-bit two's
// complement, least significant first (as seqtrie stores them).

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace py = pybind11;

// A key object that cannot be a key: of the wrong type (the caller raises
// TypeError or names it in its own error) or out of range.
class BadKey : public std::runtime_error {
public:
    BadKey(bool wrong_type, const std::string& message) : std::runtime_error(message), wrong_type_(wrong_type) {}
    bool wrong_type() const { return wrong_type_; }

private:
    bool wrong_type_;
};

// The bytes of a text key (str, bytes or bytearray). The view points into the
// object (for a str, into its cached UTF-8): valid while it lives unchanged.
std::string_view text_key_bytes(py::handle key);

// Appends the bytes of a sequence key (any iterable of integers except str,
// bytes and bytearray) to `bytes`.
void append_sequence_key(py::handle key, std::string& bytes);

// The Python object for key bytes of an image: a str when they are valid
// UTF-8, else bytes; for sequence keys, a tuple of ints, or bytes when the
// key is not a whole number of integers.
py::object text_key_object(std::string_view bytes);
py::object sequence_key_object(std::string_view bytes);

// The name of an object's type, for messages.
std::string type_name(py::handle object);
