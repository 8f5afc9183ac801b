// Tests of the system layer alone, without the interpreter: the same source
// is built natively and for Windows (run there under Wine).  Run it in an
// empty scratch directory; it prints "N passed, N failed" and exits non-zero
// on any failure.
#include "../../module/sysrename.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <direct.h>
// Pastes an L prefix onto the literal, so W("r-old") becomes L"r-old" here and stays "r-old" in
// the POSIX branch. The argument must be a string literal, not a variable.
#define W(text) L##text
static const sysrename::error_code missing_code = ERROR_FILE_NOT_FOUND;
// A file onto an existing directory.
static const sysrename::error_code onto_dir_code = ERROR_ACCESS_DENIED;
static const char *platform = "windows";
#else
#include <sys/stat.h>
#define W(text) text
// The layer's codes are compared directly with errno values here, and with Win32 error codes in
// the branch above.
static const sysrename::error_code missing_code = ENOENT;
static const sysrename::error_code onto_dir_code = EISDIR;
static const char *platform = "posix";
#endif

using wname = const sysrename::wide_char *;

// Both counters are changed only in check() and read at the end of main().
static int passed;
static int failed;

// A failed check is counted and printed but does not stop its test, so the later checks still run
// and one cause can give several FAILED lines.
static void
check(bool ok, const char *test, const char *what)
{
    if (ok) {
        ++passed;
    }
    else {
        ++failed;
        printf("FAILED %s: %s\n", test, what);
    }
}

// --- helpers that reach the file system by other means than the layer -----

static FILE *
open_file(wname name, bool write)
{
#ifdef _WIN32
    // Binary mode keeps the Windows runtime from translating line ends, so the bytes read back are
    // the bytes written.
    return _wfopen(name, write ? L"wb" : L"rb");
#else
    return fopen(name, write ? "wb" : "rb");
#endif
}

// Creates the file or truncates an existing one. A failed open is not reported here; it shows up
// later, when read_file() gives "<missing>" or the old content.
static void
write_file(wname name, const char *content)
{
    FILE *f = open_file(name, true);
    if (f != nullptr) {
        fputs(content, f);
        fclose(f);
    }
}

// The file's content, or "<missing>".
static const char *
read_file(wname name)
{
    // Shared by all calls: the next read_file() overwrites the result of the last, so compare each
    // result before reading another file.
    static char buffer[256];
    FILE *f = open_file(name, false);
    if (f == nullptr) {
        return "<missing>";
    }
    // Reads at most 255 bytes, which leaves room for the terminating NUL; longer content is cut.
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    return buffer;
}

// The result is ignored, so a directory left by an earlier run goes unnoticed here. That is one
// reason for starting in an empty directory: a leftover non-empty d-new would make the directory
// rename fail.
static void
make_dir(wname name)
{
#ifdef _WIN32
    _wmkdir(name);
#else
    mkdir(name, 0755);
#endif
}

