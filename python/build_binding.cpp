// combtrie.build_text and combtrie.build_seq: images from (key, value) pairs;
// combtrie.pack and combtrie.build_packed: packed files, from an image or
// from bare keys.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "bindings.h"
#include "image_builder.h"
#include "packed_writer.h"
#include "python_files.h"
#include "python_keys.h"
#include "read_keys.h"
#include "replace_file.h"

namespace {

// As many keys as a build takes.
constexpr uint64_t kMostPairs = std::numeric_limits<uint32_t>::max();
// Key lengths in bytes are 32-bit; a sequence key holds whole integers.
constexpr size_t kMostKeyBytes = std::numeric_limits<uint32_t>::max();
// The largest multiple of 4 within the limit: 4294967292 bytes, which is 1073741823 integers of 4
// bytes.
constexpr size_t kMostSequenceKeyBytes = kMostKeyBytes - 3;

// Raises ValueError; positions count from 0.
[[noreturn]] void raise_bad_pair(uint64_t position, const std::string& what) {
    throw py::value_error("pair " + std::to_string(position) + ": " + what);
}

// The key and value of one pair: a tuple, or any other sequence of two items.
std::pair<py::object, py::object> unpack_pair(py::handle pair, uint64_t position) {
    // The usual case, without calls through the sequence protocol. A tuple's items are borrowed,
    // so each gets a reference of its own.
    if (PyTuple_Check(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1))};
    }
    // A str is kept out because a two-character one is also a sequence of two items: "ab" would
    // pass as key "a" and value "b".
    if (PySequence_Check(pair.ptr()) && !PyUnicode_Check(pair.ptr()) && PySequence_Size(pair.ptr()) == 2) {
        py::object key = py::reinterpret_steal<py::object>(PySequence_GetItem(pair.ptr(), 0));
        py::object value = py::reinterpret_steal<py::object>(PySequence_GetItem(pair.ptr(), 1));
        if (!key || !value) throw py::error_already_set();
        return {key, value};
    }
    // PySequence_Size may have failed and left an exception set; it is dropped in favour of the
    // message with the position.
    PyErr_Clear();
    raise_bad_pair(position, "expected a (key, value) pair, got " + type_name(pair));
}

// Takes ints and whatever offers __index__, so a float is refused rather than truncated.
int32_t pair_value(py::handle value, uint64_t position) {
    if (!PyIndex_Check(value.ptr())) raise_bad_pair(position, "the value must be an int, not " + type_name(value));
    py::object number = PyLong_CheckExact(value.ptr())
                            ? py::reinterpret_borrow<py::object>(value)
                            : py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    // A return of -1 has three meanings: the value -1, an overflow (flagged in `overflow`, no
    // exception set) or an error. 2**70 sets overflow to 1 and is refused as out of range, not as
    // an OverflowError.
    long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > std::numeric_limits<int32_t>::max()) {
        raise_bad_pair(position, "the value " + py::str(number).cast<std::string>() +
                                     " is out of the range 0 .. 2147483647");
    }
    return static_cast<int32_t>(v);
}

// Handles one pair from any source. The value is checked before `add` sees the key, so a pair with
// both wrong is reported for its value.
template <typename Add>
void take_pair(py::handle pair, uint64_t position, Add& add) {
    // Positions start at 0, so reaching this one means that 4294967295 pairs have already been
    // taken.
    if (position == kMostPairs) raise_bad_pair(position, "more pairs than an image holds (4294967295)");
    auto [key, value] = unpack_pair(pair, position);
    int32_t checked = pair_value(value, position);
    try {
        add(key, checked, position);
    } catch (const BadKey& bad) {
        raise_bad_pair(position, bad.what());
    }
}

// Pairs in a list lie all over the heap: the pair objects some places ahead
// and then their keys and values are fetched into the cache before they are
// needed, so that their misses overlap.
constexpr Py_ssize_t kPairsAhead = 16;
// Less than kPairsAhead because the pair itself must be read to find its key and value: its own
// fetch began eight steps earlier.
constexpr Py_ssize_t kItemsAhead = 8;

// The prefetches are only hints, but the pair at kItemsAhead is really read, hence the checks of
// its bounds, type and size. The list's size and item array are fetched anew on each call because
// a conversion in between may have changed them.
void prefetch_ahead(PyObject* sequence, Py_ssize_t i) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    if (i + kPairsAhead < size) __builtin_prefetch(items[i + kPairsAhead]);
    if (i + kItemsAhead < size) {
        PyObject* pair = items[i + kItemsAhead];
        if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
            __builtin_prefetch(PyTuple_GET_ITEM(pair, 0));
            __builtin_prefetch(PyTuple_GET_ITEM(pair, 1));
        }
    }
}

