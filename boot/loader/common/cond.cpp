// The conditionals: a stack of {outer, taken} entries and the run flag the dispatcher reads.
#include "common/interp.h"
#include "fs/file.h"

namespace ldr {

// Implements if, else and endif as a stack whose entries record whether the surrounding text runs
// and whether the current branch is taken. cond.run is the combined answer: cond_push sets it for
// a new level, the else commands change the top entry, and command_endif returns to the level
// below. At depth 0 it is 1, so commands outside a conditional run. Each error is detected before
// any change, so a refused command leaves the state as it was.
cond_state cond = {{}, 0, 1};

namespace {

bool path_exists(const char *path)
{
    file_stat sb;
    return stat(path, &sb) == 0;
}

int cond_push(int argc, const char *usage, bool taken_if_one_word(const char *), char *argv[])
{
    if (cond.depth == IF_STACK_MAX) {
        cmd_error_set("if stack too deep");
        return -1;
    }
    if (argc != 2) {
        cmd_error_set(usage);
        return -1;
    }
    if_entry &e = cond.stack[cond.depth++];
    // Saving the old run flag keeps a conditional inside skipped text off, even when its own test
    // succeeds.
    e.outer = cond.run;
    e.taken = taken_if_one_word(argv[1]) ? 1 : 0;
    cond.run = e.outer && e.taken;
    return 0;
}

bool var_exists(const char *name) { return var_find(name) != nullptr; }

}  // namespace

int command_ifexists(int argc, char *argv[])
{
    return cond_push(argc, "ifexists requires one argument", path_exists, argv);
}

int command_ifset(int argc, char *argv[])
{
    return cond_push(argc, "ifset requires one argument", var_exists, argv);
}

int command_elseifexists(int argc, char *argv[])
{
    if (cond.depth == 0) {
        cmd_error_set("elseifexists without if");
        return -1;
    }
    if (argc != 2) {
        cmd_error_set("elseifexists requires one argument");
        return -1;
    }
    if_entry &e = cond.stack[cond.depth - 1];
    if (!e.outer) {
        cond.run = 0;
    } else if (e.taken) {
        // outer is cleared too because command_else flips taken: {0,0} becomes {0,1}, and run
        // stays 0.
        e.outer = e.taken = 0;  // an earlier branch ran: no later one does
        cond.run = 0;
    } else {
        e.taken = path_exists(argv[1]) ? 1 : 0;
        cond.run = e.outer && e.taken;
    }
    return 0;
}

int command_else(int, char *[])
{
    if (cond.depth == 0) {
        cmd_error_set("else without if");
        return -1;
    }
    if_entry &e = cond.stack[cond.depth - 1];
    e.taken = !e.taken;
    cond.run = e.outer && e.taken;
    return 0;
}

int command_endif(int, char *[])
{
    if (cond.depth == 0) {
        cmd_error_set("endif without if");
        return -1;
    }
    --cond.depth;
    // The flag is rebuilt from the enclosing entry, which holds the state of the branch being
    // returned to.
    cond.run = cond.depth ? cond.stack[cond.depth - 1].outer && cond.stack[cond.depth - 1].taken : 1;
    return 0;
}

}  // namespace ldr
