// Conversions between the boot flags word and the environment.
#include "common/boot_flags.h"

#include "common/loader.h"

namespace ldr {

// Translates between the boot flags word, the boot_* variables and the kernel's option letters.
// flags_to_vars sets one variable for each known bit that is on. flags_from_args goes the other
// way and gathers bits from the option text, then the variables, then `console`; the order matters
// because the console list can clear the serial bit set by the earlier steps.
const boot_flag boot_flags[] = {
    {"boot_askname", BF_ASKNAME},   {"boot_cdrom", BF_CDROM},     {"boot_ddb", BF_KDB},
    {"boot_dfltroot", BF_DFLTROOT}, {"boot_gdb", BF_GDB},         {"boot_multicons", BF_MULTIPLE},
    {"boot_mute", BF_MUTE},         {"boot_pause", BF_PAUSE},     {"boot_serial", BF_SERIAL},
    {"boot_single", BF_SINGLE},     {"boot_verbose", BF_VERBOSE}, {nullptr, 0},
};

namespace {

struct flag_letter {
    char letter;
    u32 bit;
};

constexpr flag_letter flag_letters[] = {
    {'a', BF_ASKNAME}, {'C', BF_CDROM},    {'d', BF_KDB},     {'r', BF_DFLTROOT},
    {'g', BF_GDB},     {'D', BF_MULTIPLE}, {'m', BF_MUTE},    {'p', BF_PAUSE},
    {'h', BF_SERIAL},  {'s', BF_SINGLE},   {'v', BF_VERBOSE},
};

// Returns 0 for an unknown letter, which flags_from_args takes as the end of an option group.
u32 letter_bit(char c)
{
    for (const auto &l : flag_letters)
        if (l.letter == c)
            return l.bit;
    return 0;
}

}  // namespace

void flags_to_vars(u32 flags)
{
    for (const boot_flag *f = boot_flags; f->name; ++f)
        if (flags & f->bit)
            var_set(f->name, "YES", 1);
}

u32 flags_from_args(const char *text)
{
    u32 flags = 0;
    bool group = false;
    for (const char *p = text; p && *p; ++p) {
        // Letters count only after a '-': "-sv" gives 0x2 | 0x800 = 0x802. In "-s-v" the second
        // '-' only closes the group, so v is ignored.
        if (!group) {
            group = (*p == '-');
            continue;
        }
        u32 bit = letter_bit(*p);
        if (bit)
            flags |= bit;
        else
            group = false;  // any other character, '-' and blanks included, closes the group
    }

    for (const boot_flag *f = boot_flags; f->name; ++f)
        if (var_find(f->name))
            flags |= f->bit;

    if (const char *cons = var_get("console")) {
        bool video = false;
        bool first_is_video = false;
        bool first = true;
        const char *p = cons;
        while (*p) {
            while (*p == ' ' || *p == ',')
                ++p;
            const char *w = p;
            while (*p && *p != ' ' && *p != ',')
                ++p;
            usize n = static_cast<usize>(p - w);
            if (!n)
                continue;
            auto is = [&](const char *name) { return strlen(name) == n && strncmp(w, name, n) == 0; };
            if (is("vidconsole")) {
                video = true;
                if (first)
                    first_is_video = true;
            } else if (is("comconsole")) {
                flags |= BF_SERIAL;
            } else if (is("nullconsole")) {
                flags |= BF_MUTE;
            }
            // An unknown name also uses up the first place.
            first = false;
        }
        // Must come before the serial bit is cleared: "vidconsole,comconsole" ends with
        // BF_MULTIPLE alone, while "comconsole,vidconsole" keeps BF_SERIAL as well.
        if (video && (flags & BF_SERIAL))
            flags |= BF_MULTIPLE;
        if (first_is_video)
            flags &= ~BF_SERIAL;
    }
    return flags;
}

}  // namespace ldr