// Calls add(key, value, position) for every pair; a dict gives its items.
template <typename Add>
void for_each_pair(py::handle pairs, Add add) {
    py::object iterable = py::reinterpret_borrow<py::object>(pairs);
    // The items view is neither a list nor a tuple, so a dict goes through the iterator below.
    if (PyDict_Check(pairs.ptr())) iterable = iterable.attr("items")();
    PyObject* sequence = iterable.ptr();
    if (PyList_Check(sequence) || PyTuple_Check(sequence)) {
        // The length is read anew each time: converting a value may run
        // Python code (its __index__) that changes the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
            prefetch_ahead(sequence, i);
            // Holds a reference while the pair is converted: an __index__ that removes the pair
            // from the list would otherwise free it in use.
            take_pair(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(sequence, i)),
                      static_cast<uint64_t>(i), add);
        }
        return;
    }
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(sequence));
    if (!iterator) {
        PyErr_Clear();
        throw py::type_error("pairs must be an iterable of (key, value) pairs, not " + type_name(pairs));
    }
    uint64_t position = 0;
    // PyIter_Next returns null both at the end and on an error; the check after the loop tells
    // them apart. Each item is a new reference, which the stolen object releases.
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        take_pair(py::reinterpret_steal<py::object>(raw), position++, add);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Python's own handler only notes a Ctrl-C, and the build would go on to
// replace the file before KeyboardInterrupt is raised. Just before the
// replacement the noted signals are handled: when a handler raises, the
// earlier file is kept and the exception is left for the build to raise.
bool no_pending_interrupt() {
    // The builds save with the GIL released, so it must be taken back before any call into Python.
    py::gil_scoped_acquire acquire;
    // A nonzero result means that a handler raised; the exception stays set for raise_save_failure
    // to find.
    return PyErr_CheckSignals() == 0;
}

// Turns a save's status into a Python exception, so the GIL must be held again. An exception
// already pending after kSaveFailed goes first, since a KeyboardInterrupt must not be reported as
// an OSError made from error_number.
void raise_save_failure(int saved, int error_number, const FilePath& path) {
    if (saved == kSaveFailed && PyErr_Occurred()) throw py::error_already_set();
    switch (saved) {
    case kSaveOk:
        return;
    case kSaveNoEntries:
        throw py::value_error("no pairs: an image holds at least one key");
    case kSaveNoMemory:
        throw std::bad_alloc();
    default:
        raise_os_error(error_number, path);
    }
}

void build_text(py::object pairs, py::object path) {
    // Converted before any pair is taken, so a bad path fails without using up an iterator.
    FilePath file = file_path(path);
    TextEntries entries;
    if (PyList_Check(pairs.ptr()) || PyTuple_Check(pairs.ptr())) {
        // Only a list or tuple tells its length here; for other iterables the entries grow as they
        // come.
        entries.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(pairs.ptr())));
    }
    for_each_pair(pairs, [&](py::handle key, int32_t value, uint64_t position) {
        std::string_view bytes = text_key_bytes(key);
        if (bytes.size() > kMostKeyBytes) raise_bad_pair(position, "the key is longer than 4294967295 bytes");
        entries.add(bytes, value);
    });
    int saved;
    int error_number = 0;
    {
        // Other Python threads run while the image is built. Failures come back as codes and are
        // raised once this scope has taken the GIL back.
        py::gil_scoped_release release;
        saved = save_text_image(entries, file.bytes.c_str(), error_number);
    }
    raise_save_failure(saved, error_number, file);
}

void build_seq(py::object pairs, py::object path) {
    FilePath file = file_path(path);
    SeqEntryList list;
    std::string bytes;
    for_each_pair(pairs, [&](py::handle key, int32_t value, uint64_t position) {
        // One buffer serves all the keys, so it must be emptied before each.
        bytes.clear();
        append_sequence_key(key, bytes);
        if (bytes.size() > kMostSequenceKeyBytes) raise_bad_pair(position, "the key has more than 1073741823 integers");
        // Each integer takes 4 bytes in the buffer: a key of three integers is 12 bytes long and
        // asks for room for 3. The entry below keeps this pointer and the length in bytes.
        int32_t* stored = allocate_key(list, bytes.size() / 4);
        std::memcpy(stored, bytes.data(), bytes.size());
        list.entries.push_back(SeqEntry{stored, value, static_cast<uint32_t>(bytes.size())});
    });
    int saved;
    int error_number = 0;
    {
        py::gil_scoped_release release;
        saved = save_seq_image(list, file.bytes.c_str(), error_number);
    }
    raise_save_failure(saved, error_number, file);
}

// Packs `keys` (sorted, distinct) and saves the file, without the GIL.
void save_packed_keys(combtrie::KeyList&& keys, const FilePath& file, const std::string& source) {
    int made;
    // Stays kPackOk when packing fails and nothing is written, so the checks below must look at
    // `made` first.
    int saved = combtrie::kPackOk;
    int error_number = 0;
    {
        py::gil_scoped_release release;
        std::vector<unsigned char> bytes;
        made = combtrie::pack_keys(std::move(keys), bytes);
        if (made == combtrie::kPackOk) {
            saved = combtrie::save_packed(bytes, file.bytes.c_str());
            // Copied at once, because freeing the buffer or taking the GIL back may change errno.
            error_number = errno;
        }
    }
    if (made == combtrie::kPackTooLarge) throw py::value_error(source + ": too many keys for the packed form");
    // Any packing failure other than too many keys is raised as MemoryError, as is running out of
    // memory while saving.
    if (made != combtrie::kPackOk || saved == combtrie::kPackNoMemory) throw std::bad_alloc();
    if (saved != combtrie::kPackOk) raise_os_error(error_number, file);
}

