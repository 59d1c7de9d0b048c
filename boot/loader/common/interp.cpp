// Command dispatcher, the interactive prompt, the script runner and `include`.
#include "common/interp.h"

#include "common/boot.h"
#include "common/module.h"

#include "fs/file.h"

namespace ldr {

// Runs command lines typed at the prompt or read from scripts. Both paths split a line with
// line_split and pass it to run_reported, which calls command_dispatch and prints this shared
// error text when the result is non-zero. Included files come back into script_run, with
// script_depth counting the nesting. The word vector is freed by the code that asked for the
// split, while its words last only until the next split.
const char *cmd_error_text = cmd_error_buf;
char cmd_error_buf[CMD_ERROR_SIZE];

// Keeps the pointer, not a copy, so the text must stay valid until it is printed; cmd_error_format
// is for text built on the spot.
void cmd_error_set(const char *text) { cmd_error_text = text; }

void cmd_error_format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cmd_error_buf, sizeof cmd_error_buf, fmt, ap);
    va_end(ap);
    cmd_error_text = cmd_error_buf;
}

int command_dispatch(int argc, char *argv[])
{
    if (argc <= 0)
        return 0;
    // The handler still gets the whole "a=1" as argv[0].
    const char *name = strchr(argv[0], '=') ? "local" : argv[0];
    // Set before the handler runs, so that a failure without a reason of its own does not show an
    // earlier command's text.
    cmd_error_format("no error message");
    const command_def *cmd = command_find(name);
    if (!cmd) {
        cmd_error_set("unknown command");
        return 1;
    }
    // Commands marked cond run even in a skipped branch; the others are passed over with success.
    // The lookup comes first, so an unknown name fails in a skipped branch too.
    if (cmd->cond || cond.run == 1)
        return cmd->handler(argc, argv);
    return 0;
}

void prompt_show()
{
    const char *p = var_get("prompt");
    if (!p)
        p = ">";
    while (*p) {
        if (p[0] == '$' && p[1] == '{') {
            const char *start = p + 2;
            const char *end = strchr(start, '}');
            usize n = end ? static_cast<usize>(end - start) : strlen(start);
            char name[256];
            if (n >= sizeof name)
                n = sizeof name - 1;
            memcpy(name, start, n);
            name[n] = '\0';
            if (const char *value = var_get(name))
                printf("%s", value);
            // An unclosed "${" takes the rest of the text as the name and ends the prompt.
            p = end ? end + 1 : start + strlen(start);
            continue;
        }
        putchar(*p++);
    }
    putchar(' ');
}

// Runs one split line and reports its failure; the caller releases the vector. Word 0 is
// copied first: a nested script's lines reuse the tokenizer's words.
static int run_reported(int argc, char *argv[])
{
    char *name = strdup(argv[0]);
    int result = command_dispatch(argc, argv);
    if (result)
        printf("%s: %s\n", name ? name : "?", cmd_error_text);
    mem_free(name);
    return result;
}

void prompt_loop()
{
    // Runs before the default prompt is chosen below, so a prompt set by the script is kept.
    script_run("/boot/loader.conf");
    printf("\n");
    autoboot_once();
    printf("\nType '?' for a list of commands, 'help' for more detailed help.\n");
    if (!var_get("prompt"))
        var_set("prompt", "OK", 1);
    static char line[256];
    for (;;) {
        prompt_show();
        console_getline(line, sizeof line);
        int argc;
        char **argv;
        if (line_split(&argc, &argv, line)) {
            printf("parse error\n");
            continue;
        }
        if (argc > 0)
            run_reported(argc, argv);
        mem_free(argv);
    }
}

