// combtrie.Image: a loaded image, looked up like a read-only mapping.

#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bindings.h"
#include "image_file.h"
#include "python_files.h"
#include "python_keys.h"

namespace {

// Why the loader refused cells that cannot be a whole image.
std::string incomplete_text(int load_result) {
    // Only the three results that load_problem() maps to kOpenIncomplete arrive here, so the
    // default case speaks for kImageBadTail.
    switch (load_result) {
    case combtrie::kImageTooShort:
        return "fewer cells than the root and the four free cells that end every image";
    case combtrie::kImageNoRoot:
        return "cell 0 is not the root, which is base 1, check 0";
    default:
        return "it does not end with exactly four free cells after its last cell in use (a truncated file?)";
    }
}

// Turns a result of open_image() other than kOpenOk into the Python exception for it, and must be
// called with the GIL held. The cases have no break because each one ends in a throw. What no case
// names, such as kOpenNoMemory, becomes a MemoryError through std::bad_alloc.
[[noreturn]] void raise_open_failure(int opened, const OpenedImage& image, const FilePath& path) {
    switch (opened) {
    case kOpenCannotOpen:
    case kOpenReadFailed:
        raise_os_error(image.error_number, path);
    case kOpenBadLength:
        raise_file_problem(path, "not a double-array image: its length is not a whole number of 8-byte cells");
    case kOpenEmpty:
        raise_file_problem(path, "not a double-array image: the file is empty");
    case kOpenIncomplete:
        raise_file_problem(path, "not a double-array image: " + incomplete_text(image.load_result));
    case kOpenPackedRefused:
        // Here load_result holds a code of the packed loader, not of the image loader as in the
        // case above, so it needs the other text function.
        raise_file_problem(path, packed_refusal_text(image.load_result));
    default:
        throw std::bad_alloc();
    }
}

// BadKey is a plain C++ exception of the key conversion. A key of the wrong type becomes a
// TypeError, and one of the right type that cannot be used becomes a ValueError.
[[noreturn]] void raise_bad_key(const BadKey& bad) {
    if (bad.wrong_type()) throw py::type_error(bad.what());
    throw py::value_error(bad.what());
}

// Holds one opened file and answers from it. After the constructor only the key count changes, and
// that under a once_flag, so const methods can read image_ from several threads without the GIL.
// seq_ decides in key_bytes() and key_object() how Python keys become bytes and back; the rest of
// the class works on bytes.
class Image {
public:
    Image(py::handle path, bool seq, bool copy) : path_(file_path(path)), seq_(seq), copy_(copy) {
        int opened;
        {
            // Opening may wait on the disk, so other Python threads run meanwhile. The path was
            // converted before this, and the block ends before raise_open_failure(), which needs
            // the GIL again.
            py::gil_scoped_release release;
            opened = open_image(path_.bytes.c_str(), image_, copy);
        }
        if (opened != kOpenOk) raise_open_failure(opened, image_, path_);
        // Taken at opening rather than in reduce(), so that a later change of the working
        // directory does not alter the path that is pickled.
        absolute_path_ = absolute_path(path_);
    }

    bool find(py::handle key, int32_t& value) const {
        // For a sequence key the bytes returned by key_bytes() lie in scratch, so it has to live
        // until the lookup is done.
        std::string scratch;
        return find_key(image_, key_bytes(key, scratch), value);
    }

    int32_t at(py::object key) const {
        int32_t value = 0;
        if (!find(key, value)) {
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
        }
        return value;
    }

    // Uses find() as at() does, so only an absent key gives the fallback; a key that cannot be
    // converted still raises.
    py::object get(py::object key, py::object fallback) const {
        int32_t value = 0;
        if (!find(key, value)) return fallback;
        return py::int_(value);
    }

