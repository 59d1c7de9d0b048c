// The boot menu: titles and command lines kept as local variables, drawn beside a logo,
// with a countdown to the default item.
#include "bios/firmware.h"
#include "common/interp.h"

namespace ldr {

namespace {

// Stores the menu in local variables: menu_X holds the title for key X, and item_X_0, item_X_1 and
// so on hold its command lines. A menuitem command selects the current key and restarts line
// numbering, and menuadd appends lines to it. The menu command draws the titles, then polls the
// keyboard and the clock until a key or the countdown picks an item, whose stored words go to the
// command dispatcher. Failures, Escape and a key that runs an item set autoboot_delay to NO.
struct menu_state {
    char key;  // 0 when no item is current
    int line;
};
menu_state menu_cur;

constexpr const char *logo[7] = {
    "                                 ",     "    /\\        /\\        /\\        ",
    "   /  \\      /  \\      /  \\       ", "  /    \\    /    \\    /    \\      ",
    " /  ()  \\  /  ()  \\  /  ()  \\     ", "/________\\/________\\/________\\    ",
    "==================================",
};

// Recursive so that the widths can be checked at compile time.
constexpr usize text_length(const char *s) { return *s ? 1 + text_length(s + 1) : 0; }
static_assert(text_length(logo[0]) == 33);
static_assert(text_length(logo[1]) == 34 && text_length(logo[2]) == 34 && text_length(logo[3]) == 34 &&
              text_length(logo[4]) == 34 && text_length(logo[5]) == 34 && text_length(logo[6]) == 34);

// Rows below the logo reuse the blank first line, which keeps the separator in place when there
// are more than seven items.
const char *logo_line(int i) { return logo[i > 6 ? 0 : i]; }

void menu_draw()
{
    bool show_logo = !lvar_is_true(lvar_get("logo_disable"));
    bool left = lvar_is_true(lvar_get("logo_on_left"));
    // The widths match the rows: 34 logo columns plus 2 spaces make 36, and 41 item columns plus 1
    // space make 42.
    if (show_logo)
        printf(left ? "%36s|%42s\n" : "%42s|%36s\n", "", "");
    lvar *v = lvar_first();
    for (int i = 0; v || i < 7; ++i) {
        if (show_logo && left)
            printf("%s  | ", logo_line(i));
        // Other local variables lie between the titles, so they are skipped; the key is the
        // character right after the 5-character prefix.
        while (v && strncmp(v->name, "menu_", 5) != 0)
            v = lvar_next(v);
        if (v) {
            printf(" %c. %-37.37s", v->name[5], v->values[0]);
            v = lvar_next(v);
        } else {
            printf("    %37.37s", " ");
        }
        if (show_logo && !left)
            printf(" |  %s", logo_line(i));
        printf("\n");
    }
}

// Runs the command lines of one item; -1 when the item has none.
int menu_execute(char key)
{
    char name[16];
    snprintf(name, sizeof name, "item_%c_0", key);
    printf("menu_execute:namebuf:%s\n", name);
    if (!lvar_get(name))
        return -1;
    snprintf(name, sizeof name, "item_%c", key);
    printf("menu_execute:namebuf with item prefix:%s\n", name);
    printf("\n");
    // The lines are copied before any runs, because a command such as menuclear may free the very
    // variables being walked.
    lvar *copies = nullptr, **tail = &copies;
    for (lvar *v = lvar_first(); v; v = lvar_next(v)) {
        if (strncmp(v->name, name, 6) != 0)
            continue;
        if (lvar *c = lvar_copy(v)) {
            *tail = c;
            tail = &c->next;
        }
    }
    int result = 0;
    // Lines run in the order their variables were created, and the first nonzero result stops the
    // rest.
    for (lvar *c = copies; c; c = c->next) {
        result = command_dispatch(c->count, c->values);
        if (result) {
            printf("%s: %s\n", c->values[0], cmd_error_text);
            var_set("autoboot_delay", "NO", 1);
            break;
        }
    }
    while (copies) {
        lvar *next = copies->next;
        lvar_release(copies);
        copies = next;
    }
    return result;
}

}  // namespace

int command_menuclear(int, char *[])
{
    lvar_unset("menu_*");
    lvar_unset("item_*");
    // Clearing the key makes menuadd refuse until the next menuitem.
    menu_cur = {0, 0};
    return 0;
}

int command_menuitem(int argc, char *argv[])
{
    if (argc != 3 || !argv[1][0]) {
        cmd_error_set("Bad menuitem syntax");
        return 1;
    }
    char name[8];
    // Only the first character counts, so "1" and "10" name the same item.
    snprintf(name, sizeof name, "menu_%c", argv[1][0]);
    lvar_set(name, &argv[2], 1);
    menu_cur = {argv[1][0], 0};
    return 0;
}

int command_menuadd(int argc, char *argv[])
{
    if (argc < 2)
        return 0;
    if (!menu_cur.key) {
        cmd_error_set("Missing menuitem for menuadd");
        return 1;
    }
    char name[24];
    // The number advances with each line: item_1_0, then item_1_1.
    snprintf(name, sizeof name, "item_%c_%d", menu_cur.key, menu_cur.line++);
    lvar_set(name, argv + 1, argc - 1);
    return 0;
}

int command_menu(int, char *[])
{
    menu_draw();
    const char *d = var_get("autoboot_delay");
    // An unset variable or "NO" yields 0 and so falls back to 10 seconds.
    long delay = d ? strtol(d, nullptr, 0) : 0;
    if (delay <= 0)
        delay = 10;
    if (delay > 86400)
        delay = 86400;
    bool counting = true;
    int start = loader_time(nullptr);
    int shown = -1;
    for (;;) {
        if (ischar()) {
            int c = getchar();
            printf("\ncommand_menu:getchar():%c\n", c);
            if (c == '\r' || c == '\n')
                break;
            if (c == 0x1B) {
                var_set("autoboot_delay", "NO", 1);
                return 0;
            }
            if (c == ' ') {
                if (counting)
                    printf("\rCountdown halted by space   ");
                // From here on only a key can end the loop.
                counting = false;
                continue;
            }
            printf("command_menu:call menu_exec with character:%c\n", c);
            // A negative result means no such item, so the menu keeps waiting.
            if (menu_execute(static_cast<char>(c)) >= 0) {
                var_set("autoboot_delay", "NO", 1);
                return 0;
            }
            continue;
        }
        if (!counting)
            continue;
        int now = loader_time(nullptr);
        // Redraws only when the clock value changes, although the loop spins continuously.
        if (now == shown)
            continue;
        shown = now;
        // With delay 10, start 100 and now 103, 7 seconds are left. Testing for <= 0 also catches
        // a clock that skips past the end.
        long left = delay + start - now;
        printf("\rBooting in %ld second%s... ", left, left == 1 ? "" : "s");
        if (left <= 0)
            break;
    }
    // Enter and an expired countdown both arrive here and run item 1.
    printf("\r command_menu:menu_execute with character:%c\n", '1');
    int result = menu_execute('1');
    if (result)
        var_set("autoboot_delay", "NO", 1);
    return result;
}

void menu_reset() { menu_cur = {0, 0}; }

}  // namespace ldr
