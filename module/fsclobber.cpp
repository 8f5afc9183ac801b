// fsclobber: rename a file or directory, overwriting an existing destination
// file, as one atomic system call.
//
// replace(old, new) has two paths.  The wide path turns each argument into an
// exact str (coerce_to_str) and hands its file-system form to the system;
// an exact bytes name that would come back from that unchanged is handed
// over as it is.  When the wide path fails before the system is called, the
// narrow path parses the arguments again as "ss" and renames their UTF-8
// forms; its parse errors are the ones the caller sees, unless the wide path
// failed for want of memory.
//
// The interpreter lock is released around the one system call only, and no
// interpreter object is touched while it is released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

#include "sysrename.h"

// For the few small functions on every call's path that the compiler would
// otherwise leave out of line.
#if defined(__GNUC__)
#define ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ALWAYS_INLINE inline
#endif

// Where the module would hand a name holding a NUL character to the system,
// which stops reading at the NUL and so would rename some other file, it
// raises ValueError instead.  The text matches the argument parser's own.
static const char nul_message[] = "embedded null character";

// --- Path argument conversion ---------------------------------------------

// The interpreter's file-system encoding, read afresh at every call.  The
// global is deprecated from 3.12 on but still kept current by the
// interpreter; it is the only way to read the name without a call into sys.
static const char *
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

// A new exact str holding the characters stored in the str subclass instance
// `obj`, NUL characters included.  Nothing the subclass overrides is called.
static PyObject *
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
static PyObject *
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

// Replace the borrowed reference in *slot with an owned reference to an exact
// str made from it.  Returns 1, or 0 with *slot null and an exception set.
// The borrowed reference belongs to the caller and is never released here.
static inline int
coerce_to_str(PyObject **slot) noexcept
{
    PyObject *obj = *slot;

    if (Py_TYPE(obj) == &PyUnicode_Type) {
        Py_INCREF(obj);
        return 1;
    }
    if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_UNICODE_SUBCLASS)) {
        *slot = exact_copy(obj);
    }
    else {
        *slot = decode(obj, fs_encoding());
    }
    return *slot != nullptr;
}

// --- System names ----------------------------------------------------------

// Whether the file-system encoding is UTF-8, as the interpreter spells it.
// This runs on every call, so the six characters are compared one by one,
// stopping at the first that differs (never reading past the terminator).
static bool
fs_encoding_is_utf8(void) noexcept
{
    const char *name = fs_encoding();
    return name != nullptr && name[0] == 'u' && name[1] == 't' &&
           name[2] == 'f' && name[3] == '-' && name[4] == '8' &&
           name[5] == '\0';
}

#ifndef _WIN32

// Whether the n bytes at p are all ASCII, by far the most common case:
// sixteen at a time, then the last sixteen or fewer in two words that may
// overlap those before.
static inline bool
is_ascii(const unsigned char *p, size_t n) noexcept
{
    const uint64_t high_bits = UINT64_C(0x8080808080808080);
    uint64_t word;
    uint64_t next;
    if (n < 8) {
        unsigned char any = 0;
        for (size_t i = 0; i < n; i++) {
            any |= p[i];
        }
        return (any & 0x80) == 0;
    }
    size_t i = 0;
    for (; n - i > 16; i += 16) {
        memcpy(&word, p + i, sizeof word);
        memcpy(&next, p + i + 8, sizeof next);
        if ((word | next) & high_bits) {
            return false;
        }
    }
    // Here 8 <= n and 0 < n - i <= 16.
    memcpy(&word, p + (n - i >= 8 ? i : n - 8), sizeof word);
    memcpy(&next, p + n - 8, sizeof next);
    return ((word | next) & high_bits) == 0;
}

// Whether the n bytes at p are well-formed UTF-8, exactly as the
// interpreter's strict UTF-8 decoder judges it: no overlong form, no
// surrogate, nothing above U+10FFFF, no sequence cut short.
static bool
is_utf8(const unsigned char *p, size_t n) noexcept
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        // The lead byte gives the number of continuation bytes and the
        // range the first of them must lie in; the others lie in 80..BF.
        size_t more;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        }
        else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) {
                low = 0xA0; // shorter forms are overlong
            }
            else if (c == 0xED) {
                high = 0x9F; // ED A0..BF are the surrogates
            }
        }
        else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) {
                low = 0x90; // shorter forms are overlong
            }
            else if (c == 0xF4) {
                high = 0x8F; // F4 90 and above is past U+10FFFF
            }
        }
        else {
            return false; // a continuation byte, C0, C1 or F5..FF
        }
        if (n - i - 1 < more || p[i + 1] < low || p[i + 1] > high) {
            return false;
        }
        for (size_t k = 2; k <= more; k++) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += more + 1;
    }
    return true;
}

