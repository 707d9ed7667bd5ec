#!/usr/bin/env python3
"""Generates the terminal's codepoint property table from the Unicode data
files of Debian's unicode-data package (/usr/share/unicode).

Each codepoint gets a 16-bit property value: width (bits 0-1), zero width
inside a grapheme (bit 2), grapheme break class without controls (bits 3-7)
and emoji variation-selector base (bit 8). The values are stored in three
stages: one u16 per 256-codepoint block pointing into deduplicated blocks of
u8 indexes into the list of distinct values.

Usage: tools/gen_unicode_tables.py [UNICODE_DIR] > src/terminal/primitives/unicode/props_table.cpp
The output is committed; the build never runs this script.
"""
import os
import re
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
MAX = 0x110000

CLASSES = [
    "other", "prepend", "regional_indicator", "spacing_mark", "l", "v", "t", "lv", "lvt",
    "zwj", "zwnj", "extended_pictographic", "emoji_modifier_base", "emoji_modifier",
    "indic_conjunct_break_extend", "indic_conjunct_break_linker_extend",
    "indic_conjunct_break_linker_other", "indic_conjunct_break_consonant",
]
CLASS = {name: i for i, name in enumerate(CLASSES)}

# Scripts whose viramas link consonants into one cluster (InCB).
INCB_SCRIPTS = {"Bengali", "Devanagari", "Gujarati", "Malayalam", "Oriya", "Telugu"}


def find(name):
    for sub in ("", "auxiliary", "emoji"):
        p = os.path.join(UCD, sub, name)
        if os.path.exists(p):
            return p
    raise SystemExit(f"missing {name} under {UCD}")


def ranges(name):
    """Yields (first, last, fields) for every data line of a UCD file."""
    with open(find(name), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            cps = fields[0].split("..")
            first = int(cps[0], 16)
            last = int(cps[-1], 16)
            yield first, last, fields[1:]


def prop_set(name, prop):
    s = set()
    for a, b, fields in ranges(name):
        if fields and fields[0] == prop:
            s.update(range(a, b + 1))
    return s


def prop_map(name):
    m = {}
    for a, b, fields in ranges(name):
        for cp in range(a, b + 1):
            m[cp] = fields[0]
    return m


def general_categories():
    gc = {}
    with open(find("UnicodeData.txt"), encoding="utf-8") as f:
        pending = None
        for line in f:
            parts = line.split(";")
            cp = int(parts[0], 16)
            name, cat = parts[1], parts[2]
            if name.endswith(", First>"):
                pending = cp
                continue
            if name.endswith(", Last>") and pending is not None:
                for c in range(pending, cp + 1):
                    gc[c] = cat
                pending = None
                continue
            gc[cp] = cat
    return gc


def main():
    gc = general_categories()
    eaw = prop_map("EastAsianWidth.txt")
    gcb = prop_map("GraphemeBreakProperty.txt")
    scripts = prop_map("Scripts.txt")
    isc = prop_map("IndicSyllabicCategory.txt")
    dicp = prop_set("DerivedCoreProperties.txt", "Default_Ignorable_Code_Point")
    emoji_pres = prop_set("emoji-data.txt", "Emoji_Presentation")
    ext_pict = prop_set("emoji-data.txt", "Extended_Pictographic")
    mod_base = prop_set("emoji-data.txt", "Emoji_Modifier_Base")
    modifier = prop_set("emoji-data.txt", "Emoji_Modifier")
    vs_base = set()
    with open(find("emoji-variation-sequences.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                vs_base.add(int(line.split(";")[0].split()[0], 16))

    def width(cp):
        cat = gc.get(cp, "Cn")
        g = gcb.get(cp)
        if cat in ("Cc", "Zl", "Zp", "Mn", "Me") or cp in dicp or g in ("V", "T"):
            return 0
        if eaw.get(cp) in ("W", "F") or cp in emoji_pres or g in ("L", "LV", "LVT"):
            return 2
        return 1

    def klass(cp):
        if cp == 0x200C:
            return CLASS["zwnj"]
        if cp == 0x200D:
            return CLASS["zwj"]
        if cp in modifier:
            return CLASS["emoji_modifier"]
        if cp in mod_base:
            return CLASS["emoji_modifier_base"]
        if cp in ext_pict:
            return CLASS["extended_pictographic"]
        g = gcb.get(cp)
        simple = {"Regional_Indicator": "regional_indicator", "Prepend": "prepend",
                  "SpacingMark": "spacing_mark", "L": "l", "V": "v", "T": "t", "LV": "lv",
                  "LVT": "lvt"}
        if g in simple:
            return CLASS[simple[g]]
        in_script = scripts.get(cp) in INCB_SCRIPTS
        if in_script and isc.get(cp) == "Virama":
            return CLASS["indic_conjunct_break_linker_extend"]
        if in_script and isc.get(cp) == "Consonant":
            return CLASS["indic_conjunct_break_consonant"]
        if g == "Extend":
            return CLASS["indic_conjunct_break_extend"]
        return CLASS["other"]

    values = []
    index = {}
    per_cp = bytearray(MAX)
    for cp in range(MAX):
        w = width(cp)
        k = klass(cp)
        zwg = 1 if (w == 0 or k in (CLASS["prepend"], CLASS["emoji_modifier"])) else 0
        v = w | zwg << 2 | k << 3 | (1 if cp in vs_base else 0) << 8
        if v not in index:
            index[v] = len(values)
            values.append(v)
        per_cp[cp] = index[v]
    spare = 1 | 1 << 2  # width 1, zero width in a grapheme, other: carried by no codepoint
    if spare not in index:
        index[spare] = len(values)
        values.append(spare)
    assert len(values) < 256

    stage1 = []
    stage2 = []
    blocks = {}
    for b in range(MAX // 256):
        block = bytes(per_cp[b * 256:(b + 1) * 256])
        if block not in blocks:
            blocks[block] = len(stage2)
            stage2.extend(block)
        stage1.append(blocks[block])

    out = sys.stdout
    out.write("// Generated by tools/gen_unicode_tables.py from the Unicode data files; do not edit.\n")
    out.write(f"// Source: {os.path.basename(find('DerivedCoreProperties.txt'))} of "
              f"{UCD}, {len(values)} distinct values, {len(stage2)} stage-2 entries.\n")
    out.write('#include "terminal/primitives/unicode/props.h"\n\nnamespace kel::terminal::unicode {\n\n')
    out.write(f"const std::uint16_t kStage1[{len(stage1)}] = {{\n")
    for i in range(0, len(stage1), 16):
        out.write("    " + ", ".join(str(x) for x in stage1[i:i + 16]) + ",\n")
    out.write("};\n\n")
    out.write(f"const std::uint8_t kStage2[{len(stage2)}] = {{\n")
    for i in range(0, len(stage2), 32):
        out.write("    " + ",".join(str(x) for x in stage2[i:i + 32]) + ",\n")
    out.write("};\n\n")
    out.write(f"const std::uint16_t kStage3[{len(values)}] = {{\n")
    out.write("    " + ", ".join(f"0x{v:03x}" for v in values) + ",\n};\n\n")
    out.write(f"const std::size_t kStage2Len = {len(stage2)};\nconst std::size_t kStage3Len = {len(values)};\n\n")
    out.write("}  // namespace kel::terminal::unicode\n")


if __name__ == "__main__":
    main()