// False both for a missing name and for one that is not a directory.
static bool
is_dir(wname name)
{
#ifdef _WIN32
    DWORD attributes = GetFileAttributesW(name);
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled
    // out before the bit is tested.
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat st;
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

static bool
same(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

// --- the cases --------------------------------------------------------------

static void
test_replaces_existing_file()
{
    const char *t = "replaces existing file";
    write_file(W("r-old"), "new content");
    write_file(W("r-new"), "old content");
    check(sysrename::replace_wide(W("r-old"), W("r-new")) == 0, t, "result");
    check(same(read_file(W("r-new")), "new content"), t, "new content");
    check(same(read_file(W("r-old")), "<missing>"), t, "old gone");
}

static void
test_plain_rename()
{
    const char *t = "plain rename";
    write_file(W("p-old"), "payload");
    check(sysrename::replace_wide(W("p-old"), W("p-new")) == 0, t, "result");
    check(same(read_file(W("p-new")), "payload"), t, "moved");
    check(same(read_file(W("p-old")), "<missing>"), t, "old gone");
}

static void
test_directory_rename()
{
    const char *t = "directory rename";
    make_dir(W("d-old"));
    // The file inside makes the directory non-empty, and finding it under d-new shows that the
    // content moved along with the name.
    write_file(W("d-old/inside"), "payload");
    check(sysrename::replace_wide(W("d-old"), W("d-new")) == 0, t, "result");
    check(is_dir(W("d-new")), t, "new is a directory");
    check(same(read_file(W("d-new/inside")), "payload"), t, "content");
    check(!is_dir(W("d-old")), t, "old gone");
}

static void
test_missing_source()
{
    const char *t = "missing source";
    // The destination exists beforehand, so the last check can tell whether a failed call touched
    // it.
    write_file(W("m-new"), "keep");
    sysrename::error_code code =
        sysrename::replace_wide(W("m-missing"), W("m-new"));
    check(code == missing_code, t, "the code for a missing file");
    check(same(read_file(W("m-new")), "keep"), t, "destination intact");
}

static void
test_directory_at_destination()
{
    const char *t = "directory at destination";
    write_file(W("x-old"), "payload");
    make_dir(W("x-dir"));
    write_file(W("x-dir/keep"), "keep");
    sysrename::error_code code =
        sysrename::replace_wide(W("x-old"), W("x-dir"));
    check(code == onto_dir_code, t, "refused with the expected code");
    check(same(read_file(W("x-old")), "payload"), t, "source intact");
    check(is_dir(W("x-dir")), t, "directory intact");
    check(same(read_file(W("x-dir/keep")), "keep"), t, "its content intact");
}

static void
test_non_ascii_wide_names()
{
    const char *t = "non-ASCII wide names";
#ifdef _WIN32
    wname old_name = L"\u017elu\u0165ou\u010dk\u00fd-\u65e5\u672c";
    // U+1F600 lies outside the 16-bit range, so this name holds a surrogate pair; the POSIX name
    // spells the same character as four UTF-8 bytes.
    wname new_name = L"k\u016f\u0148-\U0001F600";
#else
    // A hex escape takes in every hex digit that follows it. These literals work because the next
    // character is never one, as with the l after \xbe; a letter from a to f there would need the
    // literal split.
    wname old_name = "\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd-\xe6\x97\xa5";
    wname new_name = "k\xc5\xaf\xc5\x88-\xf0\x9f\x98\x80";
#endif
    write_file(old_name, "payload");
    check(sysrename::replace_wide(old_name, new_name) == 0, t, "result");
    check(same(read_file(new_name), "payload"), t, "moved");
    check(same(read_file(old_name), "<missing>"), t, "old gone");
}

static void
test_narrow_form()
{
    const char *t = "narrow form";
    write_file(W("n-old"), "new content");
    write_file(W("n-new"), "old content");
    check(sysrename::replace_narrow("n-old", "n-new") == 0, t, "replace");
    check(same(read_file(W("n-new")), "new content"), t, "new content");
    check(sysrename::replace_narrow("n-missing", "n-new") == missing_code, t,
          "missing source");
    check(same(read_file(W("n-new")), "new content"), t, "intact");
}

#ifdef _WIN32
// The narrow form reads names in the ANSI code page: the UTF-8 bytes of a
// non-ASCII name reach the disk as that name only when narrow_is_utf8().
static void
test_narrow_is_utf8_tells_how_names_are_read()
{
    const char *t = "narrow_is_utf8";
    write_file(W("u-old"), "payload");
    // C3 A9 is the UTF-8 form of U+00E9. If the code page is UTF-8, the file is found under that
    // wide name; under code page 1252 the two bytes become two characters and the lookup gives
    // "<missing>".
    check(sysrename::replace_narrow("u-old", "u-\xc3\xa9") == 0, t, "rename");
    bool as_utf8 = same(read_file(L"u-\u00e9"), "payload");
    // Either answer passes, as long as the function and the disk agree.
    check(as_utf8 == sysrename::narrow_is_utf8(), t, "agrees with the disk");
}
#endif

static void
test_errno_holds_the_code()
{
    const char *t = "errno holds the code";
    errno = 0;
    sysrename::error_code code =
        sysrename::replace_wide(W("e-missing"), W("e-new"));
    // Cleared again because the failed rename may itself have set errno; what is checked below can
    // then come only from store_errno().
    errno = 0;
    sysrename::store_errno(code);
    // Without code != 0, a rename that wrongly succeeded would pass, since errno would be 0 as
    // well.
    check(code != 0 && errno == static_cast<int>(code), t, "errno == code");
}

static void
test_name_length_stops_at_nul()
{
    const char *t = "name length";
    check(sysrename::name_length(W("abc")) == 3, t, "plain");
    // The literal holds four characters before its own terminator, so 2 shows that counting ends
    // at the first NUL and not at the end of the array.
    check(sysrename::name_length(W("ab\0c")) == 2, t, "stops at NUL");
}

int
main()
{
    // Each test that touches files uses names of its own, such as r- or p-, so none depends on
    // what another leaves behind.
    test_replaces_existing_file();
    test_plain_rename();
    test_directory_rename();
    test_missing_source();
    test_directory_at_destination();
    test_non_ascii_wide_names();
    test_narrow_form();
#ifdef _WIN32
    test_narrow_is_utf8_tells_how_names_are_read();
#endif
    test_errno_holds_the_code();
    test_name_length_stops_at_nul();
    printf("%s: %d passed, %d failed\n", platform, passed, failed);
    // Returns 1 rather than the count, because POSIX keeps only the low 8 bits of an exit status
    // and 256 failures would read as success.
    return failed == 0 ? 0 : 1;
}
