// Preloaded into every test process by tests/user-folders.sh: notes each change a
// test process makes to this product's files in the HOME the suite started with, so
// that starting-home.sh blames the tests for what they wrote there and for nothing
// the person's own programs (a collector they started, an e-mail render) did there
// meanwhile. It only watches; every call goes on to the C library unchanged.
//
// KVEL_STARTING_HOME_WATCH lists the watched paths, one a line (a path and
// everything whose name begins with it); KVEL_STARTING_HOME_WRITES names the file
// each change is appended to, one line of program, process and path.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

// At most 16 prefixes; further lines of the list are ignored.
#define MAX_WATCHED 16

static char watched[MAX_WATCHED][PATH_MAX];
static int watchedCount;
// Stays empty when either variable is missing or too long, leaving watchedCount 0, so nothing is
// ever noted.
static char writesFile[PATH_MAX];

// Folds "//", "/./" and "/../" away, so a path reads as its prefix does.
static void normalise(char *path)
{
    // Works in place: the output is never longer than what has been read, so out can trail in
    // safely. Example: "/a//b/./c/../d/" becomes "/a/b/d".
    char *out = path;
    for (const char *in = path; *in;) {
        if (*in == '/') {
            while (in[1] == '/')
                ++in;
            if (in[1] == '.' && (in[2] == '/' || in[2] == '\0')) {
                in += 2;
                continue;
            }
            if (in[1] == '.' && in[2] == '.' && (in[3] == '/' || in[3] == '\0')) {
                in += 3;
                // Backs out to the slash before the last written component, which the rest of the
                // input then overwrites; at the root out stays at the start, so "/.." ends up as
                // "/".
                while (out > path && *--out != '/') {
                }
                continue;
            }
        }
        *out++ = *in++;
    }
    // A trailing slash is dropped unless the path is "/" itself.
    if (out > path + 1 && out[-1] == '/')
        --out;
    if (out == path)
        *out++ = '/';
    *out = '\0';
}

// Runs once as the library loads, before the program's main, so later changes to the environment
// are not seen.
__attribute__((constructor)) static void readWatchList(void)
{
    const char *list = getenv("KVEL_STARTING_HOME_WATCH");
    const char *writes = getenv("KVEL_STARTING_HOME_WRITES");
    if (!list || !writes || strlen(writes) >= sizeof writesFile)
        return;
    strcpy(writesFile, writes);
    // Lines are split on newlines; empty lines and lines of PATH_MAX or more are skipped, and the
    // last line needs no newline.
    while (*list && watchedCount < MAX_WATCHED) {
        const size_t length = strcspn(list, "\n");
        if (length > 0 && length < PATH_MAX) {
            memcpy(watched[watchedCount], list, length);
            watched[watchedCount][length] = '\0';
            normalise(watched[watchedCount]);
            ++watchedCount;
        }
        // Steps past the newline only when there is one, so the loop stops at the final NUL.
        list += length + (list[length] == '\n');
    }
}

