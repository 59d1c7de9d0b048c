// Tokenizer: backslash escapes, then words with quoting, comments and variable references.
#include "common/interp.h"

namespace ldr {

namespace {

// Splits a command line into words in two passes. escapes_expand first turns backslash sequences
// into characters, then line_split walks the result as a small state machine that strips quotes,
// inserts variables and stops at a comment. The words stay in this table until the next line_split
// or line_split_reset frees them; the caller gets a vector of pointers to them and frees only
// that. Code that may cause another split must first copy the words it still needs, as
// include_files does.
char *split_words[SPLIT_MAX_WORDS];
int split_count;

int hex_value(int c) { return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10; }
bool is_octal(int c) { return c >= '0' && c <= '7'; }

enum class split_state { word, space, variable };

}  // namespace

char *escapes_expand(const char *text)
{
    // No escape grows: an escaped quote stays two characters and the others shrink, so the input's
    // length is enough.
    char *out = static_cast<char *>(mem_alloc(strlen(text) + 1));
    if (!out)
        return nullptr;
    char *o = out;
    for (const char *p = text; *p;) {
        if (*p != '\\') {
            *o++ = *p++;
            continue;
        }
        ++p;
        char c = *p;
        switch (c) {
        // A lone backslash at the end is kept. The continue skips the ++p below, which would step
        // over the terminator.
        case '\0': *o++ = '\\'; continue;
        case '\\': *o++ = '\\'; break;
        case 'b': *o++ = 0x08; break;
        case 'f': *o++ = 0x0C; break;
        case 'n': *o++ = 0x0A; break;
        case 'r': *o++ = 0x0D; break;
        case 's': *o++ = ' '; break;
        case 't': *o++ = 0x09; break;
        case 'v': *o++ = 0x0B; break;
        case 'z': break;
        // The backslash stays, so that line_split takes the character literally and not as a quote
        // or a variable.
        case '\'':
        case '"':
        case '$':
            *o++ = '\\';
            *o++ = c;
            break;
        default: {
            // A first digit of at most 3 keeps the value within a byte: \101 gives 64 + 0 + 1 =
            // 65, and \377 gives 255.
            if (c >= '0' && c <= '3' && is_octal(p[1]) && is_octal(p[2])) {
                *o++ = static_cast<char>((c - '0') * 64 + (p[1] - '0') * 8 + (p[2] - '0'));
                p += 3;
                continue;
            }
            // "x41" and "0x41": one or two hexadecimal digits give that byte.
            const char *h = p;
            if (h[0] == '0' && (h[1] == 'x' || h[1] == 'X'))
                h += 2;
            else if (h[0] == 'x' || h[0] == 'X')
                h += 1;
            // With no hexadecimal digit after it, the x is an ordinary character: \xg gives "xg".
            if (h != p && isxdigit(h[0])) {
                int v = hex_value(h[0]);
                ++h;
                if (isxdigit(h[0]))
                    v = v * 16 + hex_value(*h++);
                *o++ = static_cast<char>(v);
                p = h;
                continue;
            }
            *o++ = c;  // the backslash is dropped, the character kept
            break;
        }
        }
        ++p;
    }
    *o = '\0';
    return out;
}

void line_split_reset()
{
    for (int i = 0; i < split_count; ++i)
        mem_free(split_words[i]);
    split_count = 0;
}

// Drops the words without freeing them, for use when the heap has been reset and the pointers are
// already dead.
void line_split_forget() { split_count = 0; }

int line_split(int *argc, char ***argv, const char *line)
{
    line_split_reset();
    if (!line)
        return 1;
    char *expanded = escapes_expand(line);
    if (!expanded)
        return 1;
    char *word = static_cast<char *>(mem_alloc(SPLIT_WORD_MAX + 1));
    if (!word) {
        mem_free(expanded);
        return 1;
    }
    int len = 0;
    char quote = 0;
    int fail = 0;
    // Ends the current word. An empty one is not stored, so a pair of quotes alone yields no
    // argument; a twenty-first word sets fail.
    auto store = [&](int fail_code) {
        if (len == 0)
            return true;
        if (split_count == SPLIT_MAX_WORDS) {
            fail = fail_code;
            return false;
        }
        word[len] = '\0';
        split_words[split_count++] = strdup(word);
        len = 0;
        return true;
    };
    split_state state = split_state::word;
    const char *p = expanded;
    while (*p && !fail) {
        if (state == split_state::space) {
            while (isspace(*p))
                ++p;
            state = split_state::word;
            continue;
        }
        if (state == split_state::variable) {
            char close = 0;
            if (*p == '{' || *p == '(') {
                close = *p == '{' ? '}' : ')';
                ++p;
                if (!*p)
                    break;  // "${" at the end drops the word
            }
            const char *end = p;
            if (close) {
                while (*end && *end != close)
                    ++end;
                if (!*end) {
                    fail = 148;
                    break;
                }
            } else {
                // Without brackets the name runs to the next white space, so $a/b looks up "a/b".
                while (*end && !isspace(*end))
                    ++end;
            }
            char name[SPLIT_WORD_MAX + 1];
            usize n =
                static_cast<usize>(end - p) > SPLIT_WORD_MAX ? SPLIT_WORD_MAX : static_cast<usize>(end - p);
            memcpy(name, p, n);
            name[n] = '\0';
            // The value joins the current word and is not scanned again: with x set to "1 2",
            // a${x}b becomes the single word "a1 2b". An unset name adds nothing. A value that
            // overfills the word is cut, whereas too many literal characters fail the line.
            if (const char *value = var_get(name))
                for (; *value && len < SPLIT_WORD_MAX; ++value)
                    word[len++] = *value;
            p = close ? end + 1 : end;
            state = split_state::word;
            continue;
        }
        char c = *p;
        if (c == '#' && !quote)
            break;
        if (c == '\\' && p[1]) {
            if (len == SPLIT_WORD_MAX) {
                fail = 112;
                break;
            }
            word[len++] = p[1];
            p += 2;
        } else if (c == '\'' || c == '"') {
            // Quotes vanish without ending the word: a"b c"d gives the one word "ab cd".
            quote = quote ? 0 : c;
            ++p;
        } else if (isspace(c) && !quote) {
            if (!store(122))
                break;
            state = split_state::space;
        } else if (c == '$') {
            ++p;
            state = split_state::variable;
            if (!*p)
                break;  // a bare '$' at the end drops the word
        } else {
            if (len == SPLIT_WORD_MAX) {
                fail = 134;
                break;
            }
            word[len++] = c;
            ++p;
        }
    }
    // In state space the last word is already stored; in state variable the line broke off at a
    // '$' and the word is dropped.
    if (!fail && state == split_state::word)
        store(171);
    mem_free(word);
    mem_free(expanded);
    if (fail) {
        printf("fail at line %d\n", fail);
        line_split_reset();
        return 1;
    }
    char **vec = static_cast<char **>(mem_alloc(sizeof(char *) * (split_count + 1)));
    if (!vec) {
        line_split_reset();
        return 1;
    }
    for (int i = 0; i < split_count; ++i)
        vec[i] = split_words[i];
    vec[split_count] = nullptr;
    *argc = split_count;
    *argv = vec;
    return 0;
}

char *args_join(int argc, char *const argv[])
{
    if (argc <= 0)
        return nullptr;
    usize size = 0;
    // The extra byte per word holds a blank or the final terminator: "ab" and "c" need 3 + 2 = 5
    // bytes.
    for (int i = 0; i < argc; ++i)
        size += strlen(argv[i]) + 1;
    char *out = static_cast<char *>(mem_alloc(size));
    if (!out)
        return nullptr;
    out[0] = '\0';
    for (int i = 0; i < argc; ++i) {
        if (i)
            strcat(out, " ");
        strcat(out, argv[i]);
    }
    return out;
}

}  // namespace ldr
