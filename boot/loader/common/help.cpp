// `help`: entries of "<loaddev>/boot/loader.help", found by topic and subtopic.
#include "common/interp.h"
#include "fs/file.h"

namespace ldr {

namespace {

// Shows help entries from a text file in one forward pass through the pager. command_help reads
// the lines, header_parse splits an entry's header into these fields, and the topic asked for
// decides whether the entry's text, a one-line summary or nothing is printed. Entries of one topic
// must stand together in the file, because the search stops at the first other topic after a
// match.
struct help_header {
    char topic[80];
    char subtopic[80];
    char description[80];
};

// "# Ttopic Ssub Ddescription...": false for a line that is no header or has no T.
bool header_parse(const char *line, help_header *h)
{
    h->topic[0] = h->subtopic[0] = h->description[0] = '\0';
    if (strlen(line) <= 2 || line[0] != '#' || line[1] != ' ')
        return false;
    for (const char *p = line + 2; *p;) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        // "# Tset Sprompt Dset the prompt" gives "set", "prompt" and "set the prompt": D takes the
        // rest of the line, blanks included, so it must come last.
        if (*p == 'D') {
            strncpy(h->description, p + 1, sizeof h->description - 1);
            h->description[sizeof h->description - 1] = '\0';
            break;
        }
        const char *end = strchr(p, ' ');
        usize n = end ? static_cast<usize>(end - p) : strlen(p);
        char *dst = *p == 'T' ? h->topic : *p == 'S' ? h->subtopic : nullptr;
        // The first T or S wins, and a letter with nothing after it is ignored.
        if (dst && !*dst && n > 1) {
            // A word fits because these fields are as large as the line buffer in command_help;
            // enlarge them together.
            memcpy(dst, p + 1, n - 1);
            dst[n - 1] = '\0';
        }
        p += n;
    }
    return h->topic[0] != '\0';
}

int summary_show(const help_header &h)
{
    char line[256];
    int n = snprintf(line, sizeof line, "    %s%s%s", h.topic, h.subtopic[0] ? " " : "", h.subtopic);
    if (h.description[0]) {
        // The description starts at offset 35, so "boot", 4 wide, gets 27 blanks. Names of 31
        // characters or more get a single blank.
        int width = n - 4;
        do
            line[n++] = ' ';
        while (++width < 31 && n < 200);
        snprintf(line + n, sizeof line - n, "%s", h.description);
    }
    strcat(line, "\n");
    return more_text(line);
}

}  // namespace

int command_help(int argc, char *argv[])
{
    char path[256];
    const char *loaddev = var_get("loaddev");
    snprintf(path, sizeof path, "%s/boot/loader.help", loaddev ? loaddev : "");
    int fd = open(path, 0);
    if (fd < 0) {
        printf("Verbose help not available, use '?' to list commands\n");
        return 0;
    }
    if (argc > 3) {
        close(fd);
        cmd_error_set("usage is 'help <topic> [<subtopic>]");
        return 1;
    }
    const char *topic = argc > 1 ? argv[1] : "help";
    const char *subtopic = argc > 2 ? argv[2] : nullptr;
    bool index = strcmp(topic, "index") == 0;
    bool seen = false;
    bool quit = false;
    char line[80];
    more_begin();
    // At each turn of the loop, line holds text not yet handled: the inner loop stops on the next
    // '#' line and leaves it there.
    int got = file_getline(line, sizeof line, fd);
    while (got >= 0 && !quit) {
        help_header h;
        if (!header_parse(line, &h)) {
            got = file_getline(line, sizeof line, fd);
            continue;
        }
        bool show_text = false;
        if (index) {
            quit = summary_show(h);
        } else if (strcmp(h.topic, topic) != 0) {
            if (seen)
                break;
        } else {
            seen = true;
            // Without a subtopic, the main entry shows its text and the others a summary; with
            // one, only the exact match shows text.
            if ((!subtopic && !h.subtopic[0]) ||
                (subtopic && h.subtopic[0] && strcmp(subtopic, h.subtopic) == 0))
                show_text = true;
            else if (!subtopic && h.subtopic[0])
                quit = summary_show(h);
        }
        // The entry's text runs to the next line that begins with '#'.
        while ((got = file_getline(line, sizeof line, fd)) >= 0 && line[0] != '#')
            if (show_text && !quit)
                quit = more_text(line) || more_text("\n");
    }
    more_end();
    close(fd);
    if (!index && !seen) {
        cmd_error_format("no help available for '%s'", topic);
        return 1;
    }
    return 0;
}

}  // namespace ldr
