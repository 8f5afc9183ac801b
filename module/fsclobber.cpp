// fsclobber: rename a file or directory, overwriting an existing destination
// file, as one atomic system call.
//
// replace(old, new) has two paths.  The wide path turns each argument into an
// exact str (coerce_to_str) and hands its system form to the system; where
// the system reads bytes, an exact bytes name that would come back from that
// unchanged is handed over as it is.  When the wide path fails before the
// system is called, the narrow path parses the arguments again as "ss" and
// renames their UTF-8 forms where those are the same names; its parse errors
// are the ones the caller sees, unless the wide path failed for want of
// memory or the UTF-8 forms would name other files.
//
// The interpreter lock is released around the one system call only, and no
// interpreter object is touched while it is released.
//
// What differs between forms of the interpreter's API is in api.h, what
// differs between systems in platform_*.h, and the system calls themselves
// in sysrename_*.h; this file reads the same in every form.  Functions that
// can fail return 1, or 0 with an exception set; predicates return bool;
// the wide path, which has three outcomes, returns an enum.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "api.h"
#include "platform.h"
#include "sysrename.h"

// Where the module would hand a name holding a NUL character to the system,
// which stops reading at the NUL and so would rename some other file, it
// raises ValueError instead.  The text matches the argument parser's own.
static const char nul_message[] = "embedded null character";

// --- Path argument conversion ---------------------------------------------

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
        *slot = api::exact_copy(obj);
    }
    else {
        *slot = api::decode(obj, api::fs_encoding());
    }
    return *slot != nullptr;
}

// Turn the argument in *slot into a converted name, as coerce_to_str()
// does, except for an exact bytes name the system can read as it is
// (platform::keeps_bytes()), which is kept.  `done` is the other argument's
// converted name, or null.  Returns 1, or 0 with an exception set.
static ALWAYS_INLINE int
convert_other(PyObject **slot, PyObject *done) noexcept
{
    if (platform::keeps_bytes(*slot, done)) {
        Py_INCREF(*slot);
        return 1;
    }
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

static bool
has_nul(const platform::system_name *name) noexcept
{
    return sysrename::name_length(name->chars) !=
           static_cast<size_t>(name->length);
}

// --- Rename with overwrite -------------------------------------------------

// A tuple of exactly two objects gives the same two borrowed references as
// the parse "OO:replace"; every other tuple goes through the parser so that
// its errors are the parser's.  Returns 1, or 0 with an exception set.
static int
unpack_two(PyObject *args, PyObject **old, PyObject **new_) noexcept
{
    if (api::tuple_pair(args, old, new_)) {
        return 1;
    }
    return PyArg_ParseTuple(args, "OO:replace", old, new_);
}

enum class wide_outcome {
    called,    // the system was called, with its result in *code
    fall_back, // the path failed before that, with an exception set that
               // the narrow path discards
    failed,    // the call must fail with the exception set
};

// The wide path.
static wide_outcome
replace_wide(PyObject *args, sysrename::error_code *code) noexcept
{
    PyObject *old;
    PyObject *new_;

    if (!unpack_two(args, &old, &new_)) {
        return wide_outcome::fall_back;
    }
    if (!convert(&old, nullptr)) {
        return wide_outcome::fall_back;
    }
    if (!convert(&new_, old)) {
        Py_DECREF(old);
        return wide_outcome::fall_back;
    }

    platform::system_name old_name;
    platform::system_name new_name;
    bool utf8 = api::fs_encoding_is_utf8();
    wide_outcome outcome = wide_outcome::fall_back;
    if (platform::take_name(&old, utf8, &old_name)) {
        if (platform::take_name(&new_, utf8, &new_name)) {
            if (has_nul(&old_name) || has_nul(&new_name)) {
                PyErr_SetString(PyExc_ValueError, nul_message);
                outcome = wide_outcome::failed;
            }
            else {
                PyThreadState *save = PyEval_SaveThread();
                *code =
                    sysrename::replace_wide(old_name.chars, new_name.chars);
                PyEval_RestoreThread(save);
                outcome = wide_outcome::called;
            }
            platform::release_name(&new_name);
        }
        platform::release_name(&old_name);
    }
    Py_DECREF(old);
    Py_DECREF(new_);
    return outcome;
}

// The narrow path, taken when the wide path failed before the system was
// called: the arguments are parsed again as "ss", whose errors are the ones
// the caller sees, and renamed by their UTF-8 forms.  Those are the names
// the wide path would have used only where the platform says so
// (narrow_names_are_wide_names()); anywhere else, renaming them could move
// or overwrite a file the caller never named, so the wide path's own error
// stands, such as the UnicodeEncodeError of a str that the file-system
// encoding cannot hold (as os.replace() raises).  A wide path that ran out of
// memory keeps its MemoryError rather than a parse error blaming arguments it
// could have used.  Returns 1 when the system was called, with its result in
// *code, or 0 with an exception set.
static int
replace_fallback(PyObject *args, sysrename::error_code *code) noexcept
{
    PyObject *type;
    PyObject *value;
    PyObject *traceback;

    PyErr_Fetch(&type, &value, &traceback);
    bool no_memory = PyErr_GivenExceptionMatches(type, PyExc_MemoryError);
    bool same_names = platform::narrow_names_are_wide_names();
    if (no_memory && !same_names) {
        PyErr_Restore(type, value, traceback);
        return 0;
    }

    const char *old;
    const char *new_;
    int parsed = PyArg_ParseTuple(args, "ss:replace", &old, &new_);
    if ((parsed && !same_names) || (!parsed && no_memory)) {
        PyErr_Restore(type, value, traceback); // drops any parse error
        return 0;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (!parsed) {
        return 0;
    }
    PyThreadState *save = PyEval_SaveThread();
    *code = sysrename::replace_narrow(old, new_);
    PyEval_RestoreThread(save);
    return 1;
}

static PyObject *
method_replace(PyObject *Py_UNUSED(module), PyObject *args) noexcept
{
    sysrename::error_code code = sysrename::no_error;

    switch (replace_wide(args, &code)) {
    case wide_outcome::called:
        break;
    case wide_outcome::fall_back:
        if (!replace_fallback(args, &code)) {
            return nullptr;
        }
        break;
    case wide_outcome::failed:
        return nullptr;
    }
    if (code != sysrename::no_error) {
        return platform::raise_refusal(code);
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
    // Declared, in a free-threaded build, so that importing the module
    // leaves the lock off.
    if (module != nullptr && !api::declare_lock_free(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