#endif

// Turn the argument in *slot into a converted name, as coerce_to_str()
// does, with one shortcut.  Under UTF-8, an exact bytes object that decodes
// strictly would come back from the decode and take_name() as the very same
// bytes, so it is kept as it is, and the system reads its own buffer:
// nothing is allocated, and the name renamed and every error are the same.
// (The wide names of Windows need the decode.)  `done` is the other
// argument's converted name, or null: bytes there were kept only because
// the encoding is UTF-8, so it need not be read again.
static ALWAYS_INLINE int
convert_other(PyObject **slot, PyObject *done) noexcept
{
#ifndef _WIN32
    PyObject *obj = *slot;
    if (PyBytes_CheckExact(obj) &&
        ((done != nullptr && PyBytes_CheckExact(done)) ||
         fs_encoding_is_utf8())) {
#ifdef Py_LIMITED_API
        // The stable ABI has these as functions only; on an exact bytes
        // object they cannot fail.
        const char *data = PyBytes_AsString(obj);
        size_t size = static_cast<size_t>(PyBytes_Size(obj));
#else
        const char *data = PyBytes_AS_STRING(obj);
        size_t size = static_cast<size_t>(PyBytes_GET_SIZE(obj));
#endif
        const unsigned char *bytes =
            reinterpret_cast<const unsigned char *>(data);
        if (is_ascii(bytes, size) || is_utf8(bytes, size)) {
            Py_INCREF(obj);
            return 1;
        }
    }
#else
    (void)done;
#endif
    return coerce_to_str(slot);
}

// An exact str, the common case, goes to coerce_to_str()'s first rule
// with nothing in its way.
static inline int
convert(PyObject **slot, PyObject *done) noexcept
{
    if (Py_TYPE(*slot) == &PyUnicode_Type) {
        return coerce_to_str(slot);
    }
    return convert_other(slot, done);
}

// The form of a converted name that the system call reads.  It is taken
// while the interpreter lock is held, and stays valid until release_name()
// and the release of the converted name.
struct system_name {
    const sysrename::wide_char *chars; // NUL-terminated
    Py_ssize_t length;                 // characters before the terminator
#ifdef _WIN32
    wchar_t *buffer; // the UTF-16 copy we hold
#endif
};

#ifdef _WIN32

// The name's UTF-16 form, as the wide Windows calls read it.  The
// interpreter no longer keeps one inside the str, so it is a copy of our own,
// freed once the system call has returned.  Returns 1, or 0 with an
// exception set.
static inline int
take_name(PyObject **slot, bool Py_UNUSED(utf8), system_name *out) noexcept
{
    out->buffer = PyUnicode_AsWideCharString(*slot, &out->length);
    if (out->buffer == nullptr) {
        return 0;
    }
    out->chars = out->buffer;
    return 1;
}

static void
release_name(system_name *name) noexcept
{
    PyMem_Free(name->buffer);
}

#else

// The name as os.fsencode() would give it, so that names from os.listdir()
// and os.fsdecode(), surrogate escapes included, reach the system as the
// original bytes.  Under UTF-8, a name without surrogates is the str's own
// UTF-8 form: for an ASCII str that is its character data, so nothing is
// allocated or copied, and a non-ASCII str keeps the UTF-8 form the
// interpreter caches in it.  Otherwise the name is encoded into a new bytes
// object, which takes the converted name's place in *slot (so that it is
// released with it).  Returns 1, or 0 with an exception set.
static inline int
take_name(PyObject **slot, bool utf8, system_name *out) noexcept
{
    PyObject *name = *slot;
    if (utf8) {
        if (Py_TYPE(name) != &PyUnicode_Type) { // bytes kept by convert()
#ifdef Py_LIMITED_API
            out->chars = PyBytes_AsString(name);
            out->length = PyBytes_Size(name);
#else
            out->chars = PyBytes_AS_STRING(name);
            out->length = PyBytes_GET_SIZE(name);
#endif
            return 1;
        }
#ifndef Py_LIMITED_API
        // In the stable ABI, PyUnicode_AsUTF8AndSize below hands back an
        // ASCII str's own data just the same, through one more call.
        if (PyUnicode_IS_COMPACT_ASCII(name)) {
#ifdef PYPY_VERSION
            out->chars = static_cast<const char *>(PyUnicode_DATA(name));
#else
            // A compact ASCII str keeps its characters straight after its
            // header; PyUnicode_DATA() would test for that a second time.
            out->chars = reinterpret_cast<const char *>(
                reinterpret_cast<PyASCIIObject *>(name) + 1);
#endif
            out->length = PyUnicode_GET_LENGTH(name);
            return 1;
        }
#endif
        out->chars = PyUnicode_AsUTF8AndSize(name, &out->length);
        if (out->chars != nullptr) {
            return 1;
        }
        // Surrogates: leave them to the file-system error handler below.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            return 0;
        }
        PyErr_Clear();
    }
    PyObject *encoded = PyUnicode_EncodeFSDefault(name);
    if (encoded == nullptr) {
        return 0;
    }
    Py_DECREF(name);
    *slot = encoded;
