"""Reads a PDF through qpdf's JSON form and checks every embedded Type0
font with fontTools: for each code of its ToUnicode map with a one-character
text, the glyph the subset draws for that code (the subset glyph id for
CIDFontType2, the CID for CIDFontType0) has the same outline as the glyph of
that character in the original font file under FONTS_DIR.

Usage: pdffont_glyphs.py FILE.pdf FONTS_DIR; prints {checked, mismatches}."""
import base64
import io
import json
import os
import re
import subprocess
import sys

from fontTools.cffLib import CFFFontSet
from fontTools.pens.recordingPen import DecomposingRecordingPen, RecordingPen
from fontTools.ttLib import TTCollection, TTFont


def objects(pdf):
    out = subprocess.run(["qpdf", "--json=2", "--json-stream-data=inline", "--decode-level=generalized",
                          "--json-key=qpdf", pdf], capture_output=True, check=True).stdout
    return json.loads(out)["qpdf"][1]


def ref(objs, r):
    return objs["obj:" + r]


def stream_bytes(objs, r):
    return base64.b64decode(ref(objs, r)["stream"]["data"])


def tounicode(data):
    out = {}
    blocks = b"".join(re.findall(rb"beginbfchar(.*?)endbfchar", data, re.S))
    for code, text in re.findall(rb"<([0-9A-F]{4})> <([0-9A-F]*)>", blocks):
        out[int(code, 16)] = bytes.fromhex(text.decode()).decode("utf-16-be")
    return out


def faces(fonts_dir):
    by_name = {}
    for root, _, files in os.walk(fonts_dir):
        for f in files:
            path = os.path.join(root, f)
            if f.lower().endswith(".ttc"):
                for font in TTCollection(path).fonts:
                    by_name[font["name"].getDebugName(6)] = font
            elif f.lower().endswith((".ttf", ".otf")):
                font = TTFont(path)
                by_name[font["name"].getDebugName(6)] = font
    return by_name


def outline(glyphset, name):
    pen = DecomposingRecordingPen(glyphset)
    glyphset[name].draw(pen)
    return [(op, tuple(tuple(round(v, 3) for v in pt) for pt in args)) for op, args in pen.value]


def main():
    pdf, fonts_dir = sys.argv[1], sys.argv[2]
    objs = objects(pdf)
    originals = faces(fonts_dir)
    checked, mismatches = [], []
    for key, obj in objs.items():
        value = obj.get("value")
        if not isinstance(value, dict) or value.get("/Subtype") != "/Type0":
            continue
        base = value["/BaseFont"][1:]
        psname = base.split("+", 1)[1]
        original = originals[psname]
        cmap = original.getBestCmap()
        cid = ref(objs, value["/DescendantFonts"][0])["value"]
        desc = ref(objs, cid["/FontDescriptor"])["value"]
        mapping = tounicode(stream_bytes(objs, value["/ToUnicode"]))
        if cid["/Subtype"] == "/CIDFontType2":
            sub = TTFont(io.BytesIO(stream_bytes(objs, desc["/FontFile2"])))
            order = sub.getGlyphOrder()
            sub_set, orig_set = sub.getGlyphSet(), original.getGlyphSet()
            for code, text in mapping.items():
                if len(text) != 1:
                    continue
                checked.append(text)
                if outline(sub_set, order[code]) != outline(orig_set, cmap[ord(text)]):
                    mismatches.append([base, code, text])
        else:
            cff = CFFFontSet()
            cff.decompile(io.BytesIO(stream_bytes(objs, desc["/FontFile3"])), None)
            sub_cs = cff[cff.fontNames[0]].CharStrings
            orig_cs = original["CFF "].cff[original["CFF "].cff.fontNames[0]].CharStrings
            for code, text in mapping.items():
                if len(text) != 1:
                    continue
                checked.append(text)
                name = "cid%05d" % code
                orig_name = cmap[ord(text)]
                a, b = RecordingPen(), RecordingPen()
                sub_cs[name].draw(a)
                orig_cs[orig_name].draw(b)
                if name != orig_name or a.value != b.value:
                    mismatches.append([base, code, text])
    print(json.dumps({"checked": checked, "mismatches": mismatches}, ensure_ascii=False))


if __name__ == "__main__":
    main()
