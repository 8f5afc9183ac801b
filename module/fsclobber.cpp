// fsclobber: rename a file or directory, overwriting an existing destination
// file, as one atomic system call.
//
// replace(old, new) has two paths.  The wide path turns each argument into an
// exact str (coerce_to_str) and hands its file-system form to the system.
// When that fails before the system is called, the narrow path parses the
// arguments again as "ss" and renames their UTF-8 forms; its parse errors are
// the ones the caller sees, unless the wide path failed for want of memory.
//
// The interpreter lock is released around the one system call only, and no
// interpreter object is touched while it is released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "sysrename.h"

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
#ifdef Py_LIMITED_API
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
        *slot = PyUnicode_FromEncodedObject(obj, fs_encoding(), "strict");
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

// The form of a converted name that the system call reads.  It is taken
// while the interpreter lock is held and stays valid until release_name().
struct system_name {
    const sysrename::wide_char *chars; // NUL-terminated
    Py_ssize_t length;                 // characters before the terminator
#ifdef _WIN32
    wchar_t *buffer; // the UTF-16 copy we hold
#else
    PyObject *owner; // encoded copy held for us, or null
#endif
};

#ifdef _WIN32

// The name's UTF-16 form, as the wide Windows calls read it.  The
// interpreter no longer keeps one inside the str, so it is a copy of our own,
// freed once the system call has returned.  Returns 1, or 0 with an
// exception set.
static inline int
take_name(PyObject *name, bool Py_UNUSED(utf8), system_name *out) noexcept
{
    out->buffer = PyUnicode_AsWideCharString(name, &out->length);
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
// interpreter caches in it.  Returns 1, or 0 with an exception set.
static inline int
take_name(PyObject *name, bool utf8, system_name *out) noexcept
{
    out->owner = nullptr;
    if (utf8) {
#ifndef Py_LIMITED_API
        // In the stable ABI, PyUnicode_AsUTF8AndSize below hands back an
        // ASCII str's own data just the same, through one more call.
        if (PyUnicode_IS_COMPACT_ASCII(name)) {
            out->chars = static_cast<const char *>(PyUnicode_DATA(name));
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
    out->owner = PyUnicode_EncodeFSDefault(name);
    if (out->owner == nullptr) {
        return 0;
    }
#ifdef Py_LIMITED_API
    // The stable ABI has these as functions only; on an exact bytes object
    // they cannot fail.
    out->chars = PyBytes_AsString(out->owner);
    out->length = PyBytes_Size(out->owner);
#else
    out->chars = PyBytes_AS_STRING(out->owner);
    out->length = PyBytes_GET_SIZE(out->owner);
#endif
    return 1;
}

static void
release_name(system_name *name) noexcept
{
    Py_XDECREF(name->owner);
}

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
    if (!coerce_to_str(&old)) {
        return 0;
    }
    if (!coerce_to_str(&new_)) {
        Py_DECREF(old);
        return 0;
    }

    system_name old_name;
    system_name new_name;
    bool utf8 = fs_encoding_is_utf8();
    int status = take_name(old, utf8, &old_name);
    if (status) {
        status = take_name(new_, utf8, &new_name);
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

// The narrow path, taken when the wide path failed before the system was
// called.  What made the wide path fail is discarded and the narrow parse
// decides what the caller sees, with one exception: when the wide path ran
// out of memory and the parse then refuses the arguments, the caller gets the
// MemoryError, not an error blaming arguments the wide path could have used.
// Returns 0 when the system was called, or -1 with an exception set.
static int
replace_fallback(PyObject *args, sysrename::error_code *code) noexcept
{
    PyObject *type;
    PyObject *value;
    PyObject *traceback;

    PyErr_Fetch(&type, &value, &traceback);
    int status = replace_narrow(args, code);
    if (status < 0 && PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) {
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

PyMODINIT_FUNC
PyInit_fsclobber(void)
{
    return PyModule_Create2(&module_def, 1013);
}
