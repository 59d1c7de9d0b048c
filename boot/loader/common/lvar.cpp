// Local variables: named word lists apart from the environment, in creation order.
#include "common/interp.h"

namespace ldr {

namespace {

// Keeps a singly linked list of variables, each owning its name and a word vector that ends in a
// null pointer. Setting a known name swaps the words in place, so its position holds; a new name
// goes to the tail, and the menu relies on that order. The commands at the end list, assign and
// remove variables, and an assignment may also be passed on to the environment.
lvar *lvar_head;

// Set in the environment too by a name=value word.
constexpr const char *well_known[] = {
    "LINES",       "autoboot_delay", "boot_askname",    "boot_cdrom",     "boot_ddb",     "boot_gdb",
    "boot_serial", "boot_single",    "boot_userconfig", "boot_verbose",   "boot_vidcons", "bootfile",
    "console",     "currdev",        "dumpdev",         "default_kernel", "init_path",    "kernel_options",
    "kernelname",  "loaddev",        "module_path",     "root_disk_unit",
};
static_assert(sizeof well_known / sizeof well_known[0] == 22);

// Stops at the first null pointer, so it also frees a vector that was filled in part.
void values_release(char **values)
{
    if (!values)
        return;
    for (char **v = values; *v; ++v)
        mem_free(*v);
    mem_free(values);
}

char **values_copy(char *const values[], int count)
{
    // The extra zeroed slot is the terminator, and zeroed slots let values_release clean up after
    // a failed strdup.
    char **out = static_cast<char **>(mem_calloc(count + 1, sizeof(char *)));
    if (!out)
        return nullptr;
    for (int i = 0; i < count; ++i) {
        out[i] = strdup(values[i]);
        if (!out[i]) {
            values_release(out);
            return nullptr;
        }
    }
    return out;
}

bool ieq(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (tolower(*a) != tolower(*b))
            return false;
    // Equal only if both strings ended together: "on" does not match "one".
    return *a == *b;
}

}  // namespace

lvar *lvar_first() { return lvar_head; }
lvar *lvar_next(lvar *v) { return v ? v->next : nullptr; }

lvar *lvar_get(const char *name)
{
    for (lvar *v = lvar_head; v; v = v->next)
        if (strcmp(v->name, name) == 0)
            return v;
    return nullptr;
}

void lvar_set(const char *name, char *const values[], int count)
{
    // Copying comes before the old words are released, so the caller may pass words of this same
    // variable, and a failed copy leaves the old value intact.
    char **copy = values_copy(values, count);
    if (!copy)
        return;
    if (lvar *v = lvar_get(name)) {
        values_release(v->values);
        v->values = copy;
        v->count = count;
        return;
    }
    auto *v = static_cast<lvar *>(mem_alloc(sizeof(lvar)));
    char *n = strdup(name);
    if (!v || !n) {
        mem_free(v);
        mem_free(n);
        values_release(copy);
        return;
    }
    *v = {n, copy, count, nullptr};
    // Walking the links rather than the nodes makes an empty list no special case.
    lvar **tail = &lvar_head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = v;
}

void lvar_release(lvar *v)
{
    if (!v)
        return;
    values_release(v->values);
    mem_free(v->name);
    mem_free(v);
}

// The copy is unlinked and shares no storage with the original; the caller frees it with
// lvar_release.
lvar *lvar_copy(const lvar *v)
{
    auto *c = static_cast<lvar *>(mem_alloc(sizeof(lvar)));
    if (!c)
        return nullptr;
    *c = {strdup(v->name), values_copy(v->values, v->count), v->count, nullptr};
    if (!c->name || !c->values) {
        lvar_release(c);
        return nullptr;
    }
    return c;
}

void lvar_unset(const char *name)
{
    const char *star = strchr(name, '*');
    // Text before the star is the prefix and text after it is ignored: "menu_*" compares 5
    // characters, and "*" compares none and so removes every variable.
    usize prefix = star ? static_cast<usize>(star - name) : 0;
    // After a removal link stays put, because it already points at the successor; it advances only
    // past a node that is kept.
    for (lvar **link = &lvar_head; *link;) {
        lvar *v = *link;
        bool match = star ? strncmp(v->name, name, prefix) == 0 : strcmp(v->name, name) == 0;
        if (!match) {
            link = &v->next;
            continue;
        }
        *link = v->next;
        lvar_release(v);
        // lvar_set keeps names unique, so an exact name needs no further search.
        if (!star)
            return;
    }
}

int lvar_is_true(const lvar *v)
{
    // A variable set with no words has just the terminator and counts as false.
    if (!v || !v->values[0])
        return 0;
    const char *s = v->values[0];
    return ieq(s, "yes") || ieq(s, "true") || ieq(s, "on") || ieq(s, "1");
}

// A dot anywhere in the name is enough; other names must match the table exactly, including case.
bool lvar_mirrored(const char *name)
{
    if (strchr(name, '.'))
        return true;
    for (const char *w : well_known)
        if (strcmp(w, name) == 0)
            return true;
    return false;
}

// Drops the head without freeing the nodes, unlike lvar_unset.
void lvar_reset() { lvar_head = nullptr; }

static int local_list(int argc, char *argv[])
{
    more_begin();
    for (lvar *v = lvar_head; v; v = v->next) {
        bool wanted = argc <= 1;
        // Arguments are case-sensitive prefixes: "boot_" selects boot_serial and boot_verbose.
        for (int i = 1; i < argc && !wanted; ++i)
            wanted = strncmp(v->name, argv[i], strlen(argv[i])) == 0;
        if (!wanted)
            continue;
        bool quit = more_text(v->name) || more_text("=");
        // A nonzero pager result short-circuits the rest. Two words print as "a","b", with the
        // comma written before the second.
        for (int i = 0; i < v->count && !quit; ++i)
            quit = (i && more_text(",")) || more_text("\"") || more_text(v->values[i]) || more_text("\"");
        if (quit || more_text("\n"))
            break;
    }
    more_end();
    return 0;
}

int command_local(int argc, char *argv[])
{
    // Without the word "local", argv[0] is itself the assignment.
    if (strcmp(argv[0], "local") == 0)
        return local_list(argc, argv);
    char *eq = strchr(argv[0], '=');
    if (!eq) {
        cmd_error_set("Bad variable syntax");
        return 1;
    }
    // The first '=' splits the word, so "a=b=c" sets a to "b=c".
    usize n = static_cast<usize>(eq - argv[0]);
    char *name = static_cast<char *>(mem_alloc(n + 1));
    if (!name) {
        cmd_error_set("out of memory");
        return 1;
    }
    memcpy(name, argv[0], n);
    name[n] = '\0';
    char *value = eq + 1;
    if (*value)
        lvar_set(name, &value, 1);
    else
        lvar_unset(name);
    // The environment receives an empty value too: "console=" removes the local variable but sets
    // the environment one to an empty string.
    if (lvar_mirrored(name))
        var_set(name, value, 1);
    mem_free(name);
    return 0;
}

int command_lunset(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        lvar_unset(argv[i]);
    return 0;
}

int command_lunsetif(int argc, char *argv[])
{
    if (argc != 3) {
        cmd_error_set("syntax error use lunsetif lname envname");
        return 1;
    }
    const char *flag = var_get(argv[2]);
    // Base 0 accepts hexadecimal and octal, so "0x10" counts as set while "0" and "Yes" do not.
    if (flag && (strcmp(flag, "yes") == 0 || strcmp(flag, "YES") == 0 || strtol(flag, nullptr, 0) != 0))
        lvar_unset(argv[1]);
    return 0;
}

}  // namespace ldr
