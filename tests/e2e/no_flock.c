/* Test fixture, preloaded into the application: a file system that locks no file, as some FUSE
 * and cluster file systems are. Every flock fails with the error QUENBY_FLOCK_ERRNO names
 * ("ENOSYS", "ENOLCK" or "EOPNOTSUPP"; ENOSYS when unset). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    const char *name = getenv("QUENBY_FLOCK_ERRNO");
    if (name && strcmp(name, "ENOLCK") == 0) {
        errno = ENOLCK;
    } else if (name && strcmp(name, "EOPNOTSUPP") == 0) {
        errno = EOPNOTSUPP;
    } else {
        errno = ENOSYS;
    }
    return -1;
}
