// Error number and its table of texts.
#include "stand/stand.h"

namespace ldr {

// One global error number and the lookup that turns a code into text. The heap code sets err_no
// when it fails and does not clear it on success, so it means something only after a reported
// failure. strerror searches the table in order and builds a text only for codes it lacks.
int err_no;

namespace {

struct err_text {
    int code;
    const char *text;
};

constexpr err_text err_table[] = {
    {0, "no error"},
    {E_PERM, "operation not permitted"},
    {E_NOENT, "no such file or directory"},
    {E_IO, "input/output error"},
    {E_NXIO, "device not configured"},
    {E_NOEXEC, "exec format error"},
    {E_BADF, "bad file descriptor"},
    {E_NOMEM, "cannot allocate memory"},
    {E_NODEV, "operation not supported by device"},
    {E_NOTDIR, "not a directory"},
    {E_ISDIR, "is a directory"},
    {E_INVAL, "invalid argument"},
    {E_MFILE, "too many open files"},
    {E_FBIG, "file too large"},
    {E_ROFS, "read-only filesystem"},
    {E_OPNOTSUPP, "operation not supported"},
    {E_TIMEDOUT, "operation timed out"},
    {E_STALE, "stale NFS file handle"},
    {E_BADRPC, "RPC struct is bad"},
    {E_FTYPE, "inappropriate file type or format"},
    {E_BADADAPTOR, "bad adaptor number"},
    {E_BADCTRL, "bad controller number"},
    {E_BADUNIT, "bad unit number"},
    {E_BADSLICE, "bad slice number"},
    {E_BADPART, "bad partition"},
    {E_NOLABEL, "can't read disk label"},
    {E_UNLABELLED, "disk unlabelled"},
    {E_SPIPE, "illegal seek"},
};

// The longest text, for -2147483648, takes 28 bytes with its terminator. The buffer is shared, so
// the next unknown code overwrites a text returned earlier.
char unknown_buf[32];

}  // namespace

const char *strerror(int code)
{
    for (const auto &e : err_table)
        if (e.code == code)
            return e.text;
    snprintf(unknown_buf, sizeof unknown_buf, "unknown error (%d)", code);
    return unknown_buf;
}

}  // namespace ldr
