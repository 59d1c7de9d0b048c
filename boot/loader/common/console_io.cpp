// Console line reader and the pager.
#include "common/loader.h"

namespace ldr {

// Reads edited lines from the console and shows long text a page at a time. The pager functions
// share this state: more_begin sets the page size, more_text uses up free_lines as it prints and
// asks at the end of a page, and more_end puts the size back to -1. Paging needs more_begin first,
// since free_lines starts at 0.
pager_state pager = {-1, 0};

void console_getline(char *buf, int size)
{
    int len = 0;
    for (;;) {
        int c = getchar() & 0x7F;
        switch (c) {
        case 0x08:
        case 0x7F:
            if (len > 0) {
                --len;
                putchar('\b');
                putchar(' ');
                putchar('\b');
            }
            break;
        case 0x0A:
        case 0x0D:
            buf[len] = '\0';
            putchar('\n');
            return;
        case 0x12:
            buf[len] = '\0';
            putchar('\n');
            for (int i = 0; i < len; ++i)
                putchar(buf[i]);
            break;
        case 0x15:
        case 0x17:
            putchar('\n');
            len = 0;
            break;
        default:
            // One byte is held back for the terminator, so a size of 256 takes 255 characters and
            // drops the rest without echo. Zero or less means no limit.
            if (size <= 0 || len < size - 1) {
                buf[len++] = static_cast<char>(c);
                putchar(c);
            }
            break;
        }
    }
}

void more_begin()
{
    const char *lines = var_get("LINES");
    long n = lines ? strtol(lines, nullptr, 0) : 24;
    pager.page_size = n - 1 < 1 ? 1 : static_cast<int>(n - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : n - 1);
    pager.free_lines = pager.page_size;
}

int more_text(const char *text)
{
    if (!text)
        return 0;
    for (; *text; ++text) {
        putchar(static_cast<u8>(*text));
        if (*text != '\n')
            continue;
        if (--pager.free_lines > 0)
            continue;
        printf(" --more--  <space> page down <enter> line down <q> quit ");
        bool quit = false;
        for (;;) {
            int c = getchar();
            if (c == '\r' || c == '\n') {
                // One free line makes the next newline ask again.
                pager.free_lines = 1;
                break;
            }
            if (c == ' ') {
                pager.free_lines = pager.page_size;
                break;
            }
            if (c == 'q' || c == 'Q') {
                quit = true;
                break;
            }
        }
        // The prompt is 56 characters wide, so 56 blanks wipe it; change both together.
        printf("\r%56s\r", "");
        if (quit)
            return 1;
    }
    return 0;
}

void more_end() { pager.page_size = -1; }

}  // namespace ldr
