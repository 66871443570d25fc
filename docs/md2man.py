#!/usr/bin/env python3
"""Turns one of our manual pages from its markdown (docs/*.1.md) into man
roff: headings, paragraphs, indented blocks, pipe tables, definition
lists (a line, then ": text") and "- " lists, with `code` and **bold**
in bold.  Only what those pages use.

    md2man.py SOURCE.md TITLE SECTION OUTPUT
"""
import re
import sys

src, title, section, out = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
lines = open(src).read().split('\n')
o = ['.TH %s %s "" "libmortix" "User Commands"' % (title, section)]
def esc(t):
    t = t.replace('\\', '\\e')
    # inline code and emphasis
    t = re.sub(r'`([^`]+)`', r'\\fB\1\\fR', t)
    t = re.sub(r'\*\*([^*]+)\*\*', r'\\fB\1\\fR', t)
    t = t.replace('…', '...').replace('–', '-')
    return t
def line_out(t):
    t = esc(t)
    if t.startswith('.') or t.startswith("'"):
        t = '\\&' + t
    o.append(t)
i = 0
in_table = False
while i < len(lines):
    l = lines[i]
    if l.startswith('# '):
        i += 1; continue
    if l.startswith('## '):
        o.append('.SH ' + l[3:].upper()); i += 1; continue
    if l.startswith('### '):
        o.append('.SS "' + esc(l[4:]) + '"'); i += 1; continue
    if l.startswith('    ') and (i == 0 or lines[i-1].strip() == '' or lines[i-1].startswith('    ')):
        o.append('.PP'); o.append('.nf'); o.append('.RS 4')
        while i < len(lines) and (lines[i].startswith('    ') or (lines[i].strip() == '' and i + 1 < len(lines) and lines[i+1].startswith('    '))):
            t = lines[i][4:].replace('\\', '\\e')
            if t.startswith('.'):
                t = '\\&' + t
            o.append(t); i += 1
        o.append('.RE'); o.append('.fi'); continue
    if l.startswith('|'):
        rows = []
        while i < len(lines) and lines[i].startswith('|'):
            cells = [c.strip() for c in lines[i].strip().strip('|').split('|')]
            if not all(re.fullmatch(r':?-+:?', c) for c in cells):
                rows.append(cells)
            i += 1
        o.append('.TS'); o.append('tab(@) allbox;')
        o.append(' '.join(['lb'] * len(rows[0])))
        o.append(' '.join(['l'] * (len(rows[0]) - 1) + ['lx']) + '.')
        for r in rows:
            o.append('@'.join('T{\n' + esc(c) + '\nT}' for c in r))
        o.append('.TE'); continue
    if l.strip() == '':
        i += 1; continue
    if i + 1 < len(lines) and lines[i+1].startswith(': '):
        o.append('.TP'); line_out(l); i += 1
        line_out(lines[i][2:]); i += 1
        while i < len(lines) and lines[i].startswith('  ') and lines[i].strip():
            line_out(lines[i].strip()); i += 1
        continue
    if l.startswith('- '):
        o.append('.IP \\(bu 2'); line_out(l[2:]); i += 1
        while i < len(lines) and lines[i].startswith('  ') and lines[i].strip():
            line_out(lines[i].strip()); i += 1
        continue
    o.append('.PP')
    while i < len(lines) and lines[i].strip() and not lines[i].startswith(('#', '|', '- ')) and not (lines[i].startswith('    ')):
        line_out(lines[i].strip()); i += 1
with open(out, 'w') as f:
    f.write('\n'.join(o) + '\n')