void pack_image(py::object image_path, py::object packed_path) {
    FilePath image = file_path(image_path);
    FilePath packed = file_path(packed_path);
    combtrie::KeyList keys;
    KeysRead read;
    int error_number = 0;
    {
        py::gil_scoped_release release;
        // Cleared so that a nonzero value afterwards was set during the read and is not left over
        // from an earlier call.
        errno = 0;
        read = read_keys(image.bytes, keys);
        error_number = errno;
    }
    if (read.status != 0) {
        if (read.refusal == "out of memory") throw std::bad_alloc();
        // errno alone proves nothing, since calls may set it along the way. Only a refusal that
        // begins with "cannot " becomes an OSError; the rest are ValueErrors with the refusal as
        // text.
        if (error_number != 0 && read.refusal.rfind("cannot ", 0) == 0) raise_os_error(error_number, image);
        throw py::value_error(read.refusal);
    }
    save_packed_keys(std::move(keys), packed, py::str(image.name).cast<std::string>());
}

// Keys are laid end to end in one buffer and `ends` records where each stops: "ab", "" and "c"
// give "abc" with ends 2, 2, 3. This saves a separate string per key and keeps empty keys apart.
void build_packed(py::iterable keys, py::object path, bool seq) {
    FilePath file = file_path(path);
    std::string bytes;
    std::vector<uint64_t> ends;
    uint64_t position = 0;
    for (py::handle key : keys) {
        try {
            if (seq) {
                append_sequence_key(key, bytes);
            } else {
                bytes.append(text_key_bytes(key));
            }
        } catch (const BadKey& bad) {
            throw py::value_error("key " + std::to_string(position) + ": " + bad.what());
        }
        ends.push_back(bytes.size());
        ++position;
    }
    combtrie::KeyList list;
    {
        py::gil_scoped_release release;
        // The views are made only when the buffer is complete, as an append could move it and
        // leave earlier views dangling.
        std::vector<std::string_view> views;
        views.reserve(ends.size());
        for (size_t i = 0; i < ends.size(); ++i) {
            uint64_t begin = i == 0 ? 0 : ends[i - 1];
            views.emplace_back(bytes.data() + begin, ends[i] - begin);
        }
        combtrie::list_with_ids(views, list);
        // Swapping with an empty string gives the memory back before packing starts, where clear()
        // would normally keep the capacity. The views must not be read after this.
        std::string().swap(bytes);
    }
    save_packed_keys(std::move(list), file, "keys");
}

}  // namespace

void bind_builders(py::module_& module) {
    module.def("pack", &pack_image, py::arg("image_path"), py::arg("packed_path"),
               "Writes the packed form of an image (or of a packed file) to packed_path, as\n"
               "triepack IMAGE PACKED does. Raises ValueError for an unsound image, OSError\n"
               "when a file cannot be read or written.");
    module.def("build_packed", &build_packed, py::arg("keys"), py::arg("path"), py::arg("seq") = false,
               "Writes a packed file of bare keys to path, as triepack --keys does: keys (str\n"
               "or bytes; sequences of ints with seq=True) in any order, repeats merged,\n"
               "each key's value its id, its rank in key order (Image.id, Image.restore_key).");
    // Set while the module is being registered, so the check is in place before Python can call
    // build_text or build_seq, whose docstrings promise that Ctrl-C keeps the earlier file.
    set_commit_check(no_pending_interrupt);
    module.def("build_text", &build_text, py::arg("pairs"), py::arg("path"),
               "Writes an image of text keys to path from an iterable of (key, value) pairs\n"
               "(or a dict). Keys are str (stored as UTF-8) or bytes; values are ints from 0\n"
               "to 2147483647. The pairs are put in key order, of equal keys the first one\n"
               "counts: the image is the one strtrie writes from the sorted entry lines.\n"
               "The file is replaced only by a complete image: Ctrl-C (KeyboardInterrupt)\n"
               "keeps the earlier file. Raises ValueError naming the position of a bad\n"
               "pair, OSError when the file cannot be written.");
    module.def("build_seq", &build_seq, py::arg("pairs"), py::arg("path"),
               "Writes an image of integer-sequence keys to path from an iterable of\n"
               "(key, value) pairs (or a dict): keys are sequences of ints from -2147483648\n"
               "to 2147483647, values ints from 0 to 2147483647. Of equal keys the first\n"
               "one counts: the image is the one seqtrie writes for the same entries. The\n"
               "file is replaced only by a complete image: Ctrl-C (KeyboardInterrupt) keeps\n"
               "the earlier file. Raises ValueError naming the position of a bad pair,\n"
               "OSError when the file cannot be written.");
}