    // Many keys at once: they are walked side by side without the GIL, so
    // that their waits on memory overlap.
    py::list get_many(py::iterable keys, py::object fallback) const {
        // References to all keys are kept, because the views made below may point into the key
        // objects and an iterable such as a generator may drop each item once the next is asked
        // for.
        std::vector<py::object> held;
        for (py::handle key : keys) held.push_back(py::reinterpret_borrow<py::object>(key));
        // One string for each key, made at full size before any view is taken. Growing this vector
        // later would move its strings, and a short string carries its characters inside itself,
        // so views of it would dangle.
        std::vector<std::string> scratch(held.size());
        std::vector<std::string_view> views;
        views.reserve(held.size());
        // Every key is converted while the GIL is held, so one bad key raises before any lookup
        // starts.
        for (size_t i = 0; i < held.size(); ++i) views.push_back(key_bytes(held[i], scratch[i]));
        std::vector<combtrie::Lookup> answers(views.size());
        {
            // The lookup reads only the views and the image, both kept in place by this function,
            // so it touches no Python object. The answers stand in the order of the keys.
            py::gil_scoped_release release;
            lookup_keys(image_, views, answers);
        }
        py::list values(answers.size());
        for (size_t i = 0; i < answers.size(); ++i) {
            py::object value = answers[i].found ? py::int_(answers[i].value) : fallback;
            // PyList_SET_ITEM takes over the reference, hence release(). It does not free an old
            // item, which suits a new list whose slots are empty and are each filled once.
            PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), value.release().ptr());
        }
        return values;
    }

    py::list prefixes(py::object query) const {
        std::string scratch;
        std::string_view bytes = key_bytes(query, scratch);
        std::vector<combtrie::PrefixMatch> matches;
        // Any result but kImageOk is reported as a lack of memory.
        if (prefixes_of(image_, bytes, matches) != combtrie::kImageOk) throw std::bad_alloc();
        py::list found;
        for (const combtrie::PrefixMatch& match : matches) {
            // A sequence key ends between integers; a key ending inside one
            // is no prefix of the integer sequence.
            if (seq_ && match.length % 4 != 0) continue;
            // A match gives only a length, since the key is the first match.length bytes of the
            // query itself. For the sequence query (1, 2), which is 8 bytes, matches of length 0,
            // 4 and 8 give (), (1,) and (1, 2), while one of length 6 was skipped above.
            found.append(py::make_tuple(key_object(bytes.substr(0, match.length)), match.value));
        }
        return found;
    }

    // The keys that begin with `prefix`, the first `limit` (all when None).
    py::list complete(py::object prefix, py::object limit) const {
        // Zero stands for no limit in the loop below. That leaves no doubt, because a limit of 0
        // given by the caller returns before the walk.
        uint64_t most = 0;
        if (!limit.is_none()) {
            long long given = limit.cast<long long>();
            if (given < 0) throw py::value_error("limit must not be negative");
            // Returns before the prefix is looked at, so with a limit of 0 even a prefix of the
            // wrong type gives an empty list.
            if (given == 0) return py::list();
            most = static_cast<uint64_t>(given);
        }
        std::string scratch;
        KeyWalk walk;
        walk.start(image_, prefix_bytes(prefix, scratch));
        py::list found;
        // The count is tested before next(), so the walk takes no step beyond the limit: with a
        // limit of 2, pairs are taken at counts 0 and 1, and at count 2 the loop ends without
        // another call.
        for (uint64_t count = 0; (most == 0 || count < most) && walk.next(); ++count) {
            found.append(py::make_tuple(listed_key(walk.key()), walk.value()));
        }
        // next() returns false at the end of the keys and also when the walk had to stop, so the
        // status must be asked before the list is given out as complete.
        raise_if_stopped(walk);
        return found;
    }

    // The prefix of a listing: any key, or None (and an empty str or bytes
    // for a sequence image) for every key.
    std::string_view prefix_bytes(py::handle prefix, std::string& scratch) const {
        if (prefix.is_none()) return {};
        // items(), keys() and values() have the str "" as their default prefix, which a sequence
        // image must take to mean every key. A str that is not empty still goes on to key_bytes()
        // and is converted as a sequence key.
        if (seq_ && (PyUnicode_Check(prefix.ptr()) || PyBytes_Check(prefix.ptr())) && py::len(prefix) == 0) return {};
        return key_bytes(prefix, scratch);
    }

    // A key met by a listing. On an image opened with seq=True, one that is
    // not a whole number of integers means a text image.
    py::object listed_key(std::string_view bytes) const {
        // Comes first so that key_object() is given only whole 4-byte integers on a sequence
        // image.
        require_whole(bytes);
        return key_object(bytes);
    }

    // Key ids, on the packed form only.
    uint64_t id(py::object key) const {
        // Asked for before the key is converted, so an image that is not packed raises its
        // ValueError whatever the key is.
        const combtrie::PackedReader& packed = packed_reader("id");
        std::string scratch;
        uint64_t found = 0;
        if (!packed.id(key_bytes(key, scratch), found)) {
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
        }
        return found;
    }

    py::object restore_key(py::object id) const {
        const combtrie::PackedReader& packed = packed_reader("restore_key");
        // Accepts an int or any object with __index__, such as a numpy integer, and refuses a
        // float.
        py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(id.ptr()));
        if (!number) throw py::error_already_set();  // TypeError: not an int
        int overflow = 0;
        // A number too large for long long returns -1 with overflow set and no Python error. A
        // real -1 returns the same with overflow 0, and is refused below as negative.
        long long given = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (given == -1 && PyErr_Occurred()) throw py::error_already_set();
        std::string key;
        // The order of the tests matters: overflow and sign are settled before the cast, which
        // would turn -1 into 2^64 - 1. Negative ids do not count from the end, as list indices do;
        // they raise KeyError.
        if (overflow != 0 || given < 0 || !packed.key(static_cast<uint64_t>(given), key)) {
            PyErr_SetObject(PyExc_KeyError, id.ptr());
            throw py::error_already_set();
        }
        return key_object(key);
    }

    // A 6-byte key, for example, is one integer and 2 bytes over, and is refused on a sequence
    // image. On a text image every length passes.
    void require_whole(std::string_view bytes) const {
        if (seq_ && bytes.size() % 4 != 0) {
            throw py::value_error(py::repr(path_.name).cast<std::string>() + " holds a key of " +
                                  std::to_string(bytes.size()) +
                                  " bytes, not a whole number of 32-bit integers: not an image of integer "
                                  "sequences (open it without seq=True)");
        }
    }

    // Call this whenever KeyWalk::next() has returned false. It returns quietly if the walk just
    // reached its end, and throws if memory ran out or the structure could not be followed.
    void raise_if_stopped(const KeyWalk& walk) const {
        if (walk.status() == combtrie::kImageOk) return;
        if (walk.status() == combtrie::kImageNoMemory) throw std::bad_alloc();
        raise_file_problem(path_, std::string("not a sound ") + (image_.is_packed ? "packed file" : "image") +
                                      ": the keys below a node cannot be listed (see Image.check())");
    }

    // The whole structure verified, with its counts; OSError when unsound.
    py::dict check() const {
        StructureCheck check;
        {
            // The check goes through the whole structure and uses no Python object. If
            // check_structure() throws std::bad_alloc, leaving the block takes the GIL back before
            // the exception reaches pybind11.
            py::gil_scoped_release release;
            check = check_structure(image_);
        }
        if (check.result != kOpenOk) {
            // check_structure() fills packed_problem only for a packed file and problem only for
            // an image, so an empty packed_problem means that the text is in problem.
            raise_file_problem(path_, check.packed_problem.empty()
                                          ? "not a double-array image: " + message(check.problem)
                                          : "not a sound packed file: " + check.packed_problem);
        }
        py::dict counts;
        counts["form"] = image_.is_packed ? "packed" : "image";
        counts["keys"] = check.keys;
        counts["cells"] = check.cells;
        counts["free_cells"] = check.free_cells;
        // check_structure() sets these two counts for the packed form only, so for an image they
        // are left out of the dict.
        if (image_.is_packed) {
            counts["tail_bytes"] = check.tail_bytes;
            counts["file_bytes"] = check.file_bytes;
        }
        return counts;
    }

    const OpenedImage& opened() const { return image_; }

    // The packed header's count, or the image's counted once (any thread;
    // the others wait for it) and kept.
    size_t size() const {
        {
            // The GIL is given up before call_once, so a thread that waits here for another one's
            // count does not hold up the rest of the interpreter. The counting itself needs no
            // Python object.
            py::gil_scoped_release release;
            std::call_once(counted_once_, [this] { key_count_ = count_keys(image_); });
        }
        // Read without a lock: call_once returns only after the count is complete, and makes the
        // write visible to each thread that passed through it.
        return static_cast<size_t>(key_count_);
    }
    bool seq() const { return seq_; }

    // Pickled as the absolute path the file was opened by.
    py::tuple reduce(py::handle type) const {
        // The inner tuple must keep the order of the constructor's arguments, path, seq, copy,
        // because unpickling calls the type with them by position.
        return py::make_tuple(type, py::make_tuple(absolute_path_, seq_, copy_));
    }

    // Calls size(), so the first repr of an image that is not packed goes through all its cells to
    // count the keys.
    std::string repr() const {
        return "<combtrie.Image " + py::repr(path_.name).cast<std::string>() + (seq_ ? " seq" : "") + ", " +
               std::to_string(size()) + " keys>";
    }

