// The interpreter's side of POSIX systems.  The kernel takes names as bytes:
// a name reaches it as os.fsencode() would give it, and a refusal's code is
// an errno value.
#ifndef FSCLOBBER_PLATFORM_POSIX_H
#define FSCLOBBER_PLATFORM_POSIX_H

#include "sysrename.h"
#include "utf8.h"

namespace platform {

// Under UTF-8, an exact bytes object that decodes strictly would come back
// from the decode and take_name() as the very same bytes, so it is kept as
// it is, and the system reads its own buffer: nothing is allocated, and the
// name renamed and every error are the same.  `done` is the other
// argument's converted name, or null: bytes there were kept only because
// the encoding is UTF-8, so it need not be read again.
static ALWAYS_INLINE bool
keeps_bytes(PyObject *obj, PyObject *done) noexcept
{
    if (!PyBytes_CheckExact(obj) ||
        !((done != nullptr && PyBytes_CheckExact(done)) ||
          api::fs_encoding_is_utf8())) {
        return false;
    }
    const unsigned char *bytes =
        reinterpret_cast<const unsigned char *>(api::bytes_data(obj));
    size_t size = static_cast<size_t>(api::bytes_size(obj));
    return utf8::is_ascii(bytes, size) || utf8::is_valid(bytes, size);
}

// The bytes the system call reads.  They are taken while the interpreter
// lock is held and belong to the converted name (or to what took its
// place), so they stay valid until it is released.
struct system_name {
    const sysrename::wide_char *chars; // NUL-terminated
    Py_ssize_t length;                 // characters before the terminator
};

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
        if (Py_TYPE(name) != &PyUnicode_Type) { // bytes kept as they are
            out->chars = api::bytes_data(name);
            out->length = api::bytes_size(name);
            return 1;
        }
        if (api::ascii_chars(name, &out->chars, &out->length)) {
            return 1;
        }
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
    out->chars = api::bytes_data(encoded);
    out->length = api::bytes_size(encoded);
    return 1;
}

// Nothing of its own: the bytes it reads are held in the converted name's
// place.
static inline void
release_name(system_name *Py_UNUSED(name)) noexcept
{}

// The narrow path renames the arguments' UTF-8 forms, which are the names
// the wide path would have used only under UTF-8.
static inline bool
narrow_names_are_wide_names(void) noexcept
{
    return api::fs_encoding_is_utf8();
}

// OSError (the interpreter picks the subclass) with errno and strerror and
// no file name.  The code goes through errno, which is where the
// interpreter reads it.
static inline PyObject *
raise_refusal(sysrename::error_code code) noexcept
{
    sysrename::store_errno(code);
    return PyErr_SetFromErrno(PyExc_OSError);
}

} // namespace platform

#endif