namespace {

constexpr int LINE_AT = 0x1;
constexpr int LINE_IGNORE_ERROR = 0x2;

struct script_line {
    char *text;
    int flags;
    int number;
    script_line *next;
};

int script_depth;

void lines_release(script_line *l)
{
    while (l) {
        script_line *next = l->next;
        mem_free(l->text);
        mem_free(l);
        l = next;
    }
}

// Reads every line of the open file; null and an empty list are both possible.
script_line *lines_read(int fd, const char *path)
{
    script_line *head = nullptr, **tail = &head;
    char buf[256];
    int number = 0;
    for (;;) {
        int len = file_getline(buf, sizeof buf, fd);
        if (len < 0)
            break;
        ++number;
        // A full buffer counts as a cut line; its rest is read away so that it is not run as a
        // line of its own.
        if (len == static_cast<int>(sizeof buf) - 1) {
            printf("WARNING: %s: %s: Line too long: truncating; have:\n", "include", path);
            printf("%s\n", buf);
            char c;
            while (read(fd, &c, 1) == 1 && c != '\r' && c != '\n')
                ;
        }
        const char *p = buf;
        while (*p == ' ')
            ++p;
        // Comment lines are dropped after being counted, which keeps the line numbers in messages
        // true to the file.
        if (p[0] == '\\' && p[1] == ' ')
            continue;
        int flags = 0;
        p = buf;
        // A prefix counts only in the first column. '-' lets script_run go on after the command
        // fails.
        if (*p == '@') {
            flags = LINE_AT;
            ++p;
        } else if (*p == '-') {
            flags = LINE_IGNORE_ERROR;
            ++p;
        }
        auto *l = static_cast<script_line *>(mem_alloc(sizeof(script_line)));
        char *text = strdup(p);
        // Running out of memory ends the list here; the lines already read still run.
        if (!l || !text) {
            mem_free(l);
            mem_free(text);
            break;
        }
        *l = {text, flags, number, nullptr};
        *tail = l;
        tail = &l->next;
    }
    return head;
}

}  // namespace

int script_run(const char *path)
{
    // At most 16 scripts are active at once, which also stops a script that includes itself.
    if (script_depth == SCRIPT_NEST_MAX) {
        cmd_error_set("too many nested includes");
        return 1;
    }
    int fd = open(path, 0);
    if (fd < 0) {
        cmd_error_format("cannot find \"%s\"", path);
        return 1;
    }
    // The file is read whole and closed before any line runs, so nested scripts do not keep
    // descriptors open.
    script_line *lines = lines_read(fd, path);
    close(fd);
    ++script_depth;
    int result = 0;
    for (script_line *l = lines; l; l = l->next) {
        int argc;
        char **argv;
        // A parse error ends the script even on a line marked '-'.
        if (line_split(&argc, &argv, l->text)) {
            printf("%s line %d: parse error\n", path, l->number);
            result = 1;
            break;
        }
        int r = argc > 0 ? run_reported(argc, argv) : 0;
        mem_free(argv);
        if (r && !(l->flags & LINE_IGNORE_ERROR)) {
            result = 1;
            break;
        }
    }
    --script_depth;
    lines_release(lines);
    return result;
}

// `include` and `optinclude`: the tokenizer's words do not survive the nested runs.
static int include_files(int argc, char *argv[], bool stop_on_error)
{
    char **files = static_cast<char **>(mem_calloc(argc, sizeof(char *)));
    if (!files) {
        cmd_error_set("out of memory");
        return 1;
    }
    for (int i = 1; i < argc; ++i)
        files[i] = strdup(argv[i]);
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        if (!files[i])
            continue;
        int r = script_run(files[i]);
        if (r && stop_on_error) {
            result = r;
            break;
        }
    }
    for (int i = 1; i < argc; ++i)
        mem_free(files[i]);
    mem_free(files);
    return result;
}

int command_include(int argc, char *argv[]) { return include_files(argc, argv, true); }
// Failures of single files are ignored; only a failed allocation of the name list returns 1.
int command_optinclude(int argc, char *argv[]) { return include_files(argc, argv, false); }

void interp_reset_scripts() { script_depth = 0; }

void interp_reset()
{
    lvar_reset();
    menu_reset();
    // Forgets the words instead of freeing them, because the heap that held them is reset as well.
    line_split_forget();
    interp_reset_scripts();
    cond = {{}, 0, 1};
    cmd_error_format("no error message");
    module_reset();
    boot_reset();
}

}  // namespace ldr