private:
    // Gives the bytes under which a key is stored. Callers must keep both the key object and
    // scratch alive and unchanged while they use the view. Sequence keys are appended to scratch,
    // so it has to come in empty; each caller passes a new string.
    std::string_view key_bytes(py::handle key, std::string& scratch) const {
        try {
            if (!seq_) return text_key_bytes(key);
            append_sequence_key(key, scratch);
            return scratch;
        } catch (const BadKey& bad) {
            raise_bad_key(bad);
        }
    }

    py::object key_object(std::string_view bytes) const {
        return seq_ ? sequence_key_object(bytes) : text_key_object(bytes);
    }

    // The reader of a packed file, or a ValueError that names the calling method. The reference is
    // into image_, so it is good for as long as the Image.
    const combtrie::PackedReader& packed_reader(const char* method) const {
        if (!image_.is_packed) {
            std::string name = py::str(path_.name).cast<std::string>();
            throw py::value_error(name + ": Image." + method +
                                  " needs the packed form, which keeps the key ids: make it with triepack " +
                                  name + " PACKED (or combtrie.pack) and open that file");
        }
        return image_.packed;
    }

    FilePath path_;
    py::object absolute_path_;
    bool seq_;
    bool copy_;
    OpenedImage image_;
    // Mutable because size() is const. A once_flag can be neither copied nor moved, and so neither
    // can an Image; the binding makes it in place with make_unique.
    mutable std::once_flag counted_once_;
    mutable uint64_t key_count_ = 0;
};

