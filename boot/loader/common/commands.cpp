// The command table and the core's own commands.
#include "bios/biosmem.h"
#include "bios/firmware.h"
#include "common/bcache.h"
#include "common/bootstrap.h"
#include "common/devopen.h"
#include "common/interp.h"
#include "fs/file.h"

namespace ldr {

// Ties command names to their handlers and implements the general ones: reboot, heap, variables,
// echo, line input, file viewing and device listing. command_find looks a name up, and
// command_commandlist prints the same table. Handlers find their own name in argv[0] and return
// nonzero on failure, mostly with a text left through the cmd_error routines. Those with options
// share the scanner state in opt, so opt_start has to come before the first opt_scan. Paged output
// runs between more_begin and more_end, and a nonzero more_text ends it early.
const command_def command_table[] = {
    {"reboot", "reboot the system", command_reboot, 0},
    {"heap", "show heap usage", command_heap, 0},
    {"boot", "boot a file or loaded kernel", command_boot, 0},
    {"autoboot", "boot automatically after a delay", command_autoboot, 0},
    {"help", "detailed help", command_help, 0},
    {"?", "list commands", command_commandlist, 0},
    {"show", "show variable(s)", command_show, 0},
    {"set", "set a variable", command_set, 0},
    {"unset", "unset a variable", command_unset, 0},
    {"echo", "echo arguments", command_echo, 0},
    {"read", "read input from the terminal", command_read, 0},
    {"more", "show contents of a file", command_more, 0},
    {"lsdev", "list all devices", command_lsdev, 0},
    {"ifexists", "conditional file/dir present", command_ifexists, 1},
    {"ifset", "conditional kenv variable present", command_ifset, 1},
    {"elseifexists", "conditional file/dir present", command_elseifexists, 1},
    {"else", "conditional if/else/endif", command_else, 1},
    {"endif", "conditional if/else/endif", command_endif, 1},
    {"ls", "list files", command_ls, 0},
    {"load", "load a kernel or module", command_load, 0},
    {"unload", "unload all modules", command_unload, 0},
    {"lsmod", "list loaded modules", command_lsmod, 0},
    {"bcachestat", "get disk block cache stats", command_bcachestat, 0},
    {"pnpscan", "scan for PnP devices", command_pnpscan, 0},
    {"include", "run commands from file", command_include, 0},
    {"optinclude", "run commands from file; ignore exit status", command_optinclude, 0},
    {"local", "List local variables", command_local, 0},
    {"lunset", "Unset local variable", command_lunset, 0},
    {"lunsetif", "Unset local if envvar set to 1 or YES", command_lunsetif, 0},
    {"menuclear", "Clear all menus", command_menuclear, 0},
    {"menuitem", "Add menu bullet", command_menuitem, 0},
    {"menuadd", "Add script line for bullet", command_menuadd, 0},
    {"menu", "Run menu system", command_menu, 0},
    {"smap", "show BIOS SMAP", command_smap, 0},
};
// Taken from the table itself, which has no end marker, so a new row needs no change here.
const int command_count = sizeof command_table / sizeof command_table[0];

// The match is exact and case-sensitive; an unknown name gives null, which the caller has to
// check.
const command_def *command_find(const char *name)
{
    for (const command_def &c : command_table)
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

int command_reboot(int, char *[])
{
    // Devices are shut down while the loader still runs, since nothing after loader_exit would do
    // it.
    devices_cleanup();
    printf("Rebooting...\n");
    delay(1000000);
    loader_exit(0);
}

int command_heap(int, char *[])
{
    mem_stats();
    // Growing the heap by 0 leaves it as it is and yields its current top.
    printf("heap base at %p, top at %p, upper limit at %p\n", heap_bottom, heap_grow(0), heap_top);
    return 0;
}

// Index 1 skips the command name, and reset makes the scanner forget where it was in the previous
// command's words.
void opt_start()
{
    opt.index = 1;
    opt.reset = 1;
}

int command_commandlist(int, char *[])
{
    more_begin();
    if (!more_text("Available commands:\n")) {
        for (const command_def &c : command_table) {
            char line[128];
            // Names are padded to 15 columns, and a row too long for the buffer is cut, not
            // overrun.
            snprintf(line, sizeof line, "  %-15s  %s\n", c.name, c.description);
            if (more_text(line))
                break;
        }
    }
    more_end();
    return 0;
}

// With a name it prints that value alone and fails if the variable is missing; without one it
// pages through the whole list as name=value.
int command_show(int argc, char *argv[])
{
    if (argc > 1) {
        env_var *v = var_find(argv[1]);
        if (!v) {
            cmd_error_format("variable '%s' not found", argv[1]);
            return 1;
        }
        // A variable may exist without a value, and it is then shown as an empty line.
        printf("%s\n", v->value ? v->value : "");
        return 0;
    }
    more_begin();
    // The first refused piece stops the rest of the line and the loop, and more_end still runs.
    for (env_var *v = env_list; v; v = v->next)
        if (more_text(v->name) || more_text("=") || more_text(v->value ? v->value : "") || more_text("\n"))
            break;
    more_end();
    return 0;
}

int command_set(int argc, char *argv[])
{
    // The assignment must be a single word, because var_put receives argv[1] alone.
    if (argc != 2) {
        cmd_error_set("wrong number of arguments");
        return 1;
    }
    // A nonzero result is an error number, which strerror turns into the message.
    if (int code = var_put(argv[1])) {
        cmd_error_set(strerror(code));
        return 1;
    }
    return 0;
}

int command_unset(int argc, char *argv[])
{
    if (argc != 2) {
        cmd_error_set("wrong number of arguments");
        return 1;
    }
    if (int code = var_unset(argv[1])) {
        cmd_error_set(strerror(code));
        return 1;
    }
    return 0;
}

int command_echo(int argc, char *argv[])
{
    bool newline = true;
    opt_start();
    for (int ch; (ch = opt_scan(argc, argv, "n")) != -1;) {
        // An unknown option ends the command without output, but still with a success result.
        if (ch != 'n')
            return 0;
        newline = false;
    }
    char *text = args_join(argc - opt.index, argv + opt.index);
    // If the words could not be joined nothing is printed for them, though the newline still is.
    if (text)
        printf("%s", text);
    mem_free(text);
    if (newline)
        printf("\n");
    return 0;
}

int command_read(int argc, char *argv[])
{
    const char *prompt = nullptr;
    // A negative value means no time limit, and that also holds for a negative -t argument.
    long timeout = -1;
    opt_start();
    for (int ch; (ch = opt_scan(argc, argv, "p:t:")) != -1;) {
        if (ch == 'p') {
            prompt = opt.arg;
        } else if (ch == 't') {
            char *end;
            timeout = strtol(opt.arg, &end, 0);
            // Only text without a leading number is refused: "5s" is accepted as 5.
            if (end == opt.arg) {
                cmd_error_format("bad timeout '%s'", opt.arg);
                return 1;
            }
        } else {
            return 0;
        }
    }
    const char *name = opt.index < argc ? argv[opt.index] : nullptr;
    if (prompt)
        printf("%s", prompt);
    // The limit covers only the wait for the first key. With a start of 100 and a timeout of 5 it
    // gives up at 105, returning 0 and leaving the variable alone; once a key is there, the line
    // is read without a limit here.
    if (timeout >= 0) {
        int start = loader_time(nullptr);
        while (!ischar())
            if (loader_time(nullptr) >= start + timeout)
                return 0;
    }
    // Being static, the buffer takes no stack, but its contents last only until the next read
    // command.
    static char line[256];
    console_getline(line, sizeof line);
    // Without a name the line is still read, then dropped, so the command can serve as a pause.
    if (name)
        var_set(name, line, 1);
    return 0;
}

int command_more(int argc, char *argv[])
{
    int result = 0;
    more_begin();
    for (int i = 1; i < argc; ++i) {
        char head[300];
        // A very long path is cut to fit head; more_file gets the full one.
        snprintf(head, sizeof head, "*** FILE %s BEGIN ***\n", argv[i]);
        if (more_text(head)) {
            result = 1;
            break;
        }
        int r = more_file(argv[i]);
        // A negative result is a failure and sets the message; a positive one stops the command
        // with result 1 but no message. Either way the remaining files are skipped.
        if (r < 0)
            cmd_error_format("error showing %s", argv[i]);
        if (r) {
            result = 1;
            break;
        }
        snprintf(head, sizeof head, "*** FILE %s END ***\n", argv[i]);
        if (more_text(head)) {
            result = 1;
            break;
        }
    }
    // The breaks above lead here, so the paging started by more_begin is closed on each path.
    more_end();
    return result;
}

int command_lsdev(int argc, char *argv[])
{
    int verbose = 0;
    opt_start();
    for (int ch; (ch = opt_scan(argc, argv, "v")) != -1;) {
        if (ch != 'v')
            return 0;
        verbose = 1;
    }
    more_begin();
    // The table ends with a null pointer.
    for (dev_switch *const *d = dev_switch_table; *d; ++d) {
        char head[80];
        // Both formats take just the name, so one argument list serves devices with and without a
        // print routine.
        snprintf(head, sizeof head, (*d)->print ? "%s devices:\n" : "%s: (unknown)\n", (*d)->name);
        if (more_text(head))
            break;
        if ((*d)->print)
            (*d)->print(verbose);
    }
    more_end();
    return 0;
}

}  // namespace ldr
