// The environment: named text variables in a list sorted by the bytes of their names.
#include "common/loader.h"

namespace ldr {

// Keeps the variables in one doubly linked list. var_set and var_put go through var_store, which
// either hands the change to the variable's set hook or replaces the value itself; var_unset asks
// the unset hook before it unlinks the entry. ENV_DYNAMIC on an entry marks a value that the list
// owns and frees.
env_var *env_list;

env_var *var_find(const char *name)
{
    for (env_var *ev = env_list; ev; ev = ev->next)
        if (strcmp(ev->name, name) == 0)
            return ev;
    return nullptr;
}

int var_store(const char *name, int flags, const void *value, env_set_hook set_hook,
              env_unset_hook unset_hook)
{
    env_var *ev = var_find(name);
    // The hook decides alone: nothing is stored unless it calls var_store again with ENV_NOHOOK,
    // as currdev_hook does.
    if (ev && ev->set_hook && !(flags & ENV_NOHOOK))
        return ev->set_hook(ev, flags, value);

    // Copy first, so that running out of memory leaves the old value in place.
    const char *stored = static_cast<const char *>(value);
    // ENV_DYNAMIC hands the caller's buffer over and ENV_VOLATILE has it copied. With neither, the
    // bare pointer is kept, so the text must outlive its use here.
    bool owned = (flags & ENV_DYNAMIC) != 0;
    if ((flags & ENV_VOLATILE) && value) {
        stored = strdup(static_cast<const char *>(value));
        if (!stored)
            return E_NOMEM;
        owned = true;
    } else if (flags & ENV_VOLATILE) {
        owned = true;
    }

    if (!ev) {
        ev = static_cast<env_var *>(mem_calloc(1, sizeof(env_var)));
        char *copy = ev ? strdup(name) : nullptr;
        if (!copy) {
            mem_free(ev);
            if (owned)
                mem_free(const_cast<char *>(stored));
            return E_NOMEM;
        }
        ev->name = copy;
        ev->set_hook = set_hook;
        ev->unset_hook = unset_hook;
        env_var *after = nullptr;
        env_var *cur = env_list;
        while (cur && strcmp(cur->name, name) <= 0) {
            after = cur;
            cur = cur->next;
        }
        ev->prev = after;
        ev->next = cur;
        if (cur)
            cur->prev = ev;
        if (after)
            after->next = ev;
        else
            env_list = ev;
    }

    if (ev->value && (ev->flags & ENV_DYNAMIC))
        mem_free(const_cast<char *>(ev->value));
    ev->value = stored;
    ev->flags = (flags & ~ENV_DYNAMIC) | (owned ? ENV_DYNAMIC : 0);
    return 0;
}

const char *var_get(const char *name)
{
    env_var *ev = var_find(name);
    if (!ev)
        return nullptr;
    // Null means no such variable; one without a value reads as empty text.
    return ev->value ? ev->value : "";
}

int var_set(const char *name, const char *value, int overwrite)
{
    if (overwrite || !var_find(name))
        return var_store(name, ENV_VOLATILE, value, nullptr, nullptr);
    return 0;
}

int var_put(const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        return E_NOMEM;
    // "a=b=c" sets a to "b=c"; with no '=' the value is null.
    char *value = strchr(copy, '=');
    if (value)
        *value++ = '\0';
    int r = var_set(copy, value, 1);
    mem_free(copy);
    return r;
}

int var_unset(const char *name)
{
    env_var *ev = var_find(name);
    if (!ev)
        return E_NOENT;
    // A non-zero result from the hook keeps the variable and is passed back.
    if (ev->unset_hook) {
        int r = ev->unset_hook(ev);
        if (r != 0)
            return r;
    }
    if (ev->prev)
        ev->prev->next = ev->next;
    else
        env_list = ev->next;
    if (ev->next)
        ev->next->prev = ev->prev;
    if (ev->value && (ev->flags & ENV_DYNAMIC))
        mem_free(const_cast<char *>(ev->value));
    mem_free(ev->name);
    mem_free(ev);
    return 0;
}

// As hooks, this pair makes var_store and var_unset return 1 and change nothing; ENV_NOHOOK still
// gets past the set hook.
int var_refuse(env_var *, int, const void *) { return 1; }
int var_refuse(env_var *) { return 1; }

}  // namespace ldr