enum class Listed { keys, items, values };

// A listing, walked as Python asks for the next key: nothing is gathered.
class KeyIterator {
public:
    // Members are initialised in the order they are declared, so owner_ must stay declared before
    // image_, which is read from it. The scratch string ends with the constructor, so
    // KeyWalk::start() has to be done with the prefix bytes when it returns.
    KeyIterator(py::object owner, py::handle prefix, Listed what)
        : owner_(std::move(owner)), image_(&owner_.cast<const Image&>()), what_(what) {
        std::string scratch;
        walk_.start(image_->opened(), image_->prefix_bytes(prefix, scratch));
    }

    // The next key, item or value (a new reference), or null at the end.
    PyObject* next() {
        // Null without a Python error set is how tp_iternext reports the end. A walk that stopped
        // early throws from raise_if_stopped() instead, so a damaged file does not look like a
        // shorter listing.
        if (!walk_.next()) {
            image_->raise_if_stopped(walk_);
            return nullptr;
        }
        if (what_ == Listed::values) {
            // The key is not given out here, but it is still checked, so values() refuses a text
            // image opened with seq=True just as keys() and items() do.
            image_->require_whole(walk_.key());
            return PyLong_FromLong(walk_.value());
        }
        py::object key = image_->listed_key(walk_.key());
        if (what_ == Listed::keys) return key.release().ptr();
        return py::make_tuple(std::move(key), walk_.value()).release().ptr();
    }

private:
    py::object owner_;  // keeps the Image (and its file) alive
    // Points into the object that owner_ holds, so it is valid for exactly as long as that
    // reference.
    const Image* image_;
    KeyWalk walk_;
    Listed what_;
};

