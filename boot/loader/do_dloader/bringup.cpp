// Stand-ins for the parts of the start-up sequence that are not here yet.
#include "common/bootstrap.h"
#include "common/loader.h"

namespace ldr {

// A minimal command loop, until the command interpreter, built-in commands, scripts,
// local variables and menu replace it.
void interact()
{
    static char line[256];
    static char *argv[21];
    for (;;) {
        console_getline(line, sizeof line);
        int argc = 0;
        for (char *p = line; *p && argc < 20;) {
            while (*p == ' ' || *p == '\t')
                *p++ = '\0';
            if (!*p)
                break;
            argv[argc++] = p;
            while (*p && *p != ' ' && *p != '\t')
                ++p;
        }
        argv[argc] = nullptr;
        if (argc == 0)
            continue;
        const command_def *cmd = command_find(argv[0]);
        if (!cmd) {
            printf("unknown command\n");
            continue;
        }
        cmd->handler(argc, argv);
    }
}

}  // namespace ldr
