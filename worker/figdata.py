"""Data facts of a figure's elements for the figure manifest.

What the engine compares across renders to tell whether a change kept the
plotted data: a canonical digest of each data part (``data_fingerprint``),
a digest of an explicit label (``identity``), the series a legend entry
stands for (``legend_entry``) and, per axes, the autoscale switches with
the ranges autoscaling would compute now (``autoscale``).

Canonical digest of a part: every value as a 64-bit float, every NaN the
one quiet NaN ``00 00 00 00 00 00 F8 7F`` (little endian); the SHA-256 of
the shape's numbers joined by ``x`` and ``:`` in ASCII, followed by the
values as little-endian doubles.  The engine computes the same digest for
the data it expects a generated script to draw.
"""

import hashlib
import math
import struct

# A part with more values is not fingerprinted (status over_budget).
MAX_VALUES = 4_000_000

_NAN = struct.pack("<d", struct.unpack("<d", b"\x00\x00\x00\x00\x00\x00\xf8\x7f")[0])


def digest(values, shape):
    """{sha256, shape} of flat `values` (floats) with `shape`."""
    head = ("x".join(str(int(n)) for n in shape) + ":").encode("ascii")
    h = hashlib.sha256(head)
    try:
        import numpy as np
        a = np.asarray(values, dtype="<f8").reshape(-1)
        mask = np.isnan(a)
        if mask.any():
            a = a.copy()
            a[mask] = np.frombuffer(_NAN, dtype="<f8")[0]
        h.update(a.tobytes())
    except ImportError:  # pragma: no cover - matplotlib brings numpy
        for v in values:
            v = float(v)
            h.update(_NAN if math.isnan(v) else struct.pack("<d", v))
    return {"sha256": h.hexdigest(), "shape": [int(n) for n in shape]}


def _array(a):
    import numpy as np
    a = np.ma.asarray(a)
    try:
        a = np.ma.filled(a.astype(float), np.nan)
    except (TypeError, ValueError):
        return None
    return np.asarray(a, dtype=float)


def _part(a):
    if a is None:
        return None
    if a.size > MAX_VALUES:
        raise OverflowError
    shape = list(a.shape) if a.ndim else [1]
    return digest(a.reshape(-1), shape)


def _line_parts(line):
    return {"xy": _part(_array(line.get_xydata()))}


def _bar_parts(series):
    import numpy as np
    horizontal = getattr(series.container, "orientation", "vertical") == "horizontal"
    rows = []
    for b in series.bars:
        rows.append((b.get_x(), b.get_width()) if horizontal else (b.get_y(), b.get_height()))
    a = np.asarray(rows, dtype=float).reshape(len(rows), 2)
    return {"bars": _part(a)}


def _errorbar_parts(series):
    import numpy as np
    line, _caps, bars = series.container.lines
    out = {}
    if line is not None:
        out["points"] = _part(_array(line.get_xydata()))
    segs = []
    for coll in bars or ():
        for s in coll.get_segments():
            segs.append(np.asarray(s, dtype=float).reshape(-1))
    if segs and all(s.size == segs[0].size for s in segs):
        out["bars"] = _part(np.stack(segs))
    elif not segs:
        out["bars"] = _part(np.zeros((0, 4)))
    return out


def _image_parts(im):
    a = im.get_array()
    return {"array": _part(_array(a))} if a is not None else {}


_PARTS = {
    "line": lambda el: _line_parts(el.artist),
    "bar_series": lambda el: _bar_parts(el.artist),
    "errorbar": lambda el: _errorbar_parts(el.artist),
    "image": lambda el: _image_parts(el.artist),
}

_LABELLED = ("line", "scatter", "collection", "fill", "linecoll", "bar_series", "errorbar", "image")


