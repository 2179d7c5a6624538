"""Formula child of the Quorvel engine: lays out formulas with matplotlib.

A request is one JSON object {"fonts": {family: [regular, italic, bold,
bold italic font file paths]}, "items": [{"src", "family"}]}; its answer
is one JSON object {"results": [...]} with one result per item, in order:
{"ok": true, "width": em, "segments": [[op, coords...], ...]} with the
baseline at y = 0 and y upwards, all in em, or {"ok": false, "error": text}.

Run without arguments it reads one request from standard input and writes
its answer. With --serve it stays running for the engine: once matplotlib
is loaded it writes the line {"ready": true} (or {"ready": false, "error":
text} and ends), then answers each request line with one answer line, and
ends when its standard input closes.
"""
import json
import sys


class Typesetter:
    def __init__(self):
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib import font_manager, rcParams
        from matplotlib.font_manager import FontProperties
        from matplotlib.path import Path
        from matplotlib.textpath import TextPath, text_to_path

        self.font_manager = font_manager
        self.rcParams = rcParams
        self.FontProperties = FontProperties
        self.Path = Path
        self.TextPath = TextPath
        # The width is asked of the converter TextPath uses, so that its
        # parse of the formula is the one TextPath then finds in the
        # parser's cache: each formula is parsed once.
        self.to_path = text_to_path
        self.added = set()
        self.font_names = {}

    def names(self, fonts):
        names = {}
        for family, files in (fonts or {}).items():
            for path in files:
                if path in self.added:
                    continue
                try:
                    self.font_manager.fontManager.addfont(path)
                    self.added.add(path)
                except Exception:
                    pass
            if files and files[0] not in self.font_names:
                try:
                    self.font_names[files[0]] = self.FontProperties(fname=files[0]).get_name()
                except Exception:
                    pass
            if files and files[0] in self.font_names:
                names[family] = self.font_names[files[0]]
        return names

    def answer(self, request):
        names = self.names(request.get("fonts"))
        results = []
        for item in request.get("items") or []:
            try:
                results.append(self.one(item, names))
            except Exception as e:
                results.append({"ok": False, "error": "%s: %s" % (type(e).__name__, str(e)[:300])})
        return {"results": results}

    def one(self, item, names):
        Path, rcParams = self.Path, self.rcParams
        src = item.get("src", "")
        family = item.get("family") or "serif"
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
        prop = self.FontProperties(family=name, size=1)
        text = "$" + src + "$"
        width, _height, _descent = self.to_path.get_text_width_height_descent(text, prop, ismath=True)
        path = self.TextPath((0, 0), text, size=1, prop=prop)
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
        return {"ok": True, "width": float(width), "segments": segments}


def write(obj):
    # json.dumps takes the C encoder; json.dump would not.
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def serve():
    try:
        typesetter = Typesetter()
    except Exception as e:
        write({"ready": False, "error": "%s: %s" % (type(e).__name__, str(e)[:300])})
        return
    write({"ready": True})
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("a request is an object")
        except ValueError as e:
            write({"error": "%s: %s" % (type(e).__name__, str(e)[:300])})
            continue
        write(typesetter.answer(request))


def main():
    if sys.argv[1:] == ["--serve"]:
        serve()
        return
    request = json.load(sys.stdin)
    json.dump(Typesetter().answer(request), sys.stdout)


if __name__ == "__main__":
    main()
