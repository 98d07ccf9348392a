/*
 * Converts keys between Python objects and the bytes stored in an image. A text key is its UTF-8
 * or its raw bytes; a sequence key is four bytes per integer, lowest byte first. The two
 * directions must agree, as append_integer and integer_at do, or keys would not be found or would
 * come back changed. Unusable keys leave as BadKey, for the caller to translate, while errors
 * raised by Python code pass through as they are.
 */
#include "python_keys.h"

#include <cstdint>
#include <limits>

namespace {

constexpr long long kLowestKeyInteger = std::numeric_limits<int32_t>::min();
constexpr long long kHighestKeyInteger = std::numeric_limits<int32_t>::max();

// One key integer: anything with __index__ (int, bool, numpy integers).
int32_t key_integer(PyObject* item) {
    if (!PyIndex_Check(item)) throw BadKey(true, "key integers must be int, not " + type_name(item));
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(item));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // -1 is also a valid key integer, so only a pending Python error tells a failure from the
    // value.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // For an integer beyond long long the call returns -1 without raising; unless overflow were
    // tested, 2**70 would pass as the key integer -1.
    if (overflow != 0 || value < kLowestKeyInteger || value > kHighestKeyInteger) {
        throw BadKey(false, "key integer " + py::str(number).cast<std::string>() +
                                " is out of the 32-bit range -2147483648 .. 2147483647");
    }
    return static_cast<int32_t>(value);
}

// 258 is 0x102 and is stored as 02 01 00 00; -2 is stored as FE FF FF FF. As the lowest byte comes
// first, byte order is not numeric order: 256 (00 01 00 00) sorts before 1 (01 00 00 00).
void append_integer(int32_t value, std::string& bytes) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i) & 0xFF));
}

int32_t integer_at(std::string_view bytes, size_t i) {
    uint32_t bits = 0;
    // Starts at the highest byte, the last of the four. The cast to unsigned char keeps a byte
    // such as FE from being sign-extended over the bits already gathered.
    for (int b = 3; b >= 0; --b) bits = bits << 8 | static_cast<unsigned char>(bytes[4 * i + b]);
    return static_cast<int32_t>(bits);
}

}  // namespace

std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

std::string_view text_key_bytes(py::handle key) {
    PyObject* object = key.ptr();
    if (PyUnicode_Check(object)) {
        Py_ssize_t length = 0;
        // The UTF-8 is kept by the str object itself, so the view is valid as long as the key is.
        const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
        if (utf8 == nullptr) {
            PyErr_Clear();
            throw BadKey(false, "the str key cannot be encoded as UTF-8 (it holds a lone surrogate)");
        }
        return std::string_view(utf8, static_cast<size_t>(length));
    }
    if (PyBytes_Check(object)) {
        return std::string_view(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
    }
    if (PyByteArray_Check(object)) {
        return std::string_view(PyByteArray_AS_STRING(object), static_cast<size_t>(PyByteArray_GET_SIZE(object)));
    }
    throw BadKey(true, "text keys must be str or bytes, not " + type_name(key));
}

void append_sequence_key(py::handle key, std::string& bytes) {
    PyObject* object = key.ptr();
    // These can be iterated too: without this test b"ab" would be taken as the key (97, 98).
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
        throw BadKey(true, "sequence keys must be sequences of int, not " + type_name(key));
    }
    if (PyTuple_Check(object) || PyList_Check(object)) {
        // An item's __index__ may change a list, so its length is read anew
        // and each item held while it is converted.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(object, i));
            append_integer(key_integer(item.ptr()), bytes);
        }
        return;
    }
    // Anything else that can be iterated, such as a range, an array or a generator, which is used
    // up by this.
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(object));
    if (!iterator) {
        PyErr_Clear();
        throw BadKey(true, "sequence keys must be sequences of int, not " + type_name(key));
    }
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        append_integer(key_integer(item.ptr()), bytes);
    }
    // PyIter_Next returns null both at the end and on an error; without this test a failing
    // iterator would give a shortened key.
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object text_key_object(std::string_view bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text != nullptr) return py::reinterpret_steal<py::object>(text);
    PyErr_Clear();
    return py::bytes(bytes.data(), bytes.size());
}

py::object sequence_key_object(std::string_view bytes) {
    // Such a key cannot be split into integers, as when an image of text keys is opened with
    // seq=True; it is given back as bytes.
    if (bytes.size() % 4 != 0) return py::bytes(bytes.data(), bytes.size());
    size_t count = bytes.size() / 4;
    py::tuple key(count);
    for (size_t i = 0; i < count; ++i) {
        PyObject* number = PyLong_FromLong(integer_at(bytes, i));
        if (number == nullptr) throw py::error_already_set();
        // The tuple takes over the reference to number, so it is not released here.
        PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i), number);
    }
    return key;
}
