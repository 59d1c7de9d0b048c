#!/usr/bin/env python3
"""An independent reader of UEFI 2.1 HII package lists, for the tests.

Usage: hii_walk.py DB [--json | --lines]. Prints, per package list, every forms
package with its form sets (class, varstores, and per form its questions)
and every strings package with the text of each of its string ids.
The question width is the value's storage size: 1 << (flags & 3) for
one-of and numeric, 1 for a checkbox, the containers times the option
size for an ordered list, 2 x the maximum size for strings and passwords.
"""
import json
import struct
import sys

PKG_FORMS, PKG_STRINGS, PKG_END = 0x02, 0x04, 0xDF
QUESTIONS = {0x05, 0x06, 0x07, 0x08, 0x0C, 0x0F, 0x1A, 0x1B, 0x1C, 0x23}
OP_FORM, OP_ONE_OF_OPTION, OP_FORM_SET, OP_END, OP_VARSTORE, OP_GUID = 0x01, 0x09, 0x0E, 0x29, 0x24, 0x5F


def guid_text(b):
    d1, d2, d3 = struct.unpack_from('<IHH', b)
    return '%08x-%04x-%04x-%s-%s' % (d1, d2, d3, b[8:10].hex(), b[10:16].hex())


def u16(b, o):
    return struct.unpack_from('<H', b, o)[0]


def width(op, body, following):
    code = op[0]
    if code in (0x05, 0x07):
        return 1 << (op[13] & 3)
    if code == 0x06:
        return 1
    if code == 0x1C:
        return 2 * op[14]
    if code == 0x08:
        return 2 * u16(op, 15)
    if code == 0x23:
        if following and following[0] == OP_ONE_OF_OPTION:
            return op[13] * {0: 1, 1: 2, 2: 4, 3: 8}.get(following[5], 8)
        return 0
    return 0


def opcodes(pkg):
    """(offset, opcode bytes) of a forms package, after its 4-byte header."""
    out, at = [], 4
    while at + 2 <= len(pkg):
        n = pkg[at + 1] & 0x7F
        if n < 2 or at + n > len(pkg):
            break
        out.append(pkg[at:at + n])
        at += n
    return out


OPCODE_COUNT = {}


def walk_forms(pkg):
    ops = opcodes(pkg)
    for op in ops:
        OPCODE_COUNT[op[0]] = OPCODE_COUNT.get(op[0], 0) + 1
    formsets, stack = [], []
    fs = form = None
    for i, op in enumerate(ops):
        code, scope = op[0], op[1] & 0x80
        if code == OP_FORM_SET and fs is None:
            fs = {'guid': guid_text(op[2:18]), 'title': u16(op, 18), 'help': u16(op, 20), 'class': 0,
                  'subclass': 0, 'varstores': [], 'forms': []}
            formsets.append(fs)
        elif fs is not None and code == OP_GUID and len(op) >= 21:
            if op[18] == 3:
                fs['class'] = u16(op, 19)
            elif op[18] == 4:
                fs['subclass'] = u16(op, 19)
        elif fs is not None and code == OP_VARSTORE:
            name = op[22:].split(b'\0')[0].decode('latin-1')
            fs['varstores'].append({'guid': guid_text(op[2:18]), 'id': u16(op, 18), 'size': u16(op, 20),
                                    'name': name})
        elif fs is not None and code == OP_FORM:
            form = {'id': u16(op, 2), 'title': u16(op, 4), 'questions': []}
            fs['forms'].append(form)
        elif form is not None and code in QUESTIONS:
            nxt = ops[i + 1] if i + 1 < len(ops) else b''
            form['questions'].append({'op': code, 'prompt': u16(op, 2), 'help': u16(op, 4), 'qid': u16(op, 6),
                                      'varstore': u16(op, 8), 'offset': u16(op, 10),
                                      'width': width(op, pkg, nxt)})
        elif code == 0x03 and form is not None:
            pass
        if scope:
            stack.append(code)
        elif code == OP_END and stack:
            closed = stack.pop()
            if closed == OP_FORM:
                form = None
            elif closed == OP_FORM_SET:
                fs = form = None
    return formsets


