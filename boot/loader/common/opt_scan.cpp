// Option scanner used by the built-in commands: POSIX-style getopt with a reset flag.
#include "common/loader.h"

namespace ldr {

// Returns one option letter per call and keeps its position in the shared `opt`, so a new argument
// list needs a reset first. -1 ends the scan with `opt.index` at the first operand.
opt_state opt = {1, 0, 0, nullptr, 1, ""};

int opt_scan(int argc, char *const argv[], const char *letters)
{
    static const char empty[] = "";
    if (!opt.place)
        opt.place = empty;
    if (opt.reset || !*opt.place) {
        opt.reset = 0;
        if (opt.index >= argc || *(opt.place = argv[opt.index]) != '-') {
            opt.place = empty;
            return -1;
        }
        // "--" is stepped over, while a lone "-" stays in place as an operand.
        if (opt.place[1] && *++opt.place == '-') {
            ++opt.index;
            opt.place = empty;
            return -1;
        }
    }
    opt.option = static_cast<u8>(*opt.place++);
    const char *found = opt.option == ':' ? nullptr : strchr(letters, opt.option);
    if (!found || opt.option == 0) {
        // A lone "-" is no option.
        if (opt.option == '-')
            return -1;
        // In "-ab" the index moves on only after b.
        if (!*opt.place)
            ++opt.index;
        if (opt.messages && *letters != ':')
            printf("illegal option -- %c\n", opt.option);
        return '?';
    }
    if (found[1] != ':') {
        opt.arg = nullptr;
        if (!*opt.place)
            ++opt.index;
        return opt.option;
    }
    // "-ofile" gives the rest of the word; "-o file" takes the next one, and the index ends past
    // it.
    if (*opt.place) {
        opt.arg = opt.place;
    } else if (argc <= ++opt.index) {
        opt.place = empty;
        // A leading ':' in `letters` silences messages and tells a missing argument from an
        // unknown letter.
        if (*letters == ':')
            return ':';
        if (opt.messages)
            printf("option requires an argument -- %c\n", opt.option);
        return '?';
    } else {
        opt.arg = argv[opt.index];
    }
    opt.place = empty;
    ++opt.index;
    return opt.option;
}

}  // namespace ldr