// RTLD_NEXT finds the next definition after this library, normally the C library's, so a wrapper
// never calls itself.
static void *next(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

// The absolute path a call with dirFd and path acts on; false when it has none.
static int absolutePath(int dirFd, const char *path, char *out)
{
    // A null path has no file to name, so no note is made.
    if (!path)
        return 0;
    size_t length = 0;
    if (path[0] != '/') {
        // A relative path is joined to the current folder, or to dirFd's folder as read from its
        // /proc/self/fd link; readlink writes no NUL, so its returned length is used.
        if (dirFd == AT_FDCWD) {
            if (!getcwd(out, PATH_MAX))
                return 0;
            length = strlen(out);
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
            const ssize_t n = readlink(link, out, PATH_MAX - 1);
            if (n <= 0)
                return 0;
            length = (size_t)n;
        }
        out[length++] = '/';
    }
    // A joined path of PATH_MAX or more gets no note.
    if (length + strlen(path) >= PATH_MAX)
        return 0;
    strcpy(out + length, path);
    normalise(out);
    return 1;
}

// Appends one line for a path under a watched prefix. Every wrapper calls this before the real
// call, so a change is noted even when the call then fails.
static void noteChange(int dirFd, const char *path)
{
    if (watchedCount == 0)
        return;
    // errno is restored so that getcwd, readlink or open failing here leave no trace for the
    // caller.
    const int savedErrno = errno;
    char absolute[PATH_MAX];
    if (absolutePath(dirFd, path, absolute)) {
        for (int i = 0; i < watchedCount; ++i) {
            // A plain prefix match on the normalised path, so every name that begins with the
            // watched text counts.
            if (strncmp(absolute, watched[i], strlen(watched[i])) != 0)
                continue;
            // The real open is used directly, because calling open would run this library's
            // wrapper again.
            static int (*realOpen)(const char *, int, ...);
            if (!realOpen)
                realOpen = (int (*)(const char *, int, ...))next("open");
            // O_APPEND keeps each single write at the file's end across processes, and O_CLOEXEC
            // keeps the descriptor out of programs this process execs; the file is opened and
            // closed for each note.
            const int fd = realOpen ? realOpen(writesFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
            if (fd >= 0) {
                char line[PATH_MAX + 512];
                const int n = snprintf(line, sizeof line, "%s (process %d): %s\n", program_invocation_name,
                                       (int)getpid(), absolute);
                if (n > 0) {
                    // When snprintf reports a longer line than the buffer, only what fits is
                    // written.
                    const ssize_t written = write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
                    (void)written; // a note that cannot be written changes nothing for the call
                }
                close(fd);
            }
            // One line per change, even when several prefixes match.
            break;
        }
    }
    errno = savedErrno;
}

// O_RDONLY is 0, so only opens with one of these flags are noted.
static int writes(int flags)
{
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

// A mode with w, a or + counts as a change; "r" and "rb" do not.
static int fopenWrites(const char *mode)
{
    return mode && strpbrk(mode, "wa+") != NULL;
}

// Each wrapper notes the change, then calls what the C library would have called.
#define FORWARD(name, type, ...)                                              \
    static type (*real)(__VA_ARGS__);                                         \
    if (!real)                                                                \
        real = (type (*)(__VA_ARGS__))next(name)

// The mode that open and openat take after flags, when flags create a file.
#define CREATION_MODE(mode, flags)                                            \
    mode_t mode = 0;                                                          \
    if (__OPEN_NEEDS_MODE(flags)) {                                           \
        va_list arguments;                                                    \
        va_start(arguments, flags);                                           \
        mode = va_arg(arguments, mode_t);                                     \
        va_end(arguments);                                                    \
    }

// mode is forwarded even when it was not read, and stays 0 then; the C library's open uses it only
// when flags create a file.
#define OPEN_WRAPPER(name)                                                    \
    int name(const char *path, int flags, ...)                                \
    {                                                                         \
        CREATION_MODE(mode, flags);                                           \
        if (writes(flags))                                                    \
            noteChange(AT_FDCWD, path);                                       \
        FORWARD(#name, int, const char *, int, ...);                          \
        return real(path, flags, mode);                                       \
    }
// Both the plain and the 64-bit offset names are wrapped, since a program may be linked against
// either one.
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                                  \
    int name(int dirFd, const char *path, int flags, ...)                     \
    {                                                                         \
        CREATION_MODE(mode, flags);                                           \
        if (writes(flags))                                                    \
            noteChange(dirFd, path);                                          \
        FORWARD(#name, int, int, const char *, int, ...);                     \
        return real(dirFd, path, flags, mode);                                \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

// The checked forms that code built with _FORTIFY_SOURCE calls.
#define FORTIFIED_OPEN_WRAPPER(name)                                          \
    int name(const char *path, int flags)                                     \
    {                                                                         \
        if (writes(flags))                                                    \
            noteChange(AT_FDCWD, path);                                       \
        FORWARD(#name, int, const char *, int);                               \
        return real(path, flags);                                             \
    }
FORTIFIED_OPEN_WRAPPER(__open_2)
FORTIFIED_OPEN_WRAPPER(__open64_2)

#define FORTIFIED_OPENAT_WRAPPER(name)                                        \
    int name(int dirFd, const char *path, int flags)                          \
    {                                                                         \
        if (writes(flags))                                                    \
            noteChange(dirFd, path);                                          \
        FORWARD(#name, int, int, const char *, int);                          \
        return real(dirFd, path, flags);                                      \
    }
FORTIFIED_OPENAT_WRAPPER(__openat_2)
FORTIFIED_OPENAT_WRAPPER(__openat64_2)

#define PATH_MODE_WRAPPER(name)                                               \
    int name(const char *path, mode_t mode)                                   \
    {                                                                         \
        noteChange(AT_FDCWD, path);                                           \
        FORWARD(#name, int, const char *, mode_t);                            \
        return real(path, mode);                                              \
    }
PATH_MODE_WRAPPER(creat)
PATH_MODE_WRAPPER(creat64)
PATH_MODE_WRAPPER(mkdir)
PATH_MODE_WRAPPER(chmod)

#define FOPEN_WRAPPER(name)                                                   \
    FILE *name(const char *path, const char *mode)                            \
    {                                                                         \
        if (fopenWrites(mode))                                                \
            noteChange(AT_FDCWD, path);                                       \
        FORWARD(#name, FILE *, const char *, const char *);                   \
        return real(path, mode);                                              \
    }
FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

#define FREOPEN_WRAPPER(name)                                                 \
    FILE *name(const char *path, const char *mode, FILE *stream)              \
    {                                                                         \
        if (fopenWrites(mode))                                                \
            noteChange(AT_FDCWD, path);                                       \
        FORWARD(#name, FILE *, const char *, const char *, FILE *);           \
        return real(path, mode, stream);                                      \
    }
FREOPEN_WRAPPER(freopen)
FREOPEN_WRAPPER(freopen64)

#define PATH_WRAPPER(name)                                                    \
    int name(const char *path)                                                \
    {                                                                         \
        noteChange(AT_FDCWD, path);                                           \
        FORWARD(#name, int, const char *);                                    \
        return real(path);                                                    \
    }
PATH_WRAPPER(unlink)
PATH_WRAPPER(rmdir)
PATH_WRAPPER(remove)

#define TWO_PATH_WRAPPER(name)                                                \
    int name(const char *from, const char *to)                                \
    {                                                                         \
        noteChange(AT_FDCWD, from);                                           \
        noteChange(AT_FDCWD, to);                                             \
        FORWARD(#name, int, const char *, const char *);                      \
        return real(from, to);                                                \
    }
TWO_PATH_WRAPPER(rename)
TWO_PATH_WRAPPER(link)
TWO_PATH_WRAPPER(symlink)

int mkdirat(int dirFd, const char *path, mode_t mode)
{
    // The new folder is noted.
    noteChange(dirFd, path);
    FORWARD("mkdirat", int, int, const char *, mode_t);
    return real(dirFd, path, mode);
}

int unlinkat(int dirFd, const char *path, int flags)
{
    // Whatever the flags (a file or a folder), the removed name is noted.
    noteChange(dirFd, path);
    FORWARD("unlinkat", int, int, const char *, int);
    return real(dirFd, path, flags);
}

int renameat(int fromFd, const char *from, int toFd, const char *to)
{
    noteChange(fromFd, from);
    // Both names are noted, since the old entry goes and the new one is replaced or created.
    noteChange(toFd, to);
    FORWARD("renameat", int, int, const char *, int, const char *);
    return real(fromFd, from, toFd, to);
}

int renameat2(int fromFd, const char *from, int toFd, const char *to, unsigned int flags)
{
    noteChange(fromFd, from);
    noteChange(toFd, to);
    FORWARD("renameat2", int, int, const char *, int, const char *, unsigned int);
    return real(fromFd, from, toFd, to, flags);
}

int linkat(int fromFd, const char *from, int toFd, const char *to, int flags)
{
    // Only the new name is noted; the source file keeps its contents.
    noteChange(toFd, to);
    FORWARD("linkat", int, int, const char *, int, const char *, int);
    return real(fromFd, from, toFd, to, flags);
}

int symlinkat(const char *target, int dirFd, const char *path)
{
    // Only the link that is created is noted, not its target.
    noteChange(dirFd, path);
    FORWARD("symlinkat", int, const char *, int, const char *);
    return real(target, dirFd, path);
}

// The offset type is a parameter so one macro covers both sizes of length.
#define TRUNCATE_WRAPPER(name, offset)                                        \
    int name(const char *path, offset length)                                 \
    {                                                                         \
        noteChange(AT_FDCWD, path);                                           \
        FORWARD(#name, int, const char *, offset);                            \
        return real(path, length);                                            \
    }
TRUNCATE_WRAPPER(truncate, off_t)
TRUNCATE_WRAPPER(truncate64, off64_t)

int fchmodat(int dirFd, const char *path, mode_t mode, int flags)
{
    // Notes the path whether or not flags ask to act on a link itself.
    noteChange(dirFd, path);
    FORWARD("fchmodat", int, int, const char *, mode_t, int);
    return real(dirFd, path, mode, flags);
}

// With a null path absolutePath finds nothing, so that form is not noted.
int utimensat(int dirFd, const char *path, const struct timespec times[2], int flags)
{
    noteChange(dirFd, path); // no path: the times of dirFd's own file
    FORWARD("utimensat", int, int, const char *, const struct timespec *, int);
    return real(dirFd, path, times, flags);
}

int utimes(const char *path, const struct timeval times[2])
{
    // Setting times counts as a change of the file.
    noteChange(AT_FDCWD, path);
    FORWARD("utimes", int, const char *, const struct timeval *);
    return real(path, times);
}

int utime(const char *path, const struct utimbuf *times)
{
    // Same as utimes, for the older call with a utimbuf.
    noteChange(AT_FDCWD, path);
    FORWARD("utime", int, const char *, const struct utimbuf *);
    return real(path, times);
}
