#!/usr/bin/env python3
"""Writes resources/canvas_coverage.json from the approved faces.

The web interface and the pre-flight checks decide which face layer draws a
character from this table instead of opening fonts. It is made here, from the
real font files of the allowlist, with fontTools (no engine code), so that the
table and the engine's drawing path stay two readings of the same faces:
  primary  - code points every Latin face of the allowlist draws,
  cjk      - code points every CJK face draws,
  fallback - always empty (the approved faces have no implicit fallback).
Each layer is a list of closed ranges [first, last], ascending.

Usage: make_canvas_coverage.py [--allowlist resources/fonts_allowlist.json]
                               [--out resources/canvas_coverage.json] [--check]
--check compares the file with what the faces give now and exits 1 on a
difference (the faces were updated and the table must be made again).
"""
import argparse
import hashlib
import json
import os
import sys

from fontTools.ttLib import TTFont, TTCollection

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CJK_FAMILIES = {"cjk", "cjk-serif"}


def face_cmap(path, face_index):
    if path.lower().endswith((".ttc", ".otc")):
        font = TTCollection(path, lazy=True).fonts[face_index]
    else:
        font = TTFont(path, lazy=True)
    cps = set()
    for table in font["cmap"].tables:
        if table.isUnicode():
            cps.update(table.cmap.keys())
    return cps


def ranges(cps):
    out = []
    for cp in sorted(cps):
        if out and cp == out[-1][1] + 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest()


def build(allowlist_path):
    with open(allowlist_path, encoding="utf-8") as f:
        allow = json.load(f)
    primary = cjk = None
    faces = {}
    for face_id, face in sorted(allow["faces"].items()):
        path = face["source"]["path"]
        digest = sha256(path)
        if digest != face["sha256"]:
            sys.exit(f"{face_id}: {path} has sha256 {digest}, the allowlist says {face['sha256']}")
        cps = face_cmap(path, int(face.get("face_index", 0)))
        if face["family"] in CJK_FAMILIES:
            cjk = cps if cjk is None else cjk & cps
        else:
            primary = cps if primary is None else primary & cps
        faces[face_id] = digest
    return {
        "schema": 1,
        "faces": faces,
        "layers": {
            "primary": ranges(primary or set()),
            "cjk": ranges(cjk or set()),
            "fallback": [],
        },
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--allowlist", default=os.path.join(ROOT, "resources", "fonts_allowlist.json"))
    ap.add_argument("--out", default=os.path.join(ROOT, "resources", "canvas_coverage.json"))
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    table = build(a.allowlist)
    text = json.dumps(table, separators=(",", ":"), sort_keys=True) + "\n"
    if a.check:
        with open(a.out, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit(f"{a.out} differs from the approved faces; run {os.path.basename(__file__)}")
        return
    tmp = a.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