#ifdef Py_LIMITED_API
    // The stable ABI has these as functions only; on an exact bytes object
    // they cannot fail.
    out->chars = PyBytes_AsString(encoded);
    out->length = PyBytes_Size(encoded);
#else
    out->chars = PyBytes_AS_STRING(encoded);
    out->length = PyBytes_GET_SIZE(encoded);
#endif
    return 1;
}

// Nothing of its own: the bytes it reads are held in the converted name's
// place.
static void
release_name(system_name *Py_UNUSED(name)) noexcept
{}

#endif

static bool
has_nul(const system_name *name) noexcept
{
    return sysrename::name_length(name->chars) !=
           static_cast<size_t>(name->length);
}

// --- Rename with overwrite -------------------------------------------------

// A tuple of exactly two objects gives the same two borrowed references as
// the parse "OO:replace"; every other tuple goes through the parser so that
// its errors are the parser's.
static int
unpack_two(PyObject *args, PyObject **old, PyObject **new_) noexcept
{
#ifdef Py_LIMITED_API
    // The stable ABI has the tuple accessors as functions only.
    if (PyTuple_Size(args) == 2) {
        *old = PyTuple_GetItem(args, 0);
        *new_ = PyTuple_GetItem(args, 1);
        return 1;
    }
#else
    if (PyTuple_GET_SIZE(args) == 2) {
        *old = PyTuple_GET_ITEM(args, 0);
        *new_ = PyTuple_GET_ITEM(args, 1);
        return 1;
    }
#endif
    return PyArg_ParseTuple(args, "OO:replace", old, new_);
}

// The wide path.  Returns 1 when the system was called, with its result in
// *code; 0 when the path failed before that, with an exception set that the
// caller discards; -1 when the call must fail with the exception set.
static int
replace_wide(PyObject *args, sysrename::error_code *code) noexcept
{
    PyObject *old;
    PyObject *new_;

    if (!unpack_two(args, &old, &new_)) {
        return 0;
    }
    if (!convert(&old, nullptr)) {
        return 0;
    }
    if (!convert(&new_, old)) {
        Py_DECREF(old);
        return 0;
    }

    system_name old_name;
    system_name new_name;
    bool utf8 = fs_encoding_is_utf8();
    int status = take_name(&old, utf8, &old_name);
    if (status) {
        status = take_name(&new_, utf8, &new_name);
        if (status) {
            if (has_nul(&old_name) || has_nul(&new_name)) {
                PyErr_SetString(PyExc_ValueError, nul_message);
                status = -1;
            }
            else {
                PyThreadState *save = PyEval_SaveThread();
                *code =
                    sysrename::replace_wide(old_name.chars, new_name.chars);
                PyEval_RestoreThread(save);
            }
            release_name(&new_name);
        }
        release_name(&old_name);
    }
    Py_DECREF(old);
    Py_DECREF(new_);
    return status;
}

// The narrow path: both arguments must be str.  Returns 0 when the system
// was called, with its result in *code, or -1 with the parse error set.
static int
replace_narrow(PyObject *args, sysrename::error_code *code) noexcept
{
    const char *old;
    const char *new_;

    if (!PyArg_ParseTuple(args, "ss:replace", &old, &new_)) {
        return -1;
    }
    PyThreadState *save = PyEval_SaveThread();
    *code = sysrename::replace_narrow(old, new_);
    PyEval_RestoreThread(save);
    return 0;
}

