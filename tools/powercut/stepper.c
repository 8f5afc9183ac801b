// Stops a save at one of its steps while the file system commits.
//
// Preloaded (LD_PRELOAD) into the interpreter that runs a power-cut
// workload.  Between the marks "saving" and "saved" that the workload writes
// to the recorder's marks file ($FSCLOBBER_MARKS), every call that changes
// the file system or a file's data, and succeeds, is a step of the save: an
// open that creates or truncates, a write, a truncate, an allocation, a
// rename, a sync, the close of a file open for writing, a change of mode,
// owner or extended attribute, a name made or removed.  Each step is said in
// a line of $FSCLOBBER_STEPS ("3<TAB>the rename of .tmp-1 to target"), its
// names relative to the directory saved in ($FSCLOBBER_SAVE_DIR).
//
// Right after step number $FSCLOBBER_COMMIT_AT (none if 0), the save waits
// while the file system commits what is pending, as another program (or the
// file system's own periodic commit) may at any moment: an unrelated file
// ($FSCLOBBER_COMMIT_FILE) is written and synced, which commits the journal
// or the log with whatever metadata is pending, then the whole file system is
// synced, data included.  Each is marked in the marks file, so that the
// trace shows where the commit fell.
//
// It works on whatever the interpreter calls through the C library, so it
// needs to know nothing of the save: a caller's save in Python, written with
// os and open(), is stopped the same way.  The calls the shim makes itself go
// to the C library directly.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

// The C library's own function `name`, found once.
#define REAL(name)                                                            \
    static __typeof__(name) *real_##name;                                     \
    if (!real_##name)                                                         \
    real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

static int armed;  // between "saving" and "saved"
static long steps; // steps counted since then
static int marks_fd = -1;

static const char *
setting(const char *name)
{
    const char *value = getenv(name);
    return value ? value : "";
}

// Append text to the file path, through the C library's own calls.
static void
append(const char *path, const char *text)
{
    REAL(open);
    REAL(write);
    REAL(close);
    if (!*path)
        return;
    int fd = real_open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t ignored = real_write(fd, text, strlen(text));
    (void)ignored;
    real_close(fd);
}

// The path of what fd names, or "" where it cannot be read.
static void
fd_path(int fd, char *out, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

// path (relative to dirfd) as a name relative to the directory saved in.
static void
name_of(int dirfd, const char *path, char *out, size_t size)
{
    char full[PATH_MAX * 2];
    char base[PATH_MAX];
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        char *rest;
        long fd = strtol(path + 14, &rest, 10);
        fd_path((int)fd, base, sizeof base);
        snprintf(full, sizeof full, "%s%s", base, rest);
    }
    else if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    }
    else {
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base))
                base[0] = '\0';
        }
        else {
            fd_path(dirfd, base, sizeof base);
        }
        snprintf(full, sizeof full, "%s/%s", base, path);
    }
    const char *top = setting("FSCLOBBER_SAVE_DIR");
    size_t n = strlen(top);
    if (n && strncmp(full, top, n) == 0 && full[n] == '/')
        snprintf(out, size, "%s", full + n + 1);
    else if (n && strcmp(full, top) == 0)
        snprintf(out, size, "the directory");
    else
        snprintf(out, size, "%s", full);
}

static void
fd_name(int fd, char *out, size_t size)
{
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    name_of(AT_FDCWD, path, out, size);
}

// A mark in the recorder's marks file, which takes each write as one mark.
static void
mark(const char *text)
{
    char line[128];
    snprintf(line, sizeof line, "%s\n", text);
    append(setting("FSCLOBBER_MARKS"), line);
}

