// POSIX form of the system layer.  rename(2) replaces an existing
// destination atomically and never copies, so both forms are the same call;
// the kernel takes names as bytes, so a "wide" name is the name encoded with
// the file-system encoding.
#ifndef FSCLOBBER_SYSRENAME_POSIX_H
#define FSCLOBBER_SYSRENAME_POSIX_H

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace sysrename {

using wide_char = char;
using error_code = unsigned long;

static inline error_code
replace_narrow(const char *from, const char *to) noexcept
{
    if (::rename(from, to) == 0) {
        return 0;
    }
    return static_cast<error_code>(errno);
}

static inline error_code
replace_wide(const wide_char *from, const wide_char *to) noexcept
{
    return replace_narrow(from, to);
}

static inline size_t
name_length(const wide_char *name) noexcept
{
    return strlen(name);
}

} // namespace sysrename

#endif