def read_ucs2(b, at):
    out = []
    while at + 2 <= len(b):
        c = u16(b, at)
        at += 2
        if c == 0:
            return ''.join(out), at
        out.append(chr(c))
    raise ValueError('unterminated string')


def walk_strings(pkg):
    hdr = struct.unpack_from('<I', pkg, 4)[0]
    lang = pkg[46:].split(b'\0')[0].decode('ascii')
    strings, sid, at = {}, 1, hdr
    while at < len(pkg):
        t = pkg[at]
        at += 1
        if t == 0x00:
            break
        if t == 0x14:
            strings[sid], at = read_ucs2(pkg, at)
            sid += 1
        elif t == 0x16:
            count = u16(pkg, at)
            at += 2
            for _ in range(count):
                strings[sid], at = read_ucs2(pkg, at)
                sid += 1
        elif t == 0x21:
            sid += u16(pkg, at)
            at += 2
        elif t == 0x22:
            sid += pkg[at]
            at += 1
        else:
            raise ValueError('string block 0x%02x not read here' % t)
    return {'language': lang, 'strings': strings}


def walk(db):
    lists, at = [], 0
    while at + 20 <= len(db):
        size = struct.unpack_from('<I', db, at + 16)[0]
        if size < 20:
            break
        body = db[at:at + size]
        entry = {'guid': guid_text(body[:16]), 'forms': [], 'strings': [], 'types': []}
        p = 20
        while p + 4 <= len(body):
            word = struct.unpack_from('<I', body, p)[0]
            length, ptype = word & 0xFFFFFF, word >> 24
            if length < 4:
                break
            pkg = body[p:p + length]
            entry['types'].append(ptype)
            if ptype == PKG_FORMS:
                entry['forms'].append(walk_forms(pkg))
            elif ptype == PKG_STRINGS:
                entry['strings'].append(walk_strings(pkg))
            p += length
            if ptype == PKG_END:
                break
        lists.append(entry)
        at += size
    return lists


def print_lines(lists):
    """The form the C++ tests read: per list, its strings, and the first form
    set of its first forms package (the one the setup tool walks)."""
    for n, l in enumerate(lists):
        print('L %d %s' % (n, l['guid']))
        for s in l['strings']:
            for sid, text in sorted(s['strings'].items()):
                print('T %d %s %d %s' % (n, s['language'], sid, text.encode('utf-16-le').hex() or '-'))
        if not l['forms'] or not l['forms'][0]:
            continue
        fs = l['forms'][0][0]
        print('C %d %d' % (n, fs['class']))
        for v in fs['varstores']:
            print('V %d %d %s' % (n, v['id'], v['name']))
        for i, form in enumerate(fs['forms']):
            for q in form['questions']:
                print('Q %d %d %d %d %d %d %d %d %d' % (n, i, q['op'], q['prompt'], q['help'], q['qid'],
                                                       q['varstore'], q['offset'], q['width']))
    for code, count in sorted(OPCODE_COUNT.items()):
        print('O %d %d' % (code, count))


def main():
    db = open(sys.argv[1], 'rb').read()
    lists = walk(db)
    if '--lines' in sys.argv:
        print_lines(lists)
        return
    if '--json' in sys.argv:
        json.dump(lists, sys.stdout, ensure_ascii=False)
        return
    for n, l in enumerate(lists):
        print('list %d %s types %s' % (n, l['guid'], ' '.join('%02x' % t for t in l['types'])))
        for f in l['forms']:
            for fs in f:
                count = sum(len(x['questions']) for x in fs['forms'])
                print('  formset %s class %d forms %d questions %d varstores %s' % (
                    fs['guid'], fs['class'], len(fs['forms']), count,
                    ' '.join('%s/%d/%d' % (v['name'], v['id'], v['size']) for v in fs['varstores'])))
        for s in l['strings']:
            print('  strings %s ids %d' % (s['language'], len(s['strings'])))


if __name__ == '__main__':
    main()