// What another program does at any moment: sync an unrelated file of the
// directory, which commits the journal or log, then the whole file system.
static void
commit(void)
{
    REAL(open);
    REAL(pwrite);
    REAL(fsync);
    REAL(syncfs);
    REAL(close);
    int fd = real_open(setting("FSCLOBBER_COMMIT_FILE"), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    mark("commit: an unrelated file synced");
    ssize_t ignored = real_pwrite(fd, "u", 1, 0);
    (void)ignored;
    real_fsync(fd);
    mark("commit: the file system synced");
    real_syncfs(fd);
    real_close(fd);
    mark("committed");
}

// One step of the save done: say it, and commit after the chosen one.
static void
step(const char *format, ...)
{
    if (!armed)
        return;
    int saved = errno;
    long n = __atomic_add_fetch(&steps, 1, __ATOMIC_SEQ_CST);
    char what[PATH_MAX * 3];
    va_list ap;
    va_start(ap, format);
    vsnprintf(what, sizeof what, format, ap);
    va_end(ap);
    char line[sizeof what + 32];
    snprintf(line, sizeof line, "%ld\t%s\n", n, what);
    append(setting("FSCLOBBER_STEPS"), line);
    if (n == atol(setting("FSCLOBBER_COMMIT_AT")))
        commit();
    errno = saved;
}

// --- opening ---------------------------------------------------------------

static void
opened(int dirfd, const char *path, int flags, int fd)
{
    if (fd < 0)
        return;
    if (strcmp(path, setting("FSCLOBBER_MARKS")) == 0) {
        marks_fd = fd;
        return;
    }
    if (flags & (O_CREAT | O_TRUNC)) {
        char name[PATH_MAX * 2];
        name_of(dirfd, path, name, sizeof name);
        step("the open of %s%s%s", name, flags & O_CREAT ? ", creating" : "",
             flags & O_TRUNC ? ", truncating" : "");
    }
}

static mode_t
mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
               ? (mode_t)va_arg(ap, int)
               : 0;
}

#define OPEN(name)                                                            \
    int name(const char *path, int flags, ...)                                \
    {                                                                         \
        va_list ap;                                                           \
        va_start(ap, flags);                                                  \
        mode_t mode = mode_arg(flags, ap);                                    \
        va_end(ap);                                                           \
        REAL(name);                                                           \
        int fd = real_##name(path, flags, mode);                              \
        opened(AT_FDCWD, path, flags, fd);                                    \
        return fd;                                                            \
    }
#define OPENAT(name)                                                          \
    int name(int dirfd, const char *path, int flags, ...)                     \
    {                                                                         \
        va_list ap;                                                           \
        va_start(ap, flags);                                                  \
        mode_t mode = mode_arg(flags, ap);                                    \
        va_end(ap);                                                           \
        REAL(name);                                                           \
        int fd = real_##name(dirfd, path, flags, mode);                       \
        opened(dirfd, path, flags, fd);                                       \
        return fd;                                                            \
    }
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)

