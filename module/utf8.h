// Checks of a name's bytes, done in place so that a bytes name that is
// valid UTF-8 need not be decoded to be known valid.  No interpreter
// headers: these read plain memory.  Everything here has internal linkage.
#ifndef FSCLOBBER_UTF8_H
#define FSCLOBBER_UTF8_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace utf8 {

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
// surrogate, nothing above U+10FFFF, no sequence cut short.  Out of line:
// it runs only for bytes that are not all ASCII.
static bool
is_valid(const unsigned char *p, size_t n) noexcept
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

} // namespace utf8

#endif
