// The interpreter's C API in each form the module is built for, behind small
// inline functions, so that the module's own code reads the same in all:
//
//   the full API     CPython's headers, macros and a str's storage included
//   the stable ABI   Py_LIMITED_API: functions only, a str's storage hidden
//   PyPy             PYPY_VERSION: CPython's names, some answering otherwise
//   free-threaded    Py_GIL_DISABLED: the full API, without the lock
//
// and the one compiler attribute the module uses.  Include it after
// Python.h.  Everything here has internal linkage.
#ifndef FSCLOBBER_API_H
#define FSCLOBBER_API_H

// For the few small functions on every call's path that the compiler would
// otherwise leave out of line.
#if defined(__GNUC__)
#define ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ALWAYS_INLINE inline
#endif

namespace api {

// The interpreter's file-system encoding, read afresh at every call.  The
// global is deprecated from 3.12 on but still kept current by the
// interpreter; it is the only way to read the name without a call into sys.
static inline const char *
fs_encoding(void) noexcept
{
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return Py_FileSystemDefaultEncoding;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Whether the file-system encoding is UTF-8, as the interpreter spells it.
// This runs on every call, so the six characters are compared one by one,
// stopping at the first that differs (never reading past the terminator).
static inline bool
fs_encoding_is_utf8(void) noexcept
{
    const char *name = fs_encoding();
    return name != nullptr && name[0] == 'u' && name[1] == 't' &&
           name[2] == 'f' && name[3] == '-' && name[4] == '8' &&
           name[5] == '\0';
}

// An exact bytes object's data (NUL-terminated) and size.  The stable ABI
// has these as functions only; on an exact bytes object they cannot fail.
static inline const char *
bytes_data(PyObject *bytes) noexcept
{
#ifdef Py_LIMITED_API
    return PyBytes_AsString(bytes);
#else
    return PyBytes_AS_STRING(bytes);
#endif
}

static inline Py_ssize_t
bytes_size(PyObject *bytes) noexcept
{
#ifdef Py_LIMITED_API
    return PyBytes_Size(bytes);
#else
    return PyBytes_GET_SIZE(bytes);
#endif
}

// The two items of a tuple of exactly two, as borrowed references; false,
// with nothing set, for a tuple of any other size.  The stable ABI has the
// tuple accessors as functions only.
static inline bool
tuple_pair(PyObject *tuple, PyObject **first, PyObject **second) noexcept
{
#ifdef Py_LIMITED_API
    if (PyTuple_Size(tuple) != 2) {
        return false;
    }
    *first = PyTuple_GetItem(tuple, 0);
    *second = PyTuple_GetItem(tuple, 1);
#else
    if (PyTuple_GET_SIZE(tuple) != 2) {
        return false;
    }
    *first = PyTuple_GET_ITEM(tuple, 0);
    *second = PyTuple_GET_ITEM(tuple, 1);
#endif
    return true;
}

// The characters of an exact str that is compact ASCII, which are also its
// UTF-8 form, without a call: the str's own NUL-terminated data.  False
// for any other str, and always in the stable ABI, which does not show a
// str's storage (there PyUnicode_AsUTF8AndSize hands back the same data,
// through one more call).
static inline bool
ascii_chars(PyObject *str, const char **chars, Py_ssize_t *length) noexcept
{
#if defined(Py_LIMITED_API)
    (void)str;
    (void)chars;
    (void)length;
    return false;
#else
    if (!PyUnicode_IS_COMPACT_ASCII(str)) {
        return false;
    }
#if defined(PYPY_VERSION)
    *chars = static_cast<const char *>(PyUnicode_DATA(str));
#else
    // A compact ASCII str keeps its characters straight after its header;
    // PyUnicode_DATA() would test for that a second time.
    *chars = reinterpret_cast<const char *>(
        reinterpret_cast<PyASCIIObject *>(str) + 1);
#endif
    *length = PyUnicode_GET_LENGTH(str);
    return true;
#endif
}

// A new exact str holding the characters stored in the str subclass
// instance `obj`, NUL characters included.  Nothing the subclass overrides
// is called.  Null with an exception set on failure.
static inline PyObject *
exact_copy(PyObject *obj) noexcept
{
#if defined(PYPY_VERSION)
    // PyPy's length and data accessors, its encoders and its
    // PyUnicode_FromObject can answer from what a subclass overrides (PyPy
    // 7.3 takes a subclass's length from __len__, and cuts the name short or
    // reads past it).  str's own full slice, str.__getitem__(obj,
    // slice(None)), reads the stored characters.
    PyObject *all = PySlice_New(nullptr, nullptr, nullptr);
    if (all == nullptr) {
        return nullptr;
    }
    PyObject *copy = PyUnicode_Type.tp_as_mapping->mp_subscript(obj, all);
    Py_DECREF(all);
    return copy;
#elif defined(Py_LIMITED_API)
    // The stable ABI does not show a str's storage.  For an instance of a
    // subclass, PyUnicode_FromObject makes this same copy of the stored
    // characters, and calls nothing the subclass defines.
    return PyUnicode_FromObject(obj);
#else
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(obj) < 0) {
        return nullptr;
    }
#endif
    return PyUnicode_FromKindAndData(static_cast<int>(PyUnicode_KIND(obj)),
                                     PyUnicode_DATA(obj),
                                     PyUnicode_GET_LENGTH(obj));
#endif
}

// The bytes that obj provides, decoded strictly with the codec `encoding`.
// Null with an exception set on failure.
static inline PyObject *
decode(PyObject *obj, const char *encoding) noexcept
{
#ifdef PYPY_VERSION
    // PyPy's PyUnicode_FromEncodedObject decodes bytes only; for any other
    // object that offers its bytes (bytearray, memoryview, ...) this is what
    // it does on CPython.
    if (!PyBytes_Check(obj)) {
        Py_buffer view;
        if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) {
            return nullptr;
        }
        PyObject *text = PyUnicode_Decode(static_cast<const char *>(view.buf),
                                          view.len, encoding, "strict");
        PyBuffer_Release(&view);
        return text;
    }
#endif
    return PyUnicode_FromEncodedObject(obj, encoding, "strict");
}

// In a free-threaded build, declare that the module runs without the
// interpreter lock, so that importing it leaves the lock off; elsewhere
// there is nothing to declare.  (There is no stable-ABI form for these
// builds: the interpreter's headers refuse Py_LIMITED_API with
// Py_GIL_DISABLED.)  Returns 1, or 0 with an exception set.
static inline int
declare_lock_free(PyObject *module) noexcept
{
#ifdef Py_GIL_DISABLED
    return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) == 0;
#else
    (void)module;
    return 1;
#endif
}

} // namespace api

#endif
