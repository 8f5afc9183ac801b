// The interpreter's side of Windows.  The wide calls read UTF-16 names, and
// a refusal's code is a Win32 error code.
#ifndef FSCLOBBER_PLATFORM_WIN32_H
#define FSCLOBBER_PLATFORM_WIN32_H

#include "sysrename.h"

namespace platform {

// Never: the wide names of Windows need the decode.
static ALWAYS_INLINE bool
keeps_bytes(PyObject *Py_UNUSED(obj), PyObject *Py_UNUSED(done)) noexcept
{
    return false;
}

// The UTF-16 name the wide call reads, in a buffer of our own.
struct system_name {
    const sysrename::wide_char *chars; // NUL-terminated
    Py_ssize_t length;                 // characters before the terminator
    wchar_t *buffer;                   // the copy we hold
};

// The name's UTF-16 form.  The interpreter no longer keeps one inside the
// str, so it is a copy of our own, freed once the system call has
// returned.  Returns 1, or 0 with an exception set.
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

static inline void
release_name(system_name *name) noexcept
{
    PyMem_Free(name->buffer);
}

// The narrow calls read their names in the process's ANSI code page, which
// reads the narrow path's UTF-8 names as the same names only when it is
// UTF-8.
static inline bool
narrow_names_are_wide_names(void) noexcept
{
    return sysrename::narrow_is_utf8();
}

// The interpreter's Windows error (OSError with winerror set, the subclass
// picked from the code), with no file name.  The code is also left in the
// thread's errno, as every refusal of the module leaves it.
static inline PyObject *
raise_refusal(sysrename::error_code code) noexcept
{
    sysrename::store_errno(code);
    return PyErr_SetFromWindowsErr(static_cast<int>(code));
}

} // namespace platform

#endif
