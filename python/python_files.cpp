/*
 * Converts path arguments and raises the errors about them. file_path keeps both the Python
 * object, for messages and exceptions, and the encoded bytes, for opening the file. The raise
 * functions set a Python error and throw it as a C++ exception, so they need the GIL.
 */
#include "python_files.h"

#include <cerrno>

FilePath file_path(py::handle path) {
    FilePath file;
    file.name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!file.name) throw py::error_already_set();
    py::object encoded = file.name;
    if (PyUnicode_Check(file.name.ptr())) {
        encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(file.name.ptr()));
        if (!encoded) throw py::error_already_set();
    }
    file.bytes = std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    // The bytes are later passed on as a C string, which would end at the null and name another
    // file.
    if (file.bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte in the file name");
    return file;
}

py::object absolute_path(const FilePath& path) {
    return py::module_::import("os").attr("path").attr("abspath")(path.name);
}

void raise_os_error(int error_number, const FilePath& path) {
    // PyErr_SetFromErrnoWithFilenameObject reads errno itself, so the saved number is put back;
    // zero would read as success and becomes EIO.
    errno = error_number != 0 ? error_number : EIO;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.name.ptr());
    throw py::error_already_set();
}

void raise_file_problem(const FilePath& path, const std::string& what) {
    py::object shown = path.name;
    if (PyBytes_Check(shown.ptr())) {
        // str() of a bytes name would show it as b'...'.
        shown = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path.bytes.c_str()));
        if (!shown) throw py::error_already_set();
    }
    std::string message = py::str(shown).cast<std::string>() + ": " + what;
    // Setting the filename attribute would turn the text into
    // "[Errno None] ...": the name is in the message instead.
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}
