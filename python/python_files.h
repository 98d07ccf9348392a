#pragma once
// File names given from Python and the OSError raised about them.

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

// A path argument: what os.fspath gives (str or bytes), kept for messages and
// for the exception's filename, and its bytes for the C++ code.
struct FilePath {
    py::object name;
    std::string bytes;
};

// Throws TypeError for anything os.fspath does not take.
FilePath file_path(py::handle path);

// The path made absolute against the current directory (os.path.abspath),
// for a process that opens the file again elsewhere.
py::object absolute_path(const FilePath& path);

// OSError (or its subclass for the errno, such as FileNotFoundError) with
// the errno's text and the file name.
[[noreturn]] void raise_os_error(int error_number, const FilePath& path);

// OSError with the text "NAME: what".
[[noreturn]] void raise_file_problem(const FilePath& path, const std::string& what);