// Whether the narrow path's names, the arguments' UTF-8 forms, are the
// names the wide path would have given the system.  Under another
// file-system encoding (on Windows, another ANSI code page) the UTF-8 form
// of a non-ASCII name is another name on disk.
static bool
narrow_names_are_wide_names(void) noexcept
{
#ifdef _WIN32
    return sysrename::narrow_is_utf8();
#else
    return fs_encoding_is_utf8();
#endif
}

// The narrow path, taken when the wide path failed before the system was
// called.  What made the wide path fail is discarded and the narrow parse
// decides what the caller sees, except when the wide path ran out of
// memory.  The caller then gets the MemoryError if the parse refuses the
// arguments (rather than an error blaming arguments the wide path could
// have used), and also, without any rename, wherever the narrow names are
// not the names asked for: renaming those could move or overwrite another
// file, or report a source that exists as missing.
// Returns 0 when the system was called, or -1 with an exception set.
static int
replace_fallback(PyObject *args, sysrename::error_code *code) noexcept
{
    PyObject *type;
    PyObject *value;
    PyObject *traceback;

    PyErr_Fetch(&type, &value, &traceback);
    bool no_memory = PyErr_GivenExceptionMatches(type, PyExc_MemoryError);
    if (no_memory && !narrow_names_are_wide_names()) {
        PyErr_Restore(type, value, traceback);
        return -1;
    }
    int status = replace_narrow(args, code);
    if (status < 0 && no_memory) {
        PyErr_Restore(type, value, traceback); // drops the parse error
        return -1;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return status;
}

static PyObject *
raise_refusal(sysrename::error_code code) noexcept
{
    sysrename::store_errno(code);
#ifdef _WIN32
    return PyErr_SetFromWindowsErr(static_cast<int>(code));
#else
    return PyErr_SetFromErrno(PyExc_OSError);
#endif
}

static PyObject *
method_replace(PyObject *Py_UNUSED(module), PyObject *args) noexcept
{
    sysrename::error_code code = 0;

    int status = replace_wide(args, &code);
    if (status < 0) {
        return nullptr;
    }
    if (status == 0 && replace_fallback(args, &code) < 0) {
        return nullptr;
    }
    if (code != 0) {
        return raise_refusal(code);
    }
    Py_RETURN_NONE;
}

// --- Module definition -----------------------------------------------------

PyDoc_STRVAR(module_doc, "Backport of fsclobber from Python 3.3 to 2.x");

PyDoc_STRVAR(replace_doc,
             "replace(old, new)\n"
             "\n"
             "Rename a file or directory, overwriting the destination.");

static PyMethodDef module_methods[] = {
    {"replace", method_replace, METH_VARARGS, replace_doc},
    {nullptr,   nullptr,        0,            nullptr    }  /* sentinel */
};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, // m_base
    "fsclobber",           // m_name
    module_doc,            // m_doc
    -1,                    // m_size
    module_methods,        // m_methods
    nullptr,               // m_slots
    nullptr,               // m_traverse
    nullptr,               // m_clear
    nullptr,               // m_free
};

// Without the global interpreter lock (a free-threaded build), calls may
// run at the same moment on several threads, and this holds:
//
// - The module has no state of its own: no globals but the constant
//   tables above, no caches, nothing written after import.
// - Arguments are only read.  An exact str and a bytes object cannot
//   change, and each call holds its own reference to every converted name
//   until the system has returned, so a buffer handed to the system stays
//   valid however other threads use the same objects.  A subclass
//   instance's stored characters are as fixed as a str's.
// - The UTF-8 form a str caches is made by the interpreter, which publishes
//   it safely when two threads ask at once; the module only reads it.
// - A bytearray, memoryview or other buffer is read through a buffer
//   export that lasts for the conversion only (PyUnicode_FromEncodedObject,
//   or PyObject_GetBuffer on PyPy); the decoded name is then the call's
//   own.  A bytearray that another thread resizes during that read is a
//   data race in the caller's program, as for any reader of it.
// - The fallback and the error paths use only the calling thread's own
//   exception state, and the file-system encoding's name, which the
//   interpreter sets at start-up.
// - The thread's state is handed back before any object is touched again,
//   exactly as with the lock.
PyMODINIT_FUNC
PyInit_fsclobber(void)
{
    PyObject *module = PyModule_Create2(&module_def, 1013);
#ifdef Py_GIL_DISABLED
    // Declared, so that importing the module leaves the lock off.  (There
    // is no stable-ABI form for these builds: the interpreter's headers
    // refuse Py_LIMITED_API with Py_GIL_DISABLED.)
    if (module != nullptr &&
        PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    return module;
}
