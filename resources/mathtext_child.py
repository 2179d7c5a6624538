"""Formula child of the Quorvel engine: lays out formulas with matplotlib.

Reads one JSON object on standard input: {"fonts": {family: [regular,
italic, bold, bold italic font file paths]}, "items": [{"src", "family"}]}.
Writes one JSON object {"results": [...]} with one result per item, in order:
{"ok": true, "width": em, "segments": [[op, coords...], ...]} with the
baseline at y = 0 and y upwards, all in em, or {"ok": false, "error": text}.
"""
import json
import sys


def main():
    request = json.load(sys.stdin)
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import font_manager, rcParams
    from matplotlib.font_manager import FontProperties
    from matplotlib.path import Path
    from matplotlib.textpath import TextPath, TextToPath

    names = {}
    for family, files in (request.get("fonts") or {}).items():
        for path in files:
            try:
                font_manager.fontManager.addfont(path)
            except Exception:
                pass
        try:
            names[family] = FontProperties(fname=files[0]).get_name()
        except Exception:
            pass

    to_path = TextToPath()
    results = []
    for item in request.get("items") or []:
        src = item.get("src", "")
        family = item.get("family") or "serif"
        try:
            if family.startswith("face:"):
                name = family[5:].strip()
            else:
                name = names.get(family) or names.get("serif") or "DejaVu Serif"
            rcParams["mathtext.fontset"] = "custom"
            rcParams["mathtext.rm"] = name
            rcParams["mathtext.it"] = name + ":italic"
            rcParams["mathtext.bf"] = name + ":bold"
            rcParams["mathtext.sf"] = name
            rcParams["mathtext.tt"] = name
            rcParams["mathtext.cal"] = name + ":italic"
            prop = FontProperties(family=name, size=1)
            text = "$" + src + "$"
            width, _height, _descent = to_path.get_text_width_height_descent(text, prop, ismath=True)
            path = TextPath((0, 0), text, size=1, prop=prop)
            segments = []
            verts = path.vertices
            codes = list(path.codes) if path.codes is not None else []
            i = 0
            while i < len(codes):
                code = codes[i]
                if code == Path.MOVETO:
                    segments.append(["M", float(verts[i][0]), float(verts[i][1])])
                    i += 1
                elif code == Path.LINETO:
                    segments.append(["L", float(verts[i][0]), float(verts[i][1])])
                    i += 1
                elif code == Path.CURVE3:
                    # Written as a cubic with the same curve.
                    x0, y0 = float(verts[i - 1][0]), float(verts[i - 1][1])
                    qx, qy = float(verts[i][0]), float(verts[i][1])
                    x, y = float(verts[i + 1][0]), float(verts[i + 1][1])
                    segments.append(["C", x0 + 2 / 3 * (qx - x0), y0 + 2 / 3 * (qy - y0),
                                     x + 2 / 3 * (qx - x), y + 2 / 3 * (qy - y), x, y])
                    i += 2
                elif code == Path.CURVE4:
                    segments.append(["C"] + [float(v) for p in verts[i:i + 3] for v in p])
                    i += 3
                elif code == Path.CLOSEPOLY:
                    segments.append(["Z"])
                    i += 1
                else:
                    i += 1
            results.append({"ok": True, "width": float(width), "segments": segments})
        except Exception as e:
            results.append({"ok": False, "error": "%s: %s" % (type(e).__name__, str(e)[:300])})
    json.dump({"results": results}, sys.stdout)


if __name__ == "__main__":
    main()
