// `boot`, `autoboot`, the countdown and the one automatic boot after loader.conf.
#include "bios/firmware.h"
#include "common/devopen.h"
#include "common/interp.h"
#include "common/boot.h"
#include "common/module.h"

namespace ldr {

namespace {

// Finds a kernel, loads it if nothing is loaded yet and starts it, on command or after a
// countdown. command_autoboot and autoboot_once both go through autoboot_countdown, which ends in
// command_boot unless no kernel is found or a key stops it. Both it and command_boot can fall back
// on kernel_search, which tries the elements of `bootfile` in order. autoboot_tried is set by any
// countdown, so one started by hand also keeps autoboot_once from starting another.
int autoboot_tried;
char *bootfile_elem;  // the `bootfile` element taken last

// The i-th ';'-separated element of `bootfile`, or none at its end or at an empty one.
const char *bootfile_get(int i)
{
    const char *list = var_get("bootfile");
    if (!list)
        list = "kernel";
    // Skips i separators: in "kernel;kernel.old", 1 gives "kernel.old" and 2 gives none.
    for (; i > 0; --i) {
        list = strchr(list, ';');
        if (!list)
            return nullptr;
        ++list;
    }
    const char *end = strchr(list, ';');
    usize len = end ? static_cast<usize>(end - list) : strlen(list);
    // An empty element ends the search in kernel_search, so in "a;;b" the name b is not tried.
    if (len == 0)
        return nullptr;
    // The previous result is freed here, so a returned name is good only until the next call.
    mem_free(bootfile_elem);
    bootfile_elem = static_cast<char *>(mem_alloc(len + 1));
    if (!bootfile_elem)
        return nullptr;
    memcpy(bootfile_elem, list, len);
    bootfile_elem[len] = '\0';
    return bootfile_elem;
}

// A number with base prefixes; false when anything follows it or nothing is there.
bool parse_number(const char *text, long *out, bool whole)
{
    char *end;
    long v = strtol(text, &end, 0);
    // Without whole, trailing text is ignored: "5s" gives 5, but is refused when whole is set.
    if (end == text || (whole && *end))
        return false;
    *out = v;
    return true;
}

}  // namespace

int kernel_search(int argc, char *argv[])
{
    for (int i = 0;; ++i) {
        const char *name = bootfile_get(i);
        if (!name)
            return 0;
        if (load_by_path(name, argc, argv) == 0)
            return 1;
        printf("can't load '%s'\n", name);
    }
}

int command_boot(int argc, char *argv[])
{
    int used = 1;  // words of argv taken so far
    // A first word starting with '-' is an option for the kernel, not a file name.
    if (argc > 1 && argv[1][0] != '-') {
        if (loaded_files) {
            cmd_error_format("can't boot '%s', kernel module already loaded", argv[1]);
            return 1;
        }
        if (load_by_path(argv[1], argc - 2, argv + 2) != 0)
            return 1;
        used = argc;
    }
    // The words go to the kernel being loaded, so they are marked as used and not attached a
    // second time below.
    if (!loaded_files && kernel_search(argc - 1, argv + 1))
        used = argc;
    loaded_file *kernel = loaded_files;
    if (!kernel) {
        cmd_error_set("no bootable kernel");
        return 1;
    }
    if (used < argc) {
        char *args = args_join(argc - used, argv + used);
        if (args) {
            // The old arguments are freed only once the new string exists, so a failed join keeps
            // them.
            mem_free(kernel->args);
            kernel->args = args;
        }
    }
    if (archsw.autoload_hook() == 0 && kernel->format >= 0)
        file_formats[kernel->format]->start(kernel);
    return 1;
}

int autoboot_countdown(int delay, const char *prompt)
{
    autoboot_tried = 1;
    if (delay == -1) {
        long v;
        const char *d = var_get("autoboot_delay");
        // "NO" or other text that is no number gives the default of 10 seconds.
        delay = d && parse_number(d, &v, false) ? static_cast<int>(v) : 10;
    }
    const char *name = var_get("kernelname");
    if (!name) {
        kernel_search(0, nullptr);
        // The search result is judged by this variable, which is read again after the load.
        name = var_get("kernelname");
    }
    if (!name) {
        cmd_error_set("no valid kernel found");
        return 1;
    }
    bool booting = true;
    // A negative delay from the variable or the command other than -1 skips the prompt and the key
    // check, as does a variable set to -1.
    if (delay >= 0) {
        printf("%s\n",
               prompt ? prompt : "Hit [Enter] to boot immediately, or any other key for command prompt.");
        int now = loader_time(nullptr);
        // shown starts one below now so that the first pass prints the full delay.
        int deadline = now + delay, shown = now - 1;
        // With a delay of 0 the loop does not run, so no key can stop the boot.
        while (now < deadline) {
            if (ischar()) {
                int key = getchar();
                booting = key == '\r' || key == '\n';
                break;
            }
            if (now != shown) {
                int left = deadline - now;
                printf("\rBooting [%s] in %d second%s... ", name, left, left == 1 ? "" : "s");
                shown = now;
            }
            now = loader_time(nullptr);
        }
    }
    // The trailing blanks overwrite what is left of the longer countdown text.
    if (booting)
        printf("\rBooting [%s]...               ", name);
    printf("\n");
    if (!booting)
        return 0;
    char word[] = "boot";
    char *argv[] = {word, nullptr};
    return command_boot(1, argv);
}

int command_autoboot(int argc, char *argv[])
{
    int delay = -1;
    const char *prompt = nullptr;
    if (argc > 3) {
        cmd_error_set("too many arguments");
        return 1;
    }
    if (argc >= 2) {
        long v;
        if (!parse_number(argv[1], &v, true)) {
            cmd_error_format("bad delay '%s'", argv[1]);
            return 1;
        }
        delay = static_cast<int>(v);
        if (argc == 3)
            prompt = argv[2];
    }
    return autoboot_countdown(delay, prompt);
}

void autoboot_once()
{
    const char *d = var_get("autoboot_delay");
    // Only the exact word "no", in either case, turns the automatic boot off.
    bool no = d && tolower(d[0]) == 'n' && tolower(d[1]) == 'o' && d[2] == '\0';
    if (!autoboot_tried && !no)
        autoboot_countdown(-1, nullptr);
}

void boot_reset()
{
    autoboot_tried = 0;
    bootfile_elem = nullptr;
}

}  // namespace ldr