def fingerprint(el):
    """The element's data_fingerprint, or None for elements without data."""
    reader = _PARTS.get(el.role)
    if reader is None:
        return None
    try:
        parts = {k: v for k, v in reader(el).items() if v is not None}
    except OverflowError:
        return {"status": "over_budget", "parts": {}}
    except Exception:
        return {"status": "unavailable", "parts": {}}
    return {"status": "ok", "parts": parts}


def _owner(el):
    return getattr(el.artist, "container", el.artist)


def explicit_label(el):
    """The label the script gave the element, or None for generated ones."""
    if el.role not in _LABELLED:
        return None
    try:
        label = _owner(el).get_label()
    except Exception:
        return None
    if not isinstance(label, str) or not label or label.startswith("_"):
        return None
    return label


def identity(label):
    return hashlib.sha256(("label:" + label).encode("utf-8")).hexdigest()[:24]


def _finite_pair(v):
    try:
        lo, hi = float(v[0]), float(v[1])
    except Exception:
        return None
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return None
    return [lo, hi]


def _expected_range(ax, which, snap, restore):
    """The range autoscaling would give `which` now; the view is put back."""
    state = snap(ax, which)
    try:
        getattr(ax, "set_autoscale%s_on" % which)(True)
        ax.autoscale_view(scalex=which == "x", scaley=which == "y")
        return _finite_pair(getattr(ax, "get_%slim" % which)())
    except Exception:
        return None
    finally:
        restore(which, state)


def autoscale(ax, gid_of, snap, restore, siblings):
    """{x, y, expected, peers} of one 2-D axes."""
    out = {"expected": {}, "peers": {}}
    if getattr(ax, "name", "") == "3d":
        return None
    for which in ("x", "y"):
        try:
            out[which] = bool(getattr(ax, "get_autoscale%s_on" % which)())
        except Exception:
            out[which] = False
        exp = _expected_range(ax, which, snap, restore)
        if exp is not None:
            out["expected"][which] = exp
        peers = []
        for a in siblings(ax, which)[1:]:
            if id(a) in gid_of:
                peers.append(gid_of[id(a)])
        try:
            twin = ax.get_shared_x_axes() if which == "x" else ax.get_shared_y_axes()
            for a in twin.get_siblings(ax):
                if a is not ax and id(a) in gid_of and gid_of[id(a)] not in peers:
                    peers.append(gid_of[id(a)])
        except Exception:
            pass
        out["peers"][which] = sorted(peers)
    return out


def legend_sources(walked):
    """gid of a legend text -> gid of the series it stands for."""
    by_artist = {}
    for el in walked:
        if el.role in _LABELLED:
            by_artist[id(_owner(el))] = el.gid
            by_artist[id(el.artist)] = el.gid
    out = {}
    for el in walked:
        if el.role != "legend":
            continue
        ax = getattr(el.artist, "axes", None)
        texts = [t.get_text() for t in el.artist.get_texts()]
        try:
            handles, labels = ax.get_legend_handles_labels() if ax is not None else ([], [])
        except Exception:
            continue
        if list(labels) != texts:
            continue
        for j, h in enumerate(handles):
            src = by_artist.get(id(h))
            if src is not None:
                out["%s.texts_%d" % (el.gid, j)] = src
    return out


def facts(walked, snap, restore, siblings):
    """gid -> the data facts to add to that element's manifest item."""
    out = {}
    gid_of = {id(el.artist): el.gid for el in walked if el.role in ("axes", "axes3d")}
    sources = legend_sources(walked)
    for el in walked:
        f = {}
        fp = fingerprint(el)
        if fp is not None:
            f["data_fingerprint"] = fp
        label = explicit_label(el)
        if label is not None:
            f["identity"] = identity(label)
        if el.gid in sources:
            f["legend_entry"] = {"source_gid": sources[el.gid]}
        if el.role == "axes":
            a = autoscale(el.artist, gid_of, snap, restore, siblings)
            if a is not None:
                f["autoscale"] = a
        if f:
            out[el.gid] = f
    return out
