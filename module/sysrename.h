// The system layer: the one operation the module needs from the operating
// system, a rename that replaces an existing destination, in two forms.
//
//   replace_wide(from, to)    names in the platform's native file-name form
//   replace_narrow(from, to)  NUL-terminated 8-bit names
//   store_errno(code)         leave `code` in the calling thread's errno
//   name_length(name)         characters before a wide name's first NUL
//   narrow_is_utf8()          (Windows) whether the narrow form reads UTF-8
//
// Both renames return no_error (0) on success and the system error code on
// failure, read straight after the call, before anything else can overwrite
// it.
//
// This header pulls in no interpreter headers, so each platform's form can be
// built and tested on its own.  Everything here has internal linkage.
#ifndef FSCLOBBER_SYSRENAME_H
#define FSCLOBBER_SYSRENAME_H

#ifdef _WIN32
#include "sysrename_win32.h"
#else
#include "sysrename_posix.h"
#endif

#include <errno.h>

namespace sysrename {

static const error_code no_error = 0;

// The same on every platform: errno is the C runtime's per-thread value
// (on Windows, *_errno()).
static inline void
store_errno(error_code code) noexcept
{
    errno = static_cast<int>(code);
}

} // namespace sysrename

#endif
