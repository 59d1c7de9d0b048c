// `ls`: a directory listing with type letters, and sizes with -l.
#include "common/devopen.h"
#include "common/interp.h"
#include "fs/file.h"

namespace ldr {

namespace {

// Resolves the argument to a device and path, opens it, checks that it is a directory and sends
// one line per entry to the pager. Failures set the command error text and leave through one exit
// that closes and frees what was acquired; quitting the pager still counts as success.
constexpr char type_letters[] = "?fc?d?b? ?l?s?w";

// The - 1 leaves out the terminating NUL: type 4 gives 'd', 10 gives 'l', and 15 or more gives
// '?'.
char type_letter(u8 type) { return type < sizeof type_letters - 1 ? type_letters[type] : '?'; }

}  // namespace

int command_ls(int argc, char *argv[])
{
    int verbose = 0;
    opt_start();
    for (int ch; (ch = opt_scan(argc, argv, "l")) != -1;) {
        if (ch != 'l')
            return 0;
        verbose = 1;
    }
    const char *arg = opt.index < argc ? argv[opt.index] : "";
    usize plen = strlen(arg);
    // Two spare bytes: one for a '/' that may be appended below, one for the NUL.
    char *path = static_cast<char *>(mem_alloc(plen + 2));
    if (!path) {
        cmd_error_set("out of memory");
        return 1;
    }
    strcpy(path, arg);
    int result = 1;
    int fd = -1;
    dev_desc *dev;
    const char *rest;
    file_stat sb;
    if (get_dev(&dev, path, &rest)) {
        cmd_error_format("bad path '%s'", path);
        goto out;
    }
    // The descriptor served just to validate the path and find its rest; open() takes the full
    // path again.
    mem_free(dev);
    // A bare device name has no path left, so its root is listed. An empty argument with an empty
    // rest becomes "/".
    if (!*rest)
        strcat(path, "/");
    fd = open(path, 0);
    if (fd < 0) {
        cmd_error_format("open '%s' failed: %s", path, strerror(err_no));
        goto out;
    }
    if (fstat(fd, &sb) < 0) {
        cmd_error_format("stat failed: %s", strerror(err_no));
        goto out;
    }
    if ((sb.mode & FS_IFMT) != FS_IFDIR) {
        cmd_error_format("%s: %s", path, strerror(E_NOTDIR));
        goto out;
    }
    more_begin();
    if (!more_text(path) && !more_text("\n")) {
        bool slash = path[0] && path[strlen(path) - 1] == '/';
        while (dir_entry *d = readdir(fd)) {
            if (strcmp(d->name, ".") == 0 || strcmp(d->name, "..") == 0)
                continue;
            char line[300];
            if (verbose) {
                // A root already ends in '/': "//name" would not be found.
                char full[600];
                snprintf(full, sizeof full, slash ? "%s%s" : "%s/%s", path, d->name);
                file_stat es;
                // An entry that cannot be examined is listed with size 0 instead of ending the
                // listing.
                long size = stat(full, &es) == 0 ? static_cast<long>(es.size) : 0;
                snprintf(line, sizeof line, " %c %8ld %s\n", type_letter(d->type), size, d->name);
            } else {
                snprintf(line, sizeof line, " %c  %s\n", type_letter(d->type), d->name);
            }
            if (more_text(line))
                break;
        }
    }
    more_end();
    result = 0;
out:
    if (fd >= 0)
        close(fd);
    mem_free(path);
    return result;
}

}  // namespace ldr