int
creat(const char *path, mode_t mode)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int
creat64(const char *path, mode_t mode)
{
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// --- data ------------------------------------------------------------------

ssize_t
write(int fd, const void *buf, size_t count)
{
    REAL(write);
    if (fd >= 0 && fd == marks_fd) {
        // The workload's marks arm and disarm the shim.
        int saving = count >= 7 && memcmp(buf, "saving\n", 7) == 0;
        if (count >= 6 && memcmp(buf, "saved\n", 6) == 0)
            armed = 0;
        ssize_t n = real_write(fd, buf, count);
        if (saving && n >= 0)
            armed = 1;
        return n;
    }
    ssize_t n = real_write(fd, buf, count);
    if (n >= 0 && armed) {
        char name[PATH_MAX * 2];
        fd_name(fd, name, sizeof name);
        step("a write of %zd bytes to %s", n, name);
    }
    return n;
}

#define WRITE_AT(name, off_type)                                              \
    ssize_t name(int fd, const void *buf, size_t count, off_type offset)      \
    {                                                                         \
        REAL(name);                                                           \
        ssize_t n = real_##name(fd, buf, count, offset);                      \
        if (n >= 0 && armed) {                                                \
            char file[PATH_MAX * 2];                                          \
            fd_name(fd, file, sizeof file);                                   \
            step("a write of %zd bytes to %s at %lld", n, file,               \
                 (long long)offset);                                          \
        }                                                                     \
        return n;                                                             \
    }
WRITE_AT(pwrite, off_t)
WRITE_AT(pwrite64, off64_t)

ssize_t
writev(int fd, const struct iovec *iov, int iovcnt)
{
    REAL(writev);
    ssize_t n = real_writev(fd, iov, iovcnt);
    if (n >= 0 && armed) {
        char name[PATH_MAX * 2];
        fd_name(fd, name, sizeof name);
        step("a write of %zd bytes to %s", n, name);
    }
    return n;
}

// A call that returns 0 on success, and the step it makes then; `named`
// puts the name of what it changed in `file`.
#define STEP_CALL(name, args, call, named, ...)                               \
    int name args                                                             \
    {                                                                         \
        REAL(name);                                                           \
        int r = real_##name call;                                             \
        if (r == 0 && armed) {                                                \
            char file[PATH_MAX * 2];                                          \
            named;                                                            \
            step(__VA_ARGS__);                                                \
        }                                                                     \
        return r;                                                             \
    }
// ... on the file open as fd, on the file path, or on path in dirfd.
#define FD_STEP(name, args, call, ...)                                        \
    STEP_CALL(name, args, call, (fd_name(fd, file, sizeof file)), __VA_ARGS__)
#define PATH_STEP(name, args, call, ...)                                      \
    STEP_CALL(name, args, call, (name_of(AT_FDCWD, path, file, sizeof file)), \
              __VA_ARGS__)
#define AT_STEP(name, args, call, ...)                                        \
    STEP_CALL(name, args, call, (name_of(dirfd, path, file, sizeof file)),    \
              __VA_ARGS__)

FD_STEP(ftruncate, (int fd, off_t length), (fd, length),
        "the truncate of %s to %lld bytes", file, (long long)length)
FD_STEP(ftruncate64, (int fd, off64_t length), (fd, length),
        "the truncate of %s to %lld bytes", file, (long long)length)
PATH_STEP(truncate, (const char *path, off_t length), (path, length),
          "the truncate of %s to %lld bytes", file, (long long)length)
PATH_STEP(truncate64, (const char *path, off64_t length), (path, length),
          "the truncate of %s to %lld bytes", file, (long long)length)
FD_STEP(fallocate, (int fd, int mode, off_t offset, off_t length),
        (fd, mode, offset, length), "an allocation in %s", file)
FD_STEP(fallocate64, (int fd, int mode, off64_t offset, off64_t length),
        (fd, mode, offset, length), "an allocation in %s", file)

ssize_t
copy_file_range(int fd_in, off64_t *off_in, int fd, off64_t *off_out,
                size_t len, unsigned int flags)
{
    REAL(copy_file_range);
    ssize_t n = real_copy_file_range(fd_in, off_in, fd, off_out, len, flags);
    if (n >= 0 && armed) {
        char file[PATH_MAX * 2];
        fd_name(fd, file, sizeof file);
        step("a copy of %zd bytes into %s", n, file);
    }
    return n;
}

#define SENDFILE(name, off_type)                                              \
    ssize_t name(int fd, int in, off_type *offset, size_t count)              \
    {                                                                         \
        REAL(name);                                                           \
        ssize_t n = real_##name(fd, in, offset, count);                       \
        if (n >= 0 && armed) {                                                \
            char file[PATH_MAX * 2];                                          \
            fd_name(fd, file, sizeof file);                                   \
            step("a copy of %zd bytes into %s", n, file);                     \
        }                                                                     \
        return n;                                                             \
    }
SENDFILE(sendfile, off_t)
SENDFILE(sendfile64, off64_t)

// --- syncs -----------------------------------------------------------------

FD_STEP(fsync, (int fd), (fd), "the fsync of %s", file)
FD_STEP(fdatasync, (int fd), (fd), "the fdatasync of %s", file)
FD_STEP(syncfs, (int fd), (fd), "the syncfs of %s", file)

void
sync(void)
{
    REAL(sync);
    real_sync();
    step("a sync");
}

int
close(int fd)
{
    REAL(close);
    REAL(fcntl);
    if (fd == marks_fd) {
        marks_fd = -1;
        return real_close(fd);
    }
    int flags = armed ? real_fcntl(fd, F_GETFL) : -1;
    char file[PATH_MAX * 2] = "";
    int writing =
        flags >= 0 && !(flags & O_PATH) && (flags & O_ACCMODE) != O_RDONLY;
    if (writing)
        fd_name(fd, file, sizeof file);
    int r = real_close(fd);
    if (r == 0 && writing)
        step("the close of %s", file);
    return r;
}

// --- names -----------------------------------------------------------------

static int
renamed(int r, int olddirfd, const char *old, int newdirfd, const char *new_)
{
    if (r == 0 && armed) {
        char from[PATH_MAX * 2];
        char to[PATH_MAX * 2];
        name_of(olddirfd, old, from, sizeof from);
        name_of(newdirfd, new_, to, sizeof to);
        step("the rename of %s to %s", from, to);
    }
    return r;
}

int
rename(const char *old, const char *new_)
{
    REAL(rename);
    return renamed(real_rename(old, new_), AT_FDCWD, old, AT_FDCWD, new_);
}

int
renameat(int olddirfd, const char *old, int newdirfd, const char *new_)
{
    REAL(renameat);
    int r = real_renameat(olddirfd, old, newdirfd, new_);
    return renamed(r, olddirfd, old, newdirfd, new_);
}

int
renameat2(int olddirfd, const char *old, int newdirfd, const char *new_,
          unsigned int flags)
{
    REAL(renameat2);
    int r = real_renameat2(olddirfd, old, newdirfd, new_, flags);
    return renamed(r, olddirfd, old, newdirfd, new_);
}

PATH_STEP(unlink, (const char *path), (path), "the unlink of %s", file)
AT_STEP(unlinkat, (int dirfd, const char *path, int flags),
        (dirfd, path, flags), "the unlink of %s", file)
PATH_STEP(rmdir, (const char *path), (path), "the removal of %s", file)
PATH_STEP(mkdir, (const char *path, mode_t mode), (path, mode),
          "the mkdir of %s", file)
AT_STEP(mkdirat, (int dirfd, const char *path, mode_t mode),
        (dirfd, path, mode), "the mkdir of %s", file)

PATH_STEP(link, (const char *old, const char *path), (old, path),
          "the link of %s", file)
AT_STEP(linkat,
        (int olddirfd, const char *old, int dirfd, const char *path,
         int flags),
        (olddirfd, old, dirfd, path, flags), "the link of %s", file)
PATH_STEP(symlink, (const char *target, const char *path), (target, path),
          "the symbolic link %s", file)
AT_STEP(symlinkat, (const char *target, int dirfd, const char *path),
        (target, dirfd, path), "the symbolic link %s", file)

// --- mode, owner, extended attributes
// ----------------------------------------

FD_STEP(fchmod, (int fd, mode_t mode), (fd, mode), "the chmod of %s to %o",
        file, (unsigned)mode)
PATH_STEP(chmod, (const char *path, mode_t mode), (path, mode),
          "the chmod of %s to %o", file, (unsigned)mode)
AT_STEP(fchmodat, (int dirfd, const char *path, mode_t mode, int flags),
        (dirfd, path, mode, flags), "the chmod of %s to %o", file,
        (unsigned)mode)
FD_STEP(fchown, (int fd, uid_t uid, gid_t gid), (fd, uid, gid),
        "the chown of %s to %d:%d", file, (int)uid, (int)gid)
PATH_STEP(chown, (const char *path, uid_t uid, gid_t gid), (path, uid, gid),
          "the chown of %s to %d:%d", file, (int)uid, (int)gid)
PATH_STEP(lchown, (const char *path, uid_t uid, gid_t gid), (path, uid, gid),
          "the chown of %s to %d:%d", file, (int)uid, (int)gid)
AT_STEP(fchownat,
        (int dirfd, const char *path, uid_t uid, gid_t gid, int flags),
        (dirfd, path, uid, gid, flags), "the chown of %s to %d:%d", file,
        (int)uid, (int)gid)
FD_STEP(fsetxattr,
        (int fd, const char *attr, const void *value, size_t size, int flags),
        (fd, attr, value, size, flags), "the setxattr %s of %s", attr, file)
PATH_STEP(setxattr,
          (const char *path, const char *attr, const void *value, size_t size,
           int flags),
          (path, attr, value, size, flags), "the setxattr %s of %s", attr,
          file)
PATH_STEP(lsetxattr,
          (const char *path, const char *attr, const void *value, size_t size,
           int flags),
          (path, attr, value, size, flags), "the setxattr %s of %s", attr,
          file)
FD_STEP(fremovexattr, (int fd, const char *attr), (fd, attr),
        "the removexattr %s of %s", attr, file)
PATH_STEP(removexattr, (const char *path, const char *attr), (path, attr),
          "the removexattr %s of %s", attr, file)
PATH_STEP(lremovexattr, (const char *path, const char *attr), (path, attr),
          "the removexattr %s of %s", attr, file)