// The iterator's Python type, written with the C API rather than bound: a
// bound __next__ costs more than finding the key does.
struct IteratorObject {
    // Must come first, since Python handles the object as a PyObject* and the functions below cast
    // that pointer back. The state after it is owned by the object and deleted in
    // iterator_dealloc().
    PyObject_HEAD
    KeyIterator* state;
};

// Python calls this slot directly, without pybind11 around it, so no C++ exception may leave it.
// Each handler turns its exception into a Python error, and the null returned at the end then
// means failure rather than the end of the listing.
PyObject* iterator_next(PyObject* self) {
    try {
        return reinterpret_cast<IteratorObject*>(self)->state->next();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Deleting the state drops its reference to the Image. The type is read before the object is freed
// and released last, because an object of a heap type holds a reference to its type and tp_free is
// still needed from it.
void iterator_dealloc(PyObject* self) {
    delete reinterpret_cast<IteratorObject*>(self)->state;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// PyObject_SelfIter makes iter() of the iterator return itself, as the iterator protocol asks. The
// entry with slot 0 ends the table and must stay last.
PyType_Slot iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_doc, const_cast<char*>("The keys, items or values of an Image, found one at a time.")},
    {0, nullptr},
};

// The size given is that of IteratorObject, so that allocation leaves room for the state pointer.
// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyType_Spec iterator_spec = {"combtrie.KeyIterator", sizeof(IteratorObject), 0, Py_TPFLAGS_DEFAULT, iterator_slots};

// Set by bind_image() before the Image class is bound, so it is ready when listing_iterator()
// first uses it.
PyTypeObject* iterator_type = nullptr;

// The state is made first, so a bad prefix raises before a Python object exists. If the allocation
// fails, the unique_ptr frees the state; after release() it belongs to the object and goes in
// iterator_dealloc().
py::object listing_iterator(py::object image, py::handle prefix, Listed what) {
    auto state = std::make_unique<KeyIterator>(std::move(image), prefix, what);
    PyObject* object = PyType_GenericAlloc(iterator_type, 0);
    if (object == nullptr) throw py::error_already_set();
    reinterpret_cast<IteratorObject*>(object)->state = state.release();
    return py::reinterpret_steal<py::object>(object);
}

}  // namespace

