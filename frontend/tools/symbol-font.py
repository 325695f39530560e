#!/usr/bin/python3
"""Builds fonts/MavelinSymbols.woff2: the arrows, shapes, stars and marks the page writes as
text, cut from DejaVu Sans (fonts-dejavu-core) and renamed, so that they look the same on
every machine instead of coming from whichever system font has the glyph.

Run from frontend/ after adding a symbol to the sources; it prints the unicode-range for
the font's @font-face rule in src/app.css. Needs python3-fonttools and python3-brotli.
"""
import pathlib
import sys
import unicodedata

from fontTools import subset
from fontTools.ttLib import TTFont

SOURCE = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf'
FAMILY = 'Mavelin Symbols'
OUT = pathlib.Path('fonts/MavelinSymbols.woff2')


def is_symbol(ch: str) -> bool:
    # Arrows up to the supplemental arrows and miscellaneous symbols; the text fonts carry
    # the punctuation below U+2190.
    return 0x2190 <= ord(ch) <= 0x2BFF and not unicodedata.category(ch).startswith('L')


def wanted() -> list[int]:
    found = set()
    for p in pathlib.Path('src').rglob('*'):
        if p.is_file() and p.suffix in ('.svelte', '.ts', '.js', '.json'):
            found.update(ord(c) for c in p.read_text(encoding='utf-8') if is_symbol(c))
    return sorted(found)


def ranges(points: list[int]) -> str:
    out, start, prev = [], None, None
    for p in points + [None]:
        if start is not None and p == prev + 1:
            prev = p
            continue
        if start is not None:
            out.append(f'U+{start:04X}' if start == prev else f'U+{start:04X}-{prev:04X}')
        start = prev = p
    return ', '.join(out)


def main() -> int:
    points = wanted()
    cmap = TTFont(SOURCE).getBestCmap()
    missing = [p for p in points if p not in cmap]
    points = [p for p in points if p in cmap]
    opts = subset.Options()
    opts.flavor = 'woff2'
    opts.layout_features = []
    opts.name_IDs = []
    opts.hinting = False
    font = TTFont(SOURCE)
    sub = subset.Subsetter(opts)
    sub.populate(unicodes=points)
    sub.subset(font)
    # A changed Bitstream Vera font must carry another name.
    names = font['name']
    for rec in list(names.names):
        names.removeNames(nameID=rec.nameID)
    for nid, text in ((0, 'Copyright (c) 2003 by Bitstream, Inc. DejaVu changes are in public domain.'),
                      (1, FAMILY), (2, 'Regular'), (3, FAMILY), (4, FAMILY), (6, FAMILY.replace(' ', ''))):
        names.setName(text, nid, 3, 1, 0x409)
    OUT.parent.mkdir(exist_ok=True)
    font.flavor = 'woff2'
    font.save(OUT)
    print(ranges(points))
    for p in missing:
        print(f'no glyph: U+{p:04X} {unicodedata.name(chr(p), "?")}', file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main())
