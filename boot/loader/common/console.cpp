// Generic half of the consoles: probing, activation by name, the `console` hook, and
// the character routines every other part uses.
#include "common/console.h"

namespace ldr {

// Sends output to the active consoles and takes input from them, using the flags and functions of
// each table entry. cons_probe comes first: it activates the consoles named in `console`, or a
// default, and then stores that variable with console_hook, through which later changes are
// checked and applied. putchar, getchar and ischar test the flags on each call, so a change works
// at once. The loops stop at the null entry, which must stay last.
console *consoles[] = {&vidconsole, &comconsole, nullptr};

namespace {

// Calls f(word, length) for every non-empty word of list (separated by blanks and commas).
template <typename F>
void for_each_word(const char *list, F f)
{
    const char *p = list;
    while (*p) {
        while (*p == ' ' || *p == ',')
            ++p;
        const char *start = p;
        while (*p && *p != ' ' && *p != ',')
            ++p;
        if (p > start && !f(start, static_cast<usize>(p - start)))
            return;
    }
}

// Lengths must agree as well, so "vid" does not match "vidconsole".
int console_index(const char *word, usize len)
{
    for (int i = 0; consoles[i]; ++i)
        if (strlen(consoles[i]->name) == len && strncmp(consoles[i]->name, word, len) == 0)
            return i;
    return -1;
}

}  // namespace

void cons_probe()
{
    // The second loop stops at the first usable console, so this pass is what gives the later ones
    // their flags.
    for (int i = 0; consoles[i]; ++i) {
        consoles[i]->flags = 0;
        consoles[i]->probe(consoles[i]);
    }
    console *found = nullptr;
    for (int i = 0; consoles[i]; ++i) {
        consoles[i]->flags = 0;
        consoles[i]->probe(consoles[i]);
        if (consoles[i]->flags == (C_PRESENTIN | C_PRESENTOUT)) {
            found = consoles[i];
            break;
        }
    }

    char *value;
    if (const char *cur = var_get("console")) {
        // Copied before var_unset, since cur belongs to the variable being removed.
        value = strdup(cur);
        var_unset("console");
        cons_change(value ? value : "");
    } else {
        // With no console fully present, the first entry is used anyway.
        console *cp = found ? found : consoles[0];
        cp->flags |= C_ACTIVEIN | C_ACTIVEOUT;
        cp->init(0);
        value = strdup(cp->name);
    }

    printf("Consoles: ");
    for (int i = 0; consoles[i]; ++i)
        if (consoles[i]->flags & (C_ACTIVEIN | C_ACTIVEOUT))
            printf("%s  ", consoles[i]->description);
    printf("\n");

    if (value)
        var_store("console", ENV_VOLATILE, value, console_hook, var_refuse);
    mem_free(value);
}

void cons_change(const char *list)
{
    // Everything is switched off first, so a list without a known name leaves no console active;
    // console_hook avoids this by calling cons_check beforehand.
    for (int i = 0; consoles[i]; ++i)
        consoles[i]->flags &= ~(C_ACTIVEIN | C_ACTIVEOUT);
    for_each_word(list, [](const char *w, usize n) {
        int i = console_index(w, n);
        if (i >= 0) {
            consoles[i]->flags |= C_ACTIVEIN | C_ACTIVEOUT;
            consoles[i]->init(0);
        }
        return true;
    });
}

// Gives the index of the last name, or -1 if a name is unknown or the list is empty.
int cons_check(const char *list)
{
    int result = -1;
    bool bad = false;
    for_each_word(list, [&](const char *w, usize n) {
        int i = console_index(w, n);
        if (i < 0) {
            bad = true;
            return false;
        }
        result = i;
        return true;
    });
    return bad ? -1 : result;
}

int console_hook(env_var *var, int flags, const void *value)
{
    const char *text = static_cast<const char *>(value);
    if (text && cons_check(text) != -1) {
        cons_change(text);
        // ENV_NOHOOK lets the value be stored without entering this hook again.
        var_store(var->name, flags | ENV_NOHOOK, value, nullptr, nullptr);
        return 0;
    }
    // A null value only lists the consoles, without the complaint.
    if (text)
        printf("no such console!\n");
    printf("Available consoles:\n");
    for (int i = 0; consoles[i]; ++i)
        printf("    %s\n", consoles[i]->name);
    return 1;
}

int putchar(int ch)
{
    // The carriage return goes out ahead of the newline; the nested call sends it straight on
    // because it is not '\n'.
    if (ch == '\n')
        putchar('\r');
    for (int i = 0; consoles[i]; ++i)
        if (consoles[i]->flags & C_ACTIVEOUT)
            consoles[i]->output(ch);
    return ch;
}

int getchar()
{
    // Polls the active consoles in table order until one delivers a character; -1 from input means
    // nothing is waiting there.
    for (;;) {
        bool any = false;
        for (int i = 0; consoles[i]; ++i) {
            if (!(consoles[i]->flags & C_ACTIVEIN))
                continue;
            any = true;
            int c = consoles[i]->input();
            if (c != -1)
                return c;
        }
        // With no input console active there is nothing to wait for.
        if (!any)
            return -1;
    }
}

int ischar()
{
    for (int i = 0; consoles[i]; ++i)
        if ((consoles[i]->flags & C_ACTIVEIN) && consoles[i]->ready())
            return 1;
    return 0;
}

}  // namespace ldr
