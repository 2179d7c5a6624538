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

A request of many formulas is shared out: this process forks helpers that,
like it, take the next formula from a common queue until none is left,
each on another core, and hand their results back through a pipe. They are
forked at once, also before this process has laid out any formula: each
then builds the parser and loads the fonts itself, beside the others,
rather than all of them waiting for this process to do it. A formula is
laid out the same whatever was laid out before it in a process, so the
answer is the same; what a helper that cannot be started or does not
answer took is done here.
"""
import gc
import json
import os
import sys
import types

# Formulas below which a batch is not shared out, and the most helpers.
MIN_SHARE = 6
MAX_HELPERS = 7


def import_font_manager():
    """matplotlib's font manager, and whether the system's fonts were left
    out of its list.

    Where matplotlib has no font list saved yet (a fresh configuration
    folder), it builds one on import by opening every font of the system,
    which takes longer than laying out a page of formulas. A formula is set
    in the font files its request names, with matplotlib's own TrueType
    fonts to fall back on, so the list is then made of matplotlib's own
    TrueType fonts alone, and not saved (matplotlib builds its whole list
    the next time it needs one). The system's fonts join the list once a
    request names a font face (Typesetter.system_fonts). A list that is
    saved is read as matplotlib reads it."""
    left_out = []

    def hook(frame, event, arg):
        if (event != "call" or frame.f_code.co_name != "_load_fontmanager"
                or frame.f_globals.get("__name__") != "matplotlib.font_manager"):
            return
        sys.setprofile(None)
        g = frame.f_globals
        try:
            saved = os.path.join(g["mpl"].get_cachedir(), "fontlist-v%s.json" % g["FontManager"].__version__)
            find, dump = g["findSystemFonts"], g["json_dump"]
        except Exception:
            return
        if os.path.exists(saved):
            return

        def own_fonts(fontpaths=None, fontext="ttf"):
            if fontpaths is None or fontext == "afm":
                return []
            return find(fontpaths, fontext)

        g["findSystemFonts"] = own_fonts
        g["json_dump"] = lambda data, filename: None
        left_out.append((g, find, dump))

    sys.setprofile(hook)
    try:
        from matplotlib import font_manager
    finally:
        sys.setprofile(None)
        for g, find, dump in left_out:
            g["findSystemFonts"], g["json_dump"] = find, dump
    return font_manager, bool(left_out)


AGG = "matplotlib.backends.backend_agg"


class ModuleOnDemand(types.ModuleType):
    """Stands in for a module that matplotlib imports but no formula uses:
    the real module is imported in its place (in sys.modules and in its
    package) the first time something of it is asked for, so it costs
    nothing until then."""

    def real(self):
        import importlib
        name = self.__name__
        if sys.modules.get(name) is self:
            del sys.modules[name]
        package, _, leaf = name.rpartition(".")
        parent = sys.modules.get(package) if package else None
        # Read from the package's own names: a package that loads its parts
        # when first asked for would otherwise be asked here.
        if parent is not None and vars(parent).get(leaf) is self:
            delattr(parent, leaf)
        return importlib.import_module(name)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return getattr(self.real(), name)

    def class_on_demand(self, name):
        """A stand-in for one of the module's classes, for a name imported
        from it by name: calling it imports the module and makes an instance
        of the real class."""
        module = self

        def make(cls, *args, **kwargs):
            return getattr(module.real(), name)(*args, **kwargs)

        return type(name, (), {"__new__": make, "__module__": self.__name__})


class RasterBackendOnDemand(ModuleOnDemand):
    """Stands in for matplotlib's raster backend, which its formula parser
    imports for the hinting flag of raster output alone: formulas are made
    into outlines here, so the backend (and the whole drawing machinery it
    imports, a third of the time to the first formula) is loaded only when
    something else of it is asked for."""

    def __init__(self):
        super().__init__(AGG)

    def get_hinting_flag(self):
        import matplotlib
        from matplotlib import ft2font
        mapping = {
            "default": ft2font.LOAD_DEFAULT, "no_autohint": ft2font.LOAD_NO_AUTOHINT,
            "force_autohint": ft2font.LOAD_FORCE_AUTOHINT, "no_hinting": ft2font.LOAD_NO_HINTING,
            True: ft2font.LOAD_FORCE_AUTOHINT, False: ft2font.LOAD_NO_HINTING, "either": ft2font.LOAD_DEFAULT,
            "native": ft2font.LOAD_NO_AUTOHINT, "auto": ft2font.LOAD_FORCE_AUTOHINT, "none": ft2font.LOAD_NO_HINTING,
        }
        value = matplotlib.rcParams["text.hinting"]
        if value in mapping:
            return mapping[value]
        return self.real().get_hinting_flag()


# Modules that matplotlib imports at its start and no formula uses, by name,
# with the names imported from each one by name. The image library's modules
# that matplotlib's colour module imports for writing a colormap as PNG (a
# tenth of matplotlib's import).
IMAGE_MODULES = (("PIL.Image", ()), ("PIL.PngImagePlugin", ("PngInfo",)))
# The TeX machinery that the text path converter imports for text set by TeX
# alone (formulas are set by matplotlib's own parser here).
TEX_MODULES = (("matplotlib.texmanager", ("TexManager",)), ("matplotlib.dviread", ()))
# The parts of numpy that its package imports whole at its start, where it
# does (random numbers, polynomials, Fourier transforms, the ctypes helpers:
# a tenth of matplotlib's import).
NUMPY_MODULES = (("numpy.random", ()), ("numpy.polynomial", ()), ("numpy.fft", ()), ("numpy.ctypeslib", ()))


class ColormapsOnDemand(ModuleOnDemand):
    """Stands in for matplotlib's colormap module while matplotlib's package
    is imported: the package takes the registry of colormaps from it (built
    at the module's import, a tenth of matplotlib's own import) by name as
    matplotlib.colormaps, which no formula uses. The package is then given
    the real registry the first time it is asked for it (colormaps_on_demand)."""

    registry = object()  # what the package takes in the registry's place

    def __init__(self):
        super().__init__("matplotlib.cm")
        self._colormaps = self.registry


def colormaps_on_demand(matplotlib):
    """Takes the colormap module's stand-in out of the module table and,
    where the package took the stand-in's registry, makes its colormaps the
    real registry again, loaded the first time they are asked for."""
    if isinstance(sys.modules.get("matplotlib.cm"), ColormapsOnDemand):
        del sys.modules["matplotlib.cm"]
    if vars(matplotlib).get("colormaps") is not ColormapsOnDemand.registry:
        return
    del matplotlib.colormaps
    package_getattr = vars(matplotlib).get("__getattr__")

    def getattr_of_package(name):
        if name != "colormaps":
            if package_getattr is None:
                raise AttributeError("module 'matplotlib' has no attribute %r" % name)
            return package_getattr(name)
        import matplotlib.cm
        matplotlib.colormaps = matplotlib.cm._colormaps
        if package_getattr is None:
            del matplotlib.__getattr__
        else:
            matplotlib.__getattr__ = package_getattr
        return matplotlib.colormaps

    matplotlib.__getattr__ = getattr_of_package


def modules_on_demand(modules):
    """Puts stand-ins for the modules that are not loaded yet in their
    places, before what imports them is imported."""
    for name, classes in modules:
        if name in sys.modules:
            continue
        module = ModuleOnDemand(name)
        for cls in classes:
            setattr(module, cls, module.class_on_demand(cls))
        sys.modules[name] = module


def stand_ins_taken(modules):
    """Takes the modules' stand-ins out of the module table once what
    imports them has taken them: what holds one loads the real module
    through it when it first asks something of it, and an import by name
    (of the module or of one of its submodules) loads the real module as
    without stand-ins. A stand-in that nothing took is simply gone (numpy
    that loads its parts when first asked for takes none)."""
    for name, _ in modules:
        if isinstance(sys.modules.get(name), ModuleOnDemand):
            del sys.modules[name]


class Typesetter:
    def __init__(self):
        # numpy is imported here, as matplotlib imports it first thing, so
        # that its parts' stand-ins are out of the module table before any
        # of matplotlib runs.
        modules_on_demand(NUMPY_MODULES)
        import numpy  # noqa: F401
        stand_ins_taken(NUMPY_MODULES)
        modules_on_demand(IMAGE_MODULES + TEX_MODULES)
        if "matplotlib" not in sys.modules:
            sys.modules["matplotlib.cm"] = ColormapsOnDemand()
        import matplotlib
        colormaps_on_demand(matplotlib)
        matplotlib.use("Agg")
        if AGG not in sys.modules:
            import matplotlib.backends
            sys.modules[AGG] = matplotlib.backends.backend_agg = RasterBackendOnDemand()
        self.font_manager, self.without_system_fonts = import_font_manager()
        from matplotlib import rcParams
        from matplotlib.font_manager import FontProperties
        from matplotlib.cbook import is_math_text
        from matplotlib.path import Path
        from matplotlib.textpath import text_to_path
        from matplotlib.transforms import Affine2D
        stand_ins_taken(TEX_MODULES)

        self.rcParams = rcParams
        self.FontProperties = FontProperties
        self.Path = Path
        self.Affine2D = Affine2D
        self.is_math_text = is_math_text
        # The width is asked of the converter TextPath uses, so that its
        # parse of the formula is the one TextPath then finds in the
        # parser's cache: each formula is parsed once.
        self.to_path = text_to_path
        self.added = set()
        self.font_names = {}
        self.unreaped = []

    def system_fonts(self):
        """Adds the system's fonts to a list made without them."""
        if not self.without_system_fonts:
            return
        self.without_system_fonts = False
        fm = self.font_manager
        for path in fm.findSystemFonts():
            if path in self.added:
                continue
            try:
                fm.fontManager.addfont(path)
            except Exception:
                pass

    @staticmethod
    def fonts_used(fonts, items, faces):
        """The request's font files of the families its formulas are set in,
        serif among them (a family without files falls back to it): a font
        file is opened when a formula needs it. A face named by a formula
        may be one of the request's files, so with faces every file is
        kept."""
        if faces or not isinstance(fonts, dict):
            return fonts
        used = {"serif"}
        for i in items:
            family = i.get("family") or "serif" if isinstance(i, dict) else None
            if isinstance(family, str):
                used.add(family)
        return {family: files for family, files in fonts.items() if family in used}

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
        """The answer's JSON text, as json.dumps would write it."""
        try:
            return b"".join(self.answer_pieces(request)).decode("utf-8")
        finally:
            self.reap()

    def answer_pieces(self, request):
        """The answer's JSON text as pieces of UTF-8 to be written one after
        the other (a page's formulas are a few hundred kilobytes, which are
        not copied into one text first). The helpers that gave their part
        are left for reap."""
        items = list(request.get("items") or [])
        faces = any(isinstance(i, dict) and str(i.get("family") or "").startswith("face:") for i in items)
        names = self.names(self.fonts_used(request.get("fonts"), items, faces))
        if faces:
            self.system_fonts()
        texts = [None] * len(items)
        indexes = list(range(len(items)))
        count = self.helpers_for(len(indexes))
        queue = self.queue(indexes) if count > 1 else None
        helpers = []
        # While the helpers run, the objects they share with this process
        # stay out of its collections, so that it copies fewer of their
        # pages (each helper does the same for itself).
        frozen = queue is not None and hasattr(gc, "freeze")
        if frozen:
            gc.freeze()
        try:
            if queue is None:
                for i in indexes:
                    texts[i] = self.result(items[i], names)
            else:
                for _ in range(count - 1):
                    helpers.append(self.fork(items, queue, names, [h[1] for h in helpers if h]))
                for i in self.taken(queue):
                    texts[i] = self.result(items[i], names)
                os.close(queue)
                for helper in helpers:
                    for i, text in self.collect(helper, len(items)):
                        texts[i] = text
                # What a helper took and did not answer is done here.
                for i in indexes:
                    if texts[i] is None:
                        texts[i] = self.result(items[i], names)
        finally:
            if frozen:
                gc.unfreeze()
        pieces = [b'{"results": [']
        for n, text in enumerate(texts):
            if n:
                pieces.append(b", ")
            pieces.append(text if isinstance(text, bytes) else text.encode("utf-8"))
        pieces.append(b"]}")
        return pieces

    def result(self, item, names):
        """One item's result as JSON text."""
        try:
            out = result_text(*self.layout(item, names))
        except Exception as e:
            out = json.dumps({"ok": False, "error": "%s: %s" % (type(e).__name__, str(e)[:300])})
        return out

    @staticmethod
    def helpers_for(count):
        """How many processes share out count formulas (this one included)."""
        if count <= 0:
            return 0
        if not hasattr(os, "fork"):
            return 1
        try:
            cores = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            cores = os.cpu_count() or 1
        return max(1, min(cores, MAX_HELPERS + 1, count // MIN_SHARE))

    @staticmethod
    def queue(indexes):
        """The read end of a pipe holding the indexes (four bytes each), from
        which this process and its helpers take the next formula to lay out,
        so that a process that starts late or runs on a busy core takes
        fewer; None when they do not fit in a pipe (the caller lays them out
        alone)."""
        try:
            r, w = os.pipe()
        except OSError:
            return None
        try:
            try:
                import fcntl
                fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 1 << 20)
                room = fcntl.fcntl(w, fcntl.F_GETPIPE_SZ)
            except (ImportError, AttributeError, OSError):
                room = 4096
            data = b"".join(i.to_bytes(4, "little") for i in indexes)
            if len(data) > room:
                os.close(r)
                return None
            os.write(w, data)
            return r
        except OSError:
            os.close(r)
            return None
        finally:
            os.close(w)

    @staticmethod
    def taken(queue):
        """The indexes this process takes from the queue, one at a time (a
        pipe hands each read of four bytes to one reader whole)."""
        while True:
            try:
                b = os.read(queue, 4)
            except OSError:
                return
            if len(b) != 4:
                return
            yield int.from_bytes(b, "little")

    def fork(self, items, queue, names, others):
        """A helper process laying out formulas it takes from the queue:
        (pid, read end), or None when it could not be started. It writes one
        line per result, its index, a space and the result. others: the read
        ends of the helpers started before it."""
        try:
            r, w = os.pipe()
        except OSError:
            return None
        try:
            # Room for the whole output, so the helper ends without waiting
            # for this process to read.
            import fcntl
            fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 1 << 20)
        except (ImportError, AttributeError, OSError):
            pass
        try:
            pid = os.fork()
        except OSError:
            os.close(r)
            os.close(w)
            return None
        if pid == 0:
            code = 1
            try:
                for fd in [r] + others:
                    os.close(fd)
                # The engine's pipes stay this process's parent's alone: a
                # stray print cannot reach the answer, and the engine sees
                # the end of a child that died mid-batch at once.
                null = os.open(os.devnull, os.O_RDWR)
                os.dup2(null, 0)
                os.dup2(null, 1)
                os.close(null)
                self.forget_parses()
                # The inherited objects stay out of this process's
                # collections, so their pages stay shared (frozen before
                # the fork).
                data = "".join("%d %s\n" % (i, self.result(items[i], names)) for i in self.taken(queue)).encode("utf-8")
                with os.fdopen(w, "wb") as out:
                    out.write(data)
                code = 0
            finally:
                os._exit(code)
        os.close(w)
        return pid, r

    def forget_parses(self):
        """Drops the parses that matplotlib keeps of formulas laid out
        before (in a helper, its parent's): they hold the open font files
        of the process that made them, whose read position a forked process
        shares, so that two processes reading glyphs through them at once
        would read each other's bytes. A formula parsed again gives the same
        layout."""
        parser = getattr(self.to_path, "mathtext_parser", None)
        cached = getattr(type(parser), "_parse_cached", None)
        if hasattr(cached, "cache_clear"):
            cached.cache_clear()

    def collect(self, helper, count):
        """The helper's results as (index, UTF-8 text) pairs, read to the end
        of its pipe; none when it gave no complete answer (count: the number
        of items). Each result line is whole, so a helper that ended early
        gives those it wrote. Its end is waited for later (reap): a process
        takes a while to end, and the answer need not wait for that."""
        if helper is None:
            return []
        pid, r = helper
        self.unreaped.append(pid)
        chunks = []
        try:
            with os.fdopen(r, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    chunks.append(chunk)
        except OSError:
            return []
        data = b"".join(chunks)
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            return []
        lines = data.split(b"\n")
        if lines[-1] != b"":
            return []
        out = []
        for line in lines[:-1]:
            index, _, text = line.partition(b" ")
            if not (index.isascii() and index.isdigit()) or int(index) >= count or not (text.startswith(b"{") and text.endswith(b"}")):
                return []
            out.append((int(index), text))
        return out

    def reap(self):
        """Waits for the end of the helpers whose part was read."""
        while self.unreaped:
            try:
                os.waitpid(self.unreaped.pop(), 0)
            except OSError:
                pass

    def outline(self, text, prop):
        """The vertices and codes of the text's outline at size 1 with its
        origin at (0, 0), as matplotlib's TextPath gives them. TextPath makes
        a whole text artist to tell a formula from plain text, which needs
        matplotlib's drawing machinery (a third of the time to the first
        formula); the same test and the same conversion are made here."""
        if not self.rcParams["text.parse_math"]:
            ismath = False
        elif self.is_math_text(text):
            ismath = True
        else:
            text, ismath = text.replace(r"\$", "$"), False
        path = self.Path(*self.to_path.get_text_path(prop, text, ismath=ismath))
        scale = self.Affine2D().scale(1 / self.to_path.FONT_SCALE).translate(0, 0)
        return scale.transform(path.vertices), path.codes

    def layout(self, item, names):
        """The item's formula laid out: its width, and the vertices (pairs of
        floats) and codes of its outline."""
        src = item.get("src", "")
        family = item.get("family") or "serif"
        if family.startswith("face:"):
            name = family[5:].strip()
        else:
            name = names.get(family) or names.get("serif") or "DejaVu Serif"
        rcParams = self.rcParams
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
        verts, codes = self.outline(text, prop)
        return float(width), verts, codes

    def one(self, item, names):
        """The item's result as an object."""
        width, verts, codes = self.layout(item, names)
        return {"ok": True, "width": width, "segments": segments(verts, codes)}


MOVETO, LINETO, CURVE3, CURVE4, CLOSEPOLY = 1, 2, 3, 4, 79  # matplotlib's path codes


def segments(verts, codes):
    """The outline as segments: ["M", x, y], ["L", x, y], ["C", x1, y1, x2,
    y2, x, y] (a quadratic piece written as the cubic with the same curve)
    and ["Z"]."""
    out = []
    codes = list(codes) if codes is not None else []
    i = 0
    while i < len(codes):
        code = codes[i]
        if code == MOVETO:
            out.append(["M", float(verts[i][0]), float(verts[i][1])])
            i += 1
        elif code == LINETO:
            out.append(["L", float(verts[i][0]), float(verts[i][1])])
            i += 1
        elif code == CURVE3:
            x0, y0 = float(verts[i - 1][0]), float(verts[i - 1][1])
            qx, qy = float(verts[i][0]), float(verts[i][1])
            x, y = float(verts[i + 1][0]), float(verts[i + 1][1])
            out.append(["C", x0 + 2 / 3 * (qx - x0), y0 + 2 / 3 * (qy - y0),
                        x + 2 / 3 * (qx - x), y + 2 / 3 * (qy - y), x, y])
            i += 2
        elif code == CURVE4:
            out.append(["C"] + [float(v) for p in verts[i:i + 3] for v in p])
            i += 3
        elif code == CLOSEPOLY:
            out.append(["Z"])
            i += 1
        else:
            i += 1
    return out


def result_text(width, verts, codes):
    """json.dumps of {"ok": true, "width": width, "segments": segments(verts,
    codes)}, written without making the segments' lists first (a page of
    formulas spends a tenth of its time there). The numbers are the same:
    the same arithmetic on the same floats, each written as json.dumps
    writes a float; a text json.dumps would write otherwise (a number that
    is not finite) or an outline that breaks off is made the other way."""
    pairs = verts.tolist() if hasattr(verts, "tolist") else [list(p) for p in verts]
    codes = codes.tolist() if hasattr(codes, "tolist") else list(codes) if codes is not None else []
    r = float.__repr__
    parts = []
    add = parts.append
    i, n = 0, len(codes)
    try:
        while i < n:
            code = codes[i]
            if code == MOVETO or code == LINETO:
                x, y = pairs[i]
                add('["%s", %s, %s]' % ("M" if code == MOVETO else "L", r(float(x)), r(float(y))))
                i += 1
            elif code == CURVE3:
                if i == 0 or i + 1 >= n:
                    raise IndexError
                x0, y0 = pairs[i - 1]
                qx, qy = pairs[i]
                x, y = pairs[i + 1]
                x0, y0, qx, qy, x, y = float(x0), float(y0), float(qx), float(qy), float(x), float(y)
                add('["C", %s, %s, %s, %s, %s, %s]' % (r(x0 + 2 / 3 * (qx - x0)), r(y0 + 2 / 3 * (qy - y0)),
                                                       r(x + 2 / 3 * (qx - x)), r(y + 2 / 3 * (qy - y)), r(x), r(y)))
                i += 2
            elif code == CURVE4:
                if i + 3 > n:
                    raise IndexError
                add('["C", ' + ", ".join(r(float(v)) for p in pairs[i:i + 3] for v in p) + "]")
                i += 3
            elif code == CLOSEPOLY:
                add('["Z"]')
                i += 1
            else:
                i += 1
        text = '{"ok": true, "width": ' + r(float(width)) + ', "segments": [' + ", ".join(parts) + "]}"
    except (IndexError, TypeError, ValueError):
        text = None
    if text is None or "inf" in text or "nan" in text:
        return json.dumps({"ok": True, "width": float(width), "segments": segments(verts, codes)})
    return text

def write(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def write_pieces(pieces):
    """Writes the pieces of UTF-8 and a line end to standard output as they
    are, without joining them first."""
    sys.stdout.flush()
    fd = sys.stdout.fileno()
    views = [memoryview(p) for p in pieces if p] + [memoryview(b"\n")]
    at = 0
    while at < len(views):
        n = os.writev(fd, views[at:at + 1024])
        while n > 0:
            if n >= len(views[at]):
                n -= len(views[at])
                at += 1
            else:
                views[at] = views[at][n:]
                n = 0


def serve():
    try:
        # Room in the engine's pipe for a page's answer, written at once.
        import fcntl
        fcntl.fcntl(sys.stdout.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
    except (ImportError, AttributeError, OSError, ValueError):
        pass
    try:
        typesetter = Typesetter()
    except Exception as e:
        write(json.dumps({"ready": False, "error": "%s: %s" % (type(e).__name__, str(e)[:300])}))
        return
    write(json.dumps({"ready": True}))
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("a request is an object")
        except ValueError as e:
            write(json.dumps({"error": "%s: %s" % (type(e).__name__, str(e)[:300])}))
            continue
        try:
            write_pieces(typesetter.answer_pieces(request))
        finally:
            typesetter.reap()


def main():
    if sys.argv[1:] == ["--serve"]:
        serve()
        return
    request = json.load(sys.stdin)
    sys.stdout.write(Typesetter().answer(request))


if __name__ == "__main__":
    main()
