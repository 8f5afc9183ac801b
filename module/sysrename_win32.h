// Windows form of the system layer.  MoveFileExW and MoveFileExA with
// MOVEFILE_REPLACE_EXISTING and no other flag: an existing destination file
// is replaced, a move to another volume is refused rather than done by
// copying, and nothing is deferred to a reboot.  A wide name is UTF-16.
#ifndef FSCLOBBER_SYSRENAME_WIN32_H
#define FSCLOBBER_SYSRENAME_WIN32_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <wchar.h>

namespace sysrename {

using wide_char = wchar_t;
using error_code = unsigned long;
static_assert(sizeof(error_code) == sizeof(DWORD), "GetLastError's type");

static const DWORD replace_flags = MOVEFILE_REPLACE_EXISTING;

static inline error_code
replace_wide(const wide_char *from, const wide_char *to) noexcept
{
    if (MoveFileExW(from, to, replace_flags)) {
        return 0;
    }
    return GetLastError();
}

static inline error_code
replace_narrow(const char *from, const char *to) noexcept
{
    if (MoveFileExA(from, to, replace_flags)) {
        return 0;
    }
    return GetLastError();
}

static inline size_t
name_length(const wide_char *name) noexcept
{
    return wcslen(name);
}

// Whether the narrow form reads its names as UTF-8, which it does only when
// the process's ANSI code page is UTF-8.
static inline bool
narrow_is_utf8() noexcept
{
    return GetACP() == CP_UTF8;
}

} // namespace sysrename

#endif
