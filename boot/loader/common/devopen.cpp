// Device names, the device switch table, device open and the load-memory copies.
#include "common/devopen.h"

#include "bios/biosmem.h"
#include "bios/platform.h"
#include "fs/file.h"

namespace ldr {

// Turns device names into descriptors, opens devices through this table and copies data into and
// out of load memory within the limits in bios_mem. dev_open goes through get_dev, which falls
// back on the currdev variable, to dev_parse, which picks the first table entry whose name starts
// the text. Whatever the device leaves in the slot's devdata is freed by dev_close. The copy
// functions stand apart and share the below check.
dev_switch *const dev_switch_table[] = {&cd_dev, &bios_disk, &pxe_dev, nullptr};

namespace {

// Decimal digits at *p; false when there are none.
bool take_decimal(const char *&p, int *out)
{
    if (!isdigit(*p))
        return false;
    long v = 0;
    while (isdigit(*p)) {
        // Once v reaches 0x7FFFFFF, further digits are consumed but ignored. The largest result is
        // 1342177269, so an int holds it.
        if (v < 0x7FFFFFF)
            v = v * 10 + (*p - '0');
        ++p;
    }
    *out = static_cast<int>(v);
    return true;
}

bool at_end(const char *p) { return *p == '\0' || *p == ':'; }

// Takes forms such as "0", "0s1", "0s1a" and "0p2", up to a colon or the end of the text. "0s1a"
// gives unit 0, slice 1, partition 0; "0p2" gives slice 2 and partition 255. Parts left out stay
// -1, even the unit.
int parse_disk(dev_desc *d, const char *p, const char **end)
{
    d->unit = d->slice = d->partition = -1;
    if (at_end(p)) {
        *end = p;
        return 0;
    }
    if (!take_decimal(p, &d->unit))
        return E_BADUNIT;
    if (*p == 'p') {
        ++p;
        if (!take_decimal(p, &d->slice))
            return E_BADSLICE;
        d->partition = PART_GPT;
        if (!at_end(p))
            return E_INVAL;
        *end = p;
        return 0;
    }
    if (*p == 's') {
        ++p;
        if (!take_decimal(p, &d->slice))
            return E_BADSLICE;
    }
    if (!at_end(p)) {
        if (*p < 'a' || *p > 'h')
            return E_BADPART;
        d->partition = *p++ - 'a';
    }
    if (!at_end(p))
        return E_INVAL;
    *end = p;
    return 0;
}

int parse_unit(dev_desc *d, const char *p, const char **end)
{
    // No number means unit 0, unlike the -1 of a disk; base 0 below also admits hexadecimal and
    // octal.
    d->unit = 0;
    if (!at_end(p)) {
        char *after;
        long v = strtol(p, &after, 0);
        if (after == p)
            return E_BADUNIT;
        d->unit = static_cast<int>(v);
        p = after;
    }
    if (!at_end(p))
        return E_INVAL;
    *end = p;
    return 0;
}

}  // namespace

int dev_parse(dev_desc **out, const char *text, const char **rest)
{
    if (!text || strlen(text) < 2)
        return E_INVAL;
    dev_switch *sw = nullptr;
    for (int i = 0; dev_switch_table[i]; ++i) {
        const char *name = dev_switch_table[i]->name;
        // The name array may be full with no terminator, hence the bounded length.
        usize n = strnlen(name, sizeof dev_switch_table[i]->name);
        if (strncmp(text, name, n) == 0) {
            sw = dev_switch_table[i];
            break;
        }
    }
    if (!sw)
        return E_NOENT;
    auto *d = static_cast<dev_desc *>(mem_alloc(sizeof(dev_desc)));
    if (!d)
        return E_NOMEM;
    memset(d, 0, sizeof *d);
    const char *p = text + strnlen(sw->name, sizeof sw->name);
    const char *end = p;
    int err;
    switch (sw->type) {
    case DEV_DISK: err = parse_disk(d, p, &end); break;
    case DEV_NET:
    case DEV_CD: err = parse_unit(d, p, &end); break;
    default: err = E_INVAL; break;
    }
    if (err) {
        mem_free(d);
        return err;
    }
    if (rest)
        *rest = *end == ':' ? end + 1 : end;
    d->sw = sw;
    d->type = sw->type;
    // With no out pointer the call only checks the text, as currdev_hook needs.
    if (out)
        *out = d;
    else
        mem_free(d);
    return 0;
}

// The result lives in a static buffer that the next call overwrites.
const char *dev_format(const dev_desc *d)
{
    // "disk" + two numbers + a letter + ":" with room to spare.
    static char buf[40];
    switch (d->type) {
    case DEV_NONE: strcpy(buf, "(no device)"); break;
    case DEV_DISK: {
        int n = snprintf(buf, sizeof buf, "%.8s%d", d->sw->name, d->unit);
        if (d->partition == PART_GPT) {
            n += snprintf(buf + n, sizeof buf - n, "p%d", d->slice);
        } else {
            if (d->slice > 0)
                n += snprintf(buf + n, sizeof buf - n, "s%d", d->slice);
            if (d->partition >= 0)
                n += snprintf(buf + n, sizeof buf - n, "%c", 'a' + d->partition);
        }
        snprintf(buf + n, sizeof buf - n, ":");
        break;
    }
    case DEV_NET:
    case DEV_CD: snprintf(buf, sizeof buf, "%.8s%d:", d->sw->name, d->unit); break;
    default: break;
    }
    return buf;
}

int get_dev(dev_desc **out, const char *name, const char **path)
{
    // A leading slash makes the text a path even if a colon follows; currdev then supplies the
    // device and path gets the whole name.
    if (name && *name != '/' && strchr(name, ':'))
        return dev_parse(out, name, path);
    const char *cur = var_get("currdev");
    if (!cur)
        return E_INVAL;
    int err = dev_parse(out, cur, nullptr);
    if (err)
        return err;
    if (path)
        *path = name;
    return 0;
}

int currdev_hook(env_var *var, int flags, const void *value)
{
    int err = dev_parse(nullptr, static_cast<const char *>(value), nullptr);
    if (err)
        return err;
    // ENV_NOHOOK keeps var_store from calling this hook again without end.
    var_store(var->name, flags | ENV_NOHOOK, value, nullptr, nullptr);
    return 0;
}

int dev_open(file_slot *f, const char *name, const char **rest)
{
    dev_desc *d = nullptr;
    int err = get_dev(&d, name, rest);
    if (err)
        return err;
    // A device's open may release the descriptor (pxe keeps its socket instead).
    dev_switch *sw = d->sw;
    // Set before the open call, so that the device can replace it. If open fails the descriptor is
    // freed below, so a failing open must not have released it.
    f->devdata = d;
    err = sw->open(f, d);
    if (err) {
        f->devdata = nullptr;
        mem_free(d);
        return err;
    }
    f->dev = sw;
    return 0;
}

int dev_close(file_slot *f)
{
    if (f->devdata) {
        mem_free(f->devdata);
        f->devdata = nullptr;
    }
    return 0;
}

namespace {

// [addr, addr + len) must end below the ceiling; written so that no length wraps.
bool below(u32 addr, usize len, u32 ceiling) { return addr < ceiling && len < usize{ceiling - addr}; }

}  // namespace

ssize loader_copyin(const void *src, u32 dest, usize len)
{
    // With dest 0x1000 and a ceiling of 0x3000, a length of 0x1FFF passes and 0x2000 is refused: a
    // range may not even touch the ceiling.
    if (!below(dest, len, bios_mem.load_ceiling)) {
        err_no = E_FBIG;
        return -1;
    }
    if (len)
        memcpy(ptr_of(dest), src, len);
    return static_cast<ssize>(len);
}

ssize loader_copyout(u32 src, void *dest, usize len)
{
    // Reading out is bounded by extmem_top, not by the load ceiling that limits writes.
    if (!below(src, len, bios_mem.extmem_top)) {
        err_no = E_FBIG;
        return -1;
    }
    if (len)
        memcpy(dest, ptr_of(src), len);
    return static_cast<ssize>(len);
}

ssize loader_readin(int fd, u32 dest, usize len)
{
    if (!below(dest, len, bios_mem.load_ceiling)) {
        err_no = E_FBIG;
        return -1;
    }
    // The result of read is passed on as it is, so the caller must compare the count.
    return read(fd, ptr_of(dest), len);
}

int autoload_hook() { return 0; }

int noioctl(file_slot *, u32, void *) { return E_INVAL; }

}  // namespace ldr