void bind_image(py::module_& module) {
    iterator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iterator_spec));
    if (iterator_type == nullptr) throw py::error_already_set();
    // add_object() takes a reference of its own, so the one from PyType_FromSpec stays with
    // iterator_type and keeps the type alive even if the name is deleted from the module.
    module.add_object("KeyIterator", reinterpret_cast<PyObject*>(iterator_type));
    // The listing methods take self as a py::object rather than an Image&, because the iterator
    // must hold a reference to the Python object. __reduce__ takes a handle so that it can ask for
    // the object's actual type.
    py::class_<Image>(module, "Image",
                      "A double-array trie image, or its packed form (triepack), loaded from a file\n"
                      "and read like a read-only mapping.\n"
                      "\n"
                      "Text images (seq=False) take str keys, looked up as their UTF-8, or bytes;\n"
                      "keys come back as str, or as bytes when they are not valid UTF-8. Sequence\n"
                      "images (seq=True, as seqtrie writes them) take sequences of 32-bit ints and\n"
                      "give keys back as tuples of ints (ValueError for a key that is not a whole\n"
                      "number of integers: a text image opened with seq=True). Opening maps the\n"
                      "file; len() is the packed header's count, or the image's counted once;\n"
                      "check() verifies the whole structure. A listing that meets a damaged\n"
                      "structure raises OSError. An Image never changes, so one can be used\n"
                      "from several threads.")
        .def(py::init([](py::object path, bool seq, bool copy) { return std::make_unique<Image>(path, seq, copy); }),
             py::arg("path"), py::arg("seq") = false, py::arg("copy") = false,
             "Loads the image at path (str, bytes or os.PathLike). Raises OSError, with the\n"
             "file name, when the file cannot be read or cannot be a whole image.\n"
             "\n"
             "The file is mapped: opening costs no time, and processes share its pages,\n"
             "but it must not shrink while the Image is in use (another program that\n"
             "truncates or rewrites it in place, as cp onto it does, ends the process\n"
             "with SIGBUS; the tools of combtrie replace files by renaming, which is\n"
             "safe). With copy=True the file is read into memory instead, and later\n"
             "changes of the file do not reach the Image.")
        .def("__getitem__", &Image::at, py::arg("key"), "The value of key; KeyError when it is absent.")
        .def(
            "__contains__", [](const Image& image, py::object key) {
                // Needed by find() but not used. A key that cannot be converted raises here as it
                // does in at(), and is not reported as absent.
                int32_t value = 0;
                return image.find(key, value);
            },
            py::arg("key"), "True when key is in the image.")
        .def("get", &Image::get, py::arg("key"), py::arg("default") = py::none(),
             "The value of key, or default when it is absent.")
        .def("get_many", &Image::get_many, py::arg("keys"), py::arg("default") = py::none(),
             "[get(key, default) for key in keys], with the keys walked side by side\n"
             "(faster for many keys).")
        .def("__len__", &Image::size, "The number of keys.")
        .def("prefixes", &Image::prefixes, py::arg("query"),
             "Every key that is a prefix of query (the empty key and query itself\n"
             "included) with its value, as (key, value) pairs, shortest first.")
        .def(
            "items", [](py::object self, py::object prefix) { return listing_iterator(self, prefix, Listed::items); },
            py::arg("prefix") = "",
            "An iterator over the (key, value) pairs whose key begins with prefix (every\n"
            "pair by default), in ascending order of the key bytes. Nothing is gathered\n"
            "beforehand: each pair is found as it is asked for.")
        .def(
            "keys", [](py::object self, py::object prefix) { return listing_iterator(self, prefix, Listed::keys); },
            py::arg("prefix") = "", "An iterator over the keys that begin with prefix, in the order of items().")
        .def(
            "values", [](py::object self, py::object prefix) { return listing_iterator(self, prefix, Listed::values); },
            py::arg("prefix") = "", "An iterator over the values of keys(prefix), in their order.")
        .def(
            "__iter__", [](py::object self) { return listing_iterator(self, py::none(), Listed::keys); },
            "Iterates over keys().")
        .def("complete", &Image::complete, py::arg("prefix"), py::arg("limit") = py::none(),
             "The first limit (key, value) pairs whose key begins with prefix (all of them\n"
             "when limit is None), in key order, as a list.")
        .def("check", &Image::check,
             "Verifies the whole structure, as trieq --check does, and returns its counts\n"
             "(form, keys, cells, free_cells, and for the packed form tail_bytes and\n"
             "file_bytes); raises OSError with the first problem when it is not sound.")
        .def("id", &Image::id, py::arg("key"),
             "The id of key in a packed file: its rank in key order, from 0 to len - 1.\n"
             "KeyError when it is absent; ValueError on an image (ids are the packed\n"
             "form's: see triepack).")
        .def("restore_key", &Image::restore_key, py::arg("id"),
             "The key whose id is id in a packed file; KeyError past the last id,\n"
             "ValueError on an image.")
        .def_property_readonly("seq", &Image::seq, "True for an image of integer-sequence keys.")
        .def(
            "__reduce__", [](py::handle self) { return self.cast<const Image&>().reduce(py::type::of(self)); },
            "Pickled as the file's path (absolute), seq and copy, opened again when unpickled:\n"
            "every process that unpickles it must reach the file at that path.")
        .def("__repr__", &Image::repr);
}
