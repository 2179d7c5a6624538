"""Figure manifest and override patches of a live matplotlib figure.

The manifest lists the figure's elements with stable gids (``figure``,
``axes_<i>`` in the order of axestraversal, dotted children such as
``axes_0.title``, ``axes_0.scatter_0`` or ``axes_0.legend.texts_1``), their
role, their editable properties with current values, and their boxes in
figure fractions with the origin at the top left and y growing downwards.

Patches are applied by ``PatchSession``: before a list is applied, every
property an earlier list touched is put back to the value the script left,
so any sequence of renders leaves the figure exactly as a fresh run of the
script with that one list would.
"""

import importlib
import math

try:
    import axestraversal
    import figcapture
    import figdata
except ImportError:  # loaded as members of a package
    from . import axestraversal, figcapture, figdata  # type: ignore


class _Deferred:
    """A matplotlib module imported on its first use, then put in its place
    among this module's globals.  The worker loads this module before the
    script runs, and the script must be the first to import matplotlib (it
    may still choose its back end or its settings)."""

    def __init__(self, global_name, module):
        self._global_name = global_name
        self._module = module

    def __getattr__(self, name):
        module = importlib.import_module(self._module)
        globals()[self._global_name] = module
        return getattr(module, name)


matplotlib = _Deferred("matplotlib", "matplotlib")
mcolors = _Deferred("mcolors", "matplotlib.colors")
mticker = _Deferred("mticker", "matplotlib.ticker")

MM_PER_INCH = 25.4


class PatchError(Exception):
    """A patch entry that cannot be applied; its reason goes to `unrestored`."""


def _num(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise PatchError("value_not_a_number")
    if not math.isfinite(v):
        raise PatchError("value_not_finite")
    return float(v)


def _pair(v):
    if not isinstance(v, (list, tuple)) or len(v) != 2:
        raise PatchError("value_not_a_pair")
    return _num(v[0]), _num(v[1])


def _quad(v):
    if not isinstance(v, (list, tuple)) or len(v) != 4:
        raise PatchError("value_not_four_numbers")
    return [_num(x) for x in v]


def _text(v):
    if not isinstance(v, str):
        raise PatchError("value_not_text")
    return v


def _bool(v):
    if not isinstance(v, bool):
        raise PatchError("value_not_boolean")
    return v


def _color_in(v):
    if isinstance(v, str) and v.lower() == "none":
        return "none"
    try:
        return mcolors.to_rgba(v)
    except (ValueError, TypeError):
        raise PatchError("value_not_a_color") from None


# Within one manifest (see `describe`), the hex text of each colour given
# as a string or a tuple of numbers: a figure names the same few colours
# hundreds of times, and what a colour name means ("C0" follows the colour
# cycle) cannot change while the manifest is measured.  None outside.
_hex_memo = None


def _hex_key(c):
    if isinstance(c, str):
        return c
    if isinstance(c, tuple) and all(type(x) is float or type(x) is int for x in c):
        return (len(c),) + tuple((type(x), x) for x in c)
    return None


def _hex(c):
    memo = _hex_memo
    key = _hex_key(c) if memo is not None else None
    if key is not None:
        hit = memo.get(key, memo)
        if hit is not memo:
            return hit
    value = _hex_of(c)
    if key is not None:
        memo[key] = value
    return value


def _hex_of(c):
    try:
        if isinstance(c, str) and c.lower() == "none":
            return "none"
        arr = mcolors.to_rgba_array(c)
        if len(arr) == 0:
            return "none"
        return mcolors.to_hex(arr[0], keep_alpha=True)
    except Exception:
        return None


def _r(v, nd=6):
    return round(float(v), nd)


# ----------------------------------------------------------- property table
#
# Each property is (read, write, snap, restore): `read` gives the manifest
# value, `write` applies a patch value, `snap`/`restore` save and put back
# the exact state the script left (defaulting to read/write).

class Prop:
    """`measured` props read what was drawn: their `read` takes the renderer
    as a second argument (None outside a draw).  `layout` props are places
    that a draw decides (an axis label's automatic position, a legend's box):
    their value before a patch is only known from a draw of the unpatched
    figure (see PatchSession)."""

    def __init__(self, read, write=None, snap=None, restore=None, options=None, measured=False, layout=False,
                 offered=None, replaces=False):
        self.read = read
        # A write that puts a new artist in place of the element (a rebuilt
        # legend): later patches look their elements up again.
        self.replaces = replaces
        self.write = write
        self.snap = snap or read
        self.restore = restore or write
        self.options = options
        self.measured = measured
        self.layout = layout or measured
        # Whether this artist can take the prop at all (an axes that refuses
        # a scale, a collection whose colours come from its colour map);
        # what it cannot take is neither listed nor applied.
        self.offered = offered

    def offered_on(self, artist):
        if self.write is None:
            return False
        if self.offered is None:
            return True
        try:
            return bool(self.offered(artist))
        except Exception:
            return False

    def value(self, artist, renderer=None, extent=None):
        """The current value; a measured prop also gets the element's
        drawn extent when the caller has it already."""
        return self.read(artist, renderer, extent) if self.measured else self.read(artist)


def _disp(fig, fx, fy):
    """A point in figure fractions with the origin at the top left, in
    display coordinates."""
    return fig.bbox.width * fx, fig.bbox.height * (1.0 - fy)


def _frac_point(fig, x, y):
    return [_r(x / fig.bbox.width), _r(1.0 - y / fig.bbox.height)]


def _text_anchor_read(t):
    x, y = t.get_transform().transform(t.get_unitless_position())
    return _frac_point(t.figure, x, y)


def _axis_of_label(t):
    """The axis whose label `t` is (axis labels do not know their axes)."""
    if t.figure is None:
        return None
    for ax in axestraversal.ordered_axes(t.figure)[0]:
        for name in ("xaxis", "yaxis", "zaxis"):
            axis = getattr(ax, name, None)
            if axis is not None and axis.label is t:
                return axis
    return None


def _title_loc(t):
    ax = getattr(t, "axes", None)
    if ax is None:
        return None
    for loc, title in (("center", ax.title), ("left", ax._left_title), ("right", ax._right_title)):
        if title is t:
            return loc
    return None


def _pos_frac_write(t, v):
    fx, fy = _pair(v)
    fig = t.figure
    axis = _axis_of_label(t)
    loc = _title_loc(t)
    if axis is not None:
        # An axis label gets fixed coordinates in its axes' frame.
        x, y = axis.axes.transAxes.inverted().transform(_disp(fig, fx, fy))
        axis.set_label_coords(x, y)
    elif loc is not None:
        # A title is set again with an explicit height, which turns the
        # automatic title placement off, keeping its look; then it moves.
        ax = t.axes
        keep = (t.get_fontproperties().copy(), t.get_color(), t.get_ha(), t.get_va(), t.get_rotation(),
                t.get_alpha())
        ax.set_title(t.get_text(), loc=loc, y=t.get_position()[1])
        t.set_fontproperties(keep[0])
        t.set_color(keep[1])
        t.set_ha(keep[2])
        t.set_va(keep[3])
        t.set_rotation(keep[4])
        t.set_alpha(keep[5])
        t.set_position(t.get_transform().inverted().transform(_disp(fig, fx, fy)))
    else:
        t.set_position(t.get_transform().inverted().transform(_disp(fig, fx, fy)))


def _text_look(t):
    return (t, t.get_transform(), t.get_position(), t.get_fontproperties().copy(), t.get_color(), t.get_ha(),
            t.get_va(), t._rotation, t.get_alpha(), t.get_text(), t.get_clip_box())


def _text_look_restore(state):
    t, transform, pos, font, color, ha, va, rotation, alpha, text, clip = state
    t.set_transform(transform)
    t.set_position(pos)
    t.set_fontproperties(font)
    t.set_color(color)
    t.set_ha(ha)
    t.set_va(va)
    t.set_rotation(rotation)
    t.set_alpha(alpha)
    t.set_text(text)
    t.set_clip_box(clip)


def _pos_frac_snap(t):
    axis = _axis_of_label(t)
    if axis is not None:
        return ("label", axis, axis._autolabelpos, t.get_transform(), t.get_position())
    if _title_loc(t) is not None:
        ax = t.axes
        return ("title", ax, ax._autotitlepos, ax.titleOffsetTrans,
                [_text_look(x) for x in (ax.title, ax._left_title, ax._right_title)])
    return ("text", t.get_position())


def _pos_frac_restore(t, s):
    if s[0] == "label":
        _kind, axis, auto, transform, pos = s
        t.set_transform(transform)
        t.set_position(pos)
        axis._autolabelpos = auto
        axis.stale = True
    elif s[0] == "title":
        _kind, ax, auto, offset, looks = s
        ax.titleOffsetTrans = offset
        for look in looks:
            _text_look_restore(look)
        ax._autotitlepos = auto
        ax.stale = True
    else:
        t.set_position(s[1])


_POS_FRAC = Prop(_text_anchor_read, _pos_frac_write, snap=_pos_frac_snap, restore=_pos_frac_restore, layout=True)
LAYOUT_PROPS = ("pos_frac", "loc_frac")


def _font_installed(name):
    from matplotlib import font_manager
    return any(f.name == name for f in font_manager.fontManager.ttflist)


def _family_chain(text, v):
    """The family chain a fontfamily value gives a text: a family, a list of
    families, or the two-slot choice {primary, fallback} (a list primary
    counts by its first item): the text's chain with its first member
    replaced by the primary, and the fallback moved to second place when
    that font is installed. The edited script's _picked does the same."""
    if isinstance(v, dict):
        primary, fallback = v.get("primary"), v.get("fallback")
        if isinstance(primary, list):
            primary = primary[0] if primary else None
        if not (primary is None or isinstance(primary, str)) or not (fallback is None or isinstance(fallback, str)):
            raise PatchError("value_not_text")
        chain = list(text.get_fontfamily())
        if primary:
            chain = [primary] + chain[1:]
        if fallback and _font_installed(fallback):
            chain = [c for c in chain if c != fallback]
            chain.insert(1, fallback)
        return chain
    if isinstance(v, list):
        if not v or not all(isinstance(x, str) for x in v):
            raise PatchError("value_not_text")
        return list(v)
    return _text(v)


_MATH_KEYS = ("mathtext.fontset", "mathtext.rm", "mathtext.it", "mathtext.bf", "mathtext.sf")


def _math_custom(family):
    """Points the formula fonts at the family, as the edited script's
    _math_custom does when it sets a font (a generic family resolves to the
    first name configured for it); False when the family has no font. The
    setting is the process's, as in the script: texts made from now on
    typeset formulas with it."""
    import matplotlib
    from matplotlib import font_manager
    name = family
    if name in ("serif", "sans-serif", "monospace", "cursive", "fantasy"):
        names = list(matplotlib.rcParams["font." + name])
        if not names:
            return False
        name = names[0]
    try:
        font_manager.findfont(font_manager.FontProperties(family=name), fallback_to_default=False)
    except Exception:
        return False
    matplotlib.rcParams["mathtext.fontset"] = "custom"
    matplotlib.rcParams["mathtext.rm"] = name
    matplotlib.rcParams["mathtext.it"] = name + ":italic"
    matplotlib.rcParams["mathtext.bf"] = name + ":bold"
    matplotlib.rcParams["mathtext.sf"] = name
    return True


def _math_snap():
    import matplotlib
    return {k: matplotlib.rcParams[k] for k in _MATH_KEYS}


def _math_restore(state):
    import matplotlib
    matplotlib.rcParams.update(state)


def _first_family(chain):
    if isinstance(chain, (list, tuple)):
        return chain[0] if chain else None
    return chain


def _font_write(text, v):
    chain = _family_chain(text, v)
    text.set_fontfamily(chain)
    family = _first_family(chain)
    if isinstance(family, str) and family:
        _math_custom(family)


_FONT_FAMILY = Prop(lambda a: list(a.get_fontfamily()), _font_write,
                    snap=lambda a: (a.get_fontproperties().copy(), _math_snap()),
                    restore=lambda a, s: (a.set_fontproperties(s[0]), _math_restore(s[1])))


def _text_props(extra=None):
    props = {
        "text": Prop(lambda a: a.get_text(), lambda a, v: a.set_text(_text(v))),
        "fontsize": Prop(lambda a: _r(a.get_fontsize(), 4), lambda a, v: a.set_fontsize(_num(v))),
        "color": Prop(lambda a: _hex(a.get_color()), lambda a, v: a.set_color(_color_in(v)),
                      snap=lambda a: a.get_color(), restore=lambda a, v: a.set_color(v)),
        "fontfamily": _FONT_FAMILY,
        "weight": Prop(lambda a: str(a.get_weight()), lambda a, v: a.set_weight(v if isinstance(v, (int, float)) and not isinstance(v, bool) else _text(v))),
        "visible": Prop(lambda a: bool(a.get_visible()), lambda a, v: a.set_visible(_bool(v))),
        "style": Prop(lambda a: str(a.get_fontstyle()), lambda a, v: a.set_fontstyle(_choice(v, _FONT_STYLES))),
        "rotation": Prop(lambda a: _r(a.get_rotation(), 6), lambda a, v: a.set_rotation(_num(v)),
                         snap=lambda a: a._rotation, restore=lambda a, v: a.set_rotation(v)),
        "ha": Prop(lambda a: a.get_ha(), lambda a, v: a.set_ha(_choice(v, _HA))),
        "va": Prop(lambda a: a.get_va(), lambda a, v: a.set_va(_choice(v, _VA))),
        "alpha": Prop(lambda a: a.get_alpha(), lambda a, v: a.set_alpha(None if v is None else _num(v))),
        "zorder": _ZORDER,
    }
    props.update(extra or {})
    return props


_FONT_STYLES = ("normal", "italic", "oblique")
_HA = ("left", "center", "right")
_VA = ("baseline", "bottom", "center", "center_baseline", "top")
_LINESTYLES = ("-", "--", "-.", ":", "solid", "dashed", "dashdot", "dotted", "None", "none", " ", "")


def _choice(v, choices):
    if v not in choices:
        raise PatchError("unknown_value")
    return v


_ZORDER = Prop(lambda a: a.get_zorder(), lambda a, v: a.set_zorder(_num(v)))


_VISIBLE = Prop(lambda a: bool(a.get_visible()), lambda a, v: a.set_visible(_bool(v)))
_LABEL = Prop(lambda a: str(a.get_label()), lambda a, v: a.set_label(_text(v)))
_ALPHA = Prop(lambda a: a.get_alpha(), lambda a, v: a.set_alpha(None if v is None else _num(v)))


def _fig_size_write(fig, v):
    w, h = _pair(v)
    if w <= 0 or h <= 0:
        raise PatchError("size_not_positive")
    fig.set_size_inches(w / MM_PER_INCH, h / MM_PER_INCH, forward=False)


def _fig_frame_write(fig, v):
    if v not in ("figsize", "tight", "savefig"):
        raise PatchError("unknown_frame")
    fig.__dict__["_quorvel_frame_mode"] = v


FIGURE_PROPS = {
    "size_mm": Prop(lambda f: list(figcapture.size_mm_of(f)), _fig_size_write,
                    snap=lambda f: tuple(f.get_size_inches()),
                    restore=lambda f, v: f.set_size_inches(v[0], v[1], forward=False)),
    "facecolor": Prop(lambda f: _hex(f.get_facecolor()), lambda f, v: f.set_facecolor(_color_in(v)),
                      snap=lambda f: f.get_facecolor(), restore=lambda f, v: f.set_facecolor(v)),
    "frame": Prop(lambda f: f.__dict__.get("_quorvel_frame_mode", "savefig"), _fig_frame_write,
                  snap=lambda f: f.__dict__.get("_quorvel_frame_mode"),
                  restore=lambda f, v: f.__dict__.pop("_quorvel_frame_mode", None) if v is None
                  else f.__dict__.__setitem__("_quorvel_frame_mode", v)),
}


def _siblings(ax, which):
    """The axes that share this axes' `which` axis (itself first): a scale
    or a limit set on one is set on all of them."""
    out = [ax]
    try:
        group = ax._shared_axes[which]
    except (AttributeError, KeyError):
        group = getattr(ax, "_shared_%s_axes" % which, None)
    if group is not None:
        try:
            out += [a for a in group.get_siblings(ax) if a is not ax]
        except Exception:
            pass
    return out


def _view_snap(ax, which):
    """The view interval of `which` on every axes sharing it, with its
    autoscale switch and the pending autoscale mark, exactly as they are."""
    out = []
    for a in _siblings(ax, which):
        # A 3-D axes keeps its view elsewhere: its own setter puts it back.
        interval = tuple(getattr(a.viewLim, "interval" + which)) if which in "xy" and a.name != "3d" else None
        stale = dict(a._stale_viewlims) if isinstance(getattr(a, "_stale_viewlims", None), dict) else None
        out.append((a, interval, tuple(getattr(a, "get_%slim" % which)()),
                    getattr(a, "get_autoscale%s_on" % which)(), stale))
    return out


def _view_restore(which, states):
    for a, interval, lim, auto, stale in states:
        if interval is not None:
            setattr(a.viewLim, "interval" + which, interval)
        else:
            getattr(a, "set_%slim" % which)(*lim, emit=False)
        getattr(a, "set_autoscale%s_on" % which)(auto)
        if stale is not None:
            a._stale_viewlims.clear()
            a._stale_viewlims.update(stale)
        a.stale = True


def _changeable_axes(ax):
    """False for projections whose limits and scales are fixed (maps)."""
    try:
        from matplotlib.projections.geo import GeoAxes
    except ImportError:
        return True
    return not isinstance(ax, GeoAxes)


def _lim_prop(which):
    get = getattr
    return Prop(
        lambda ax: [_r(x, 12) for x in get(ax, "get_%slim" % which)()],
        lambda ax, v: get(ax, "set_%slim" % which)(*_pair(v)),
        snap=lambda ax: _view_snap(ax, which),
        restore=lambda ax, s: _view_restore(which, s),
        offered=_changeable_axes)


_NOTHING = object()


def _ticker_snap(axis):
    out = []
    for ticker in (axis.major, axis.minor):
        fmt = ticker.formatter
        # A formatter that follows its locator (dates) is pointed at each
        # new one; it is put back on the one it followed.
        follows = getattr(fmt, "__dict__", {}).get("_locator", _NOTHING)
        out.append((ticker, ticker.locator, getattr(ticker.locator, "axis", None),
                    fmt, getattr(fmt, "axis", None), follows))
    return out, (axis.isDefault_majloc, axis.isDefault_minloc, axis.isDefault_majfmt, axis.isDefault_minfmt)


def _ticker_restore(axis, state):
    tickers, flags = state
    for ticker, loc, loc_axis, fmt, fmt_axis, follows in tickers:
        ticker.locator = loc
        ticker.formatter = fmt
        if loc is not None and loc_axis is not None:
            loc.axis = loc_axis
        if fmt is not None and fmt_axis is not None:
            fmt.axis = fmt_axis
        if follows is not _NOTHING:
            fmt._locator = follows
    axis.isDefault_majloc, axis.isDefault_minloc, axis.isDefault_majfmt, axis.isDefault_minfmt = flags


def _scale_offered(which):
    def offered(ax):
        from matplotlib.axes import Axes
        # Projections that refuse a scale raise from their setter, or from
        # their axis (the angle of polar axes); probing one would change it.
        if not _changeable_axes(ax):
            return False
        if getattr(type(ax), "set_%sscale" % which) is not getattr(Axes, "set_%sscale" % which):
            return False
        if getattr(ax, "name", "") == "polar" and which == "x":
            return False
        return True
    return offered


def _scale_prop(which):
    def write(ax, v):
        if v not in ("linear", "log", "symlog", "logit"):
            raise PatchError("unknown_scale")
        getattr(ax, "set_%sscale" % which)(v)

    def snap(ax):
        # The scale objects themselves (with their arguments, such as a log
        # scale's `nonpositive`), the tickers the units or the script set
        # (categories, dates), and the view, on every axes sharing the axis.
        axes = []
        for a in _siblings(ax, which):
            axis = getattr(a, which + "axis")
            axes.append((a, axis, axis._scale, _ticker_snap(axis)))
        return axes, _view_snap(ax, which)

    def restore(ax, s):
        axes, view = s
        for a, axis, scale, tickers in axes:
            axis._scale = scale
            _ticker_restore(axis, tickers)
            a._update_transScale()
            a.stale = True
        _view_restore(which, view)
        for a, _axis, _scale, _tickers in axes:
            # Lines keep paths cached under the scale they were last drawn with.
            for line in a.lines:
                line.recache_always()

    return Prop(lambda ax: getattr(ax, "get_%sscale" % which)(), write, snap=snap, restore=restore,
                offered=_scale_offered(which))


def _pos_read(ax):
    b = ax.get_position(original=True)
    return [_r(b.x0), _r(b.y0), _r(b.width), _r(b.height)]


def _pos_snap(ax):
    return (ax.get_position(original=True).frozen(), ax.get_position(original=False).frozen(), ax.get_in_layout())


def _pos_restore(ax, s):
    ax.set_position(s[0], which="original")
    ax.set_position(s[1], which="active")
    ax.set_in_layout(s[2])


def _title_write(ax, v):
    if isinstance(v, dict):
        text = _text(v.get("text", ""))
        loc = v.get("loc", "center")
        if loc not in ("left", "center", "right"):
            raise PatchError("unknown_title_loc")
        ax.set_title(text, loc=loc)
    else:
        ax.set_title(_text(v))


def _title_snap(ax):
    # Setting a title sets its font, colour, alignments, offset and height
    # too: all of them, of the three titles, come back as the script left them.
    return _pos_frac_snap(ax.title)


def _title_restore(ax, s):
    _pos_frac_restore(ax.title, s)


AXES_PROPS = {
    "xlim": _lim_prop("x"), "ylim": _lim_prop("y"),
    "xscale": _scale_prop("x"), "yscale": _scale_prop("y"),
    "position": Prop(_pos_read, lambda ax, v: ax.set_position(_quad(v)), snap=_pos_snap, restore=_pos_restore),
    "facecolor": Prop(lambda ax: _hex(ax.get_facecolor()), lambda ax, v: ax.set_facecolor(_color_in(v)),
                      snap=lambda ax: ax.get_facecolor(), restore=lambda ax, v: ax.set_facecolor(v)),
    "title": Prop(lambda ax: ax.get_title(), _title_write, snap=_title_snap, restore=_title_restore),
    "visible": _VISIBLE,
}


def _inverted_prop(which):
    axis = lambda ax: getattr(ax, which + "axis")  # noqa: E731
    lim = _lim_prop(which)
    return Prop(lambda ax: bool(axis(ax).get_inverted()), lambda ax, v: axis(ax).set_inverted(_bool(v)),
                snap=lim.snap, restore=lim.restore, offered=_changeable_axes)


def _grid_read(ax, which):
    axis = getattr(ax, which + "axis")
    if "gridOn" in axis._major_tick_kw:
        return bool(axis._major_tick_kw["gridOn"])
    return bool(matplotlib.rcParams["axes.grid"]) and matplotlib.rcParams["axes.grid.axis"] in ("both", which)


def _grid_snap(ax, which):
    axis = getattr(ax, which + "axis")
    return (dict(axis._major_tick_kw), dict(axis._minor_tick_kw),
            [(t, t.gridline.get_visible()) for t in axis.majorTicks + axis.minorTicks])


def _grid_restore(ax, which, s):
    axis = getattr(ax, which + "axis")
    axis._major_tick_kw.clear()
    axis._major_tick_kw.update(s[0])
    axis._minor_tick_kw.clear()
    axis._minor_tick_kw.update(s[1])
    for tick, visible in s[2]:
        tick.gridline.set_visible(visible)
    ax.stale = True


def _grid_prop(which):
    return Prop(lambda ax: _grid_read(ax, which), lambda ax, v: ax.grid(visible=_bool(v), axis=which),
                snap=lambda ax: _grid_snap(ax, which), restore=lambda ax, s: _grid_restore(ax, which, s))


def _spine_props(side):
    spine = lambda ax: ax.spines[side]  # noqa: E731
    return {
        "spine_" + side: Prop(lambda ax: bool(spine(ax).get_visible()),
                              lambda ax, v: spine(ax).set_visible(_bool(v)),
                              snap=lambda ax: spine(ax).get_visible(), restore=lambda ax, v: spine(ax).set_visible(v)),
        "spine_%s_color" % side: Prop(lambda ax: _hex(spine(ax).get_edgecolor()),
                                      lambda ax, v: spine(ax).set_edgecolor(_color_in(v)),
                                      snap=lambda ax: spine(ax)._original_edgecolor,
                                      restore=lambda ax, v: spine(ax).set_edgecolor(v)),
        "spine_%s_linewidth" % side: Prop(lambda ax: _r(spine(ax).get_linewidth(), 4),
                                          lambda ax, v: spine(ax).set_linewidth(_num(v)),
                                          snap=lambda ax: spine(ax).get_linewidth(),
                                          restore=lambda ax, v: spine(ax).set_linewidth(v)),
    }


AXES_PROPS.update({"invert_x": _inverted_prop("x"), "invert_y": _inverted_prop("y"),
                   "grid_x": _grid_prop("x"), "grid_y": _grid_prop("y")})
for _side in ("top", "right", "bottom", "left"):
    AXES_PROPS.update(_spine_props(_side))


def _line_style_restore(a, s):
    a._linestyle, a._unscaled_dash_pattern, a._dash_pattern = s
    a.stale = True


def _line_color(a):
    return _hex(a.get_color())


LINE_PROPS = {
    "label": _LABEL, "visible": _VISIBLE, "alpha": _ALPHA,
    "color": Prop(_line_color, lambda a, v: a.set_color(_color_in(v)),
                  snap=lambda a: a.get_color(), restore=lambda a, v: a.set_color(v)),
    "linestyle": Prop(lambda a: str(a.get_linestyle()), lambda a, v: a.set_linestyle(_text(v)),
                      snap=lambda a: (a._linestyle, a._unscaled_dash_pattern, a._dash_pattern),
                      restore=_line_style_restore),
    "linewidth": Prop(lambda a: _r(a.get_linewidth(), 4), lambda a, v: a.set_linewidth(_num(v))),
    "marker": Prop(lambda a: str(a.get_marker()), lambda a, v: a.set_marker(_text(v))),
    "markersize": Prop(lambda a: _r(a.get_markersize(), 4), lambda a, v: a.set_markersize(_num(v))),
    "markerfacecolor": Prop(lambda a: _hex(a.get_markerfacecolor()),
                            lambda a, v: a.set_markerfacecolor(_color_in(v)),
                            snap=lambda a: a._markerfacecolor, restore=lambda a, v: a.set_markerfacecolor(v)),
    "markeredgecolor": Prop(lambda a: _hex(a.get_markeredgecolor()),
                            lambda a, v: a.set_markeredgecolor(_color_in(v)),
                            snap=lambda a: a._markeredgecolor, restore=lambda a, v: a.set_markeredgecolor(v)),
    "zorder": _ZORDER,
}


def _coll_color_write(a, v):
    a.set_facecolor(_color_in(v))


def _face_settable(a):
    """False for a collection whose face colours its colour map gives
    (a scatter with an array of values, a hexbin): a colour set on it is
    drawn over by the map at every draw."""
    return a.get_array() is None


COLLECTION_PROPS = {
    "label": _LABEL, "visible": _VISIBLE, "alpha": _ALPHA,
    # The colours as the script gave them ("face", None for the default or
    # the colour map) are put back, so the modes tied to them come back too.
    "facecolor": Prop(lambda a: _hex(a.get_facecolor()), _coll_color_write,
                      snap=lambda a: a._original_facecolor, restore=lambda a, v: a.set_facecolor(v),
                      offered=_face_settable),
    "edgecolor": Prop(lambda a: _hex(a.get_edgecolor()), lambda a, v: a.set_edgecolor(_color_in(v)),
                      snap=lambda a: a._original_edgecolor, restore=lambda a, v: a.set_edgecolor(v)),
    "linewidth": Prop(lambda a: _r(a.get_linewidth()[0], 4) if len(a.get_linewidth()) else None,
                      lambda a, v: a.set_linewidth(_num(v)),
                      snap=lambda a: a._us_lw, restore=lambda a, v: a.set_linewidth(v)),
    "zorder": _ZORDER,
}
COLLECTION_PROPS["color"] = COLLECTION_PROPS["facecolor"]


def _coll_linestyle_snap(a):
    return (a._us_linestyles, a._linestyles)


def _coll_linestyle_restore(a, s):
    a._us_linestyles, a._linestyles = s
    a.stale = True

LINECOLL_PROPS = {
    "label": _LABEL, "visible": _VISIBLE, "alpha": _ALPHA,
    "color": Prop(lambda a: _hex(a.get_color()), lambda a, v: a.set_color(_color_in(v)),
                  snap=lambda a: a._original_edgecolor, restore=lambda a, v: a.set_edgecolor(v)),
    "linewidth": Prop(lambda a: _r(a.get_linewidth()[0], 4) if len(a.get_linewidth()) else None,
                      lambda a, v: a.set_linewidth(_num(v)),
                      snap=lambda a: a.get_linewidth().copy(), restore=lambda a, v: a.set_linewidth(v)),
    "linestyle": Prop(lambda a: _coll_linestyle_name(a), lambda a, v: a.set_linestyle(_choice(v, _LINESTYLES)),
                      snap=_coll_linestyle_snap, restore=_coll_linestyle_restore),
    "zorder": _ZORDER,
}


def _coll_linestyle_name(a):
    styles = a.get_linestyle()
    if not styles:
        return None
    offset, dashes = styles[0]
    if dashes is None:
        return "-"
    return [_r(offset, 4), [_r(d, 4) for d in dashes]]


PATCH_PROPS = {
    "visible": _VISIBLE, "alpha": _ALPHA,
    "facecolor": Prop(lambda a: _hex(a.get_facecolor()), lambda a, v: a.set_facecolor(_color_in(v)),
                      snap=lambda a: (a._original_facecolor, a.get_facecolor()),
                      restore=lambda a, s: (a.set_facecolor(s[0]), setattr(a, "_facecolor", s[1]))),
    "edgecolor": Prop(lambda a: _hex(a.get_edgecolor()), lambda a, v: a.set_edgecolor(_color_in(v)),
                      snap=lambda a: (a._original_edgecolor, a.get_edgecolor()),
                      restore=lambda a, s: (a.set_edgecolor(s[0]), setattr(a, "_edgecolor", s[1]))),
    "linewidth": Prop(lambda a: _r(a.get_linewidth(), 4), lambda a, v: a.set_linewidth(_num(v))),
    "zorder": _ZORDER,
    "linestyle": Prop(lambda a: str(a.get_linestyle()), lambda a, v: a.set_linestyle(_choice(v, _LINESTYLES)),
                      snap=lambda a: (a._linestyle, a._unscaled_dash_pattern, a._dash_pattern),
                      restore=_line_style_restore),
    "hatch": Prop(lambda a: a.get_hatch(), lambda a, v: a.set_hatch(None if v is None else _text(v))),
}
PATCH_PROPS["color"] = PATCH_PROPS["facecolor"]


class BarSeries:
    """A bar container seen as one element whose props fan out to its bars."""

    def __init__(self, container):
        self.container = container
        self.bars = list(container.patches)

    def get_visible(self):
        return any(b.get_visible() for b in self.bars)


def _bars_read(prop):
    def read(s):
        return PATCH_PROPS[prop].read(s.bars[0]) if s.bars else None
    return read


def _bars_write(prop):
    def write(s, v):
        for b in s.bars:
            PATCH_PROPS[prop].write(b, v)
    return write


def _bars_snap(prop):
    def snap(s):
        return [PATCH_PROPS[prop].snap(b) for b in s.bars]
    return snap


def _bars_restore(prop):
    def restore(s, states):
        for b, st in zip(s.bars, states):
            PATCH_PROPS[prop].restore(b, st)
    return restore


def _bar_width_read(s):
    if not s.bars:
        return None
    b = s.bars[0]
    horizontal = getattr(s.container, "orientation", "vertical") == "horizontal"
    return _r(b.get_height() if horizontal else b.get_width())


def _bar_width_write(s, v):
    width = _num(v)
    horizontal = getattr(s.container, "orientation", "vertical") == "horizontal"
    for b in s.bars:
        if horizontal:
            centre = b.get_y() + b.get_height() / 2.0
            b.set_y(centre - width / 2.0)
            b.set_height(width)
        else:
            centre = b.get_x() + b.get_width() / 2.0
            b.set_x(centre - width / 2.0)
            b.set_width(width)


BAR_SERIES_PROPS = {p: Prop(_bars_read(p), _bars_write(p), snap=_bars_snap(p), restore=_bars_restore(p))
                    for p in ("facecolor", "edgecolor", "linewidth", "visible", "alpha", "hatch", "zorder")}
BAR_SERIES_PROPS["color"] = BAR_SERIES_PROPS["facecolor"]
BAR_SERIES_PROPS["label"] = Prop(lambda s: str(s.container.get_label()),
                                 lambda s, v: s.container.set_label(_text(v)))
BAR_SERIES_PROPS["bar_width"] = Prop(_bar_width_read, _bar_width_write,
                                     snap=lambda s: [b.get_bbox().bounds for b in s.bars],
                                     restore=lambda s, st: [b.set_bounds(*bd) for b, bd in zip(s.bars, st)])


class ErrorbarSeries:
    def __init__(self, container):
        self.container = container
        line, caps, bars = container.lines
        self.parts = [p for p in [line] + list(caps) + list(bars) if p is not None]

    def get_visible(self):
        return any(p.get_visible() for p in self.parts)


def _eb_fan(read_one, write_one):
    return Prop(lambda s: read_one(s.parts[0]) if s.parts else None,
                lambda s, v: [write_one(p, v) for p in s.parts],
                snap=lambda s: [(p, p.get_visible(), p.get_color() if hasattr(p, "get_color") else None,
                                 p.get_linewidth()) for p in s.parts],
                restore=lambda s, st: [(p.set_visible(vis), p.set_color(c), p.set_linewidth(lw))
                                       for p, vis, c, lw in st])


ERRORBAR_PROPS = {
    "visible": _eb_fan(lambda p: bool(p.get_visible()), lambda p, v: p.set_visible(_bool(v))),
    "color": _eb_fan(lambda p: _hex(p.get_color()), lambda p, v: p.set_color(_color_in(v))),
    "linewidth": _eb_fan(lambda p: _r(p.get_linewidth() if not hasattr(p.get_linewidth(), "__len__")
                                      else p.get_linewidth()[0], 4),
                         lambda p, v: p.set_linewidth(_num(v))),
    "label": Prop(lambda s: str(s.container.get_label()), lambda s, v: s.container.set_label(_text(v))),
}


def _cmap_write(im, v):
    try:
        im.set_cmap(_text(v))
    except ValueError:
        raise PatchError("unknown_cmap") from None


IMAGE_PROPS = {
    "visible": _VISIBLE, "alpha": _ALPHA,
    "cmap": Prop(lambda im: im.get_cmap().name, _cmap_write,
                 snap=lambda im: im.get_cmap(), restore=lambda im, v: im.set_cmap(v)),
    "vmin": Prop(lambda im: _r(im.get_clim()[0], 12), lambda im, v: im.set_clim(vmin=_num(v)),
                 snap=lambda im: im.norm.vmin, restore=lambda im, v: setattr(im.norm, "vmin", v)),
    "vmax": Prop(lambda im: _r(im.get_clim()[1], 12), lambda im, v: im.set_clim(vmax=_num(v)),
                 snap=lambda im: im.norm.vmax, restore=lambda im, v: setattr(im.norm, "vmax", v)),
    "interpolation": Prop(lambda im: str(im.get_interpolation()), lambda im, v: im.set_interpolation(_text(v))),
    "zorder": _ZORDER,
}


def _legend_loc_name(leg):
    loc = getattr(leg, "_loc", 0)
    if isinstance(loc, tuple):
        return [float(x) for x in loc]
    for name, code in leg.codes.items():
        if code == loc:
            return name
    return "best"


def _legend_set_loc(leg, loc):
    # Legend.set_loc exists from matplotlib 3.8; older releases set the
    # private location, which is what set_loc does after validation.
    if hasattr(leg, "set_loc"):
        leg.set_loc(loc)
        return
    if isinstance(loc, str):
        if loc not in leg.codes:
            raise PatchError("unknown_legend_loc")
        loc = leg.codes[loc]
    leg._set_loc(loc)


def _legend_loc_write(leg, v):
    if isinstance(v, list):
        v = tuple(_pair(v))
    elif not isinstance(v, str):
        raise PatchError("unknown_legend_loc")
    try:
        _legend_set_loc(leg, v)
    except ValueError:
        raise PatchError("unknown_legend_loc") from None


def _legend_handles_attr(leg):
    # `legend_handles` from matplotlib 3.7, `legendHandles` before.
    return "legend_handles" if "legend_handles" in leg.__dict__ else "legendHandles"


def _entry_order_snap(leg):
    columns = list(leg._legend_handle_box.get_children())
    return ([(col, list(col.get_children())) for col in columns], list(leg.texts),
            list(getattr(leg, _legend_handles_attr(leg))))


def _entry_order_restore(leg, state):
    columns, texts, handles = state
    for col, children in columns:
        col._children = list(children)
    leg.texts = list(texts)
    setattr(leg, _legend_handles_attr(leg), list(handles))
    leg.stale = True


def _entry_order_write(leg, v):
    """Reorders the legend's entries in place: the entry boxes (handle and
    text, as drawn) move, keep their artists, and fill the columns as
    before; `v` lists the entry texts in the new order."""
    if not isinstance(v, list) or not all(isinstance(x, str) for x in v):
        raise PatchError("value_not_a_list_of_texts")
    texts = list(leg.texts)
    current = [t.get_text() for t in texts]
    if sorted(v) != sorted(current):
        raise PatchError("entry_order_not_a_permutation")
    columns = list(leg._legend_handle_box.get_children())
    sizes = [len(col.get_children()) for col in columns]
    items = [box for col in columns for box in col.get_children()]
    handles = list(getattr(leg, _legend_handles_attr(leg)))
    if len(items) != len(texts) or len(handles) != len(texts):
        raise PatchError("legend_layout_unknown")
    used = set()
    order = []
    for label in v:
        i = next(k for k, text in enumerate(current) if text == label and k not in used)
        used.add(i)
        order.append(i)
    moved = [items[i] for i in order]
    start = 0
    for col, n in zip(columns, sizes):
        col._children = moved[start:start + n]
        start += n
    leg.texts = [texts[i] for i in order]
    setattr(leg, _legend_handles_attr(leg), [handles[i] for i in order])
    leg.stale = True


# The legend keys an edited script's legend rebuild takes from the legend
# element, in its order (the others keep the old legend's values).
_LEGEND_SPEC_KEYS = ("loc", "loc_anchor", "fontsize", "frameon", "visible", "title", "title_fontsize", "facecolor",
                     "framealpha", "edgecolor", "ncol", "borderpad", "labelspacing", "handlelength", "handletextpad",
                     "columnspacing", "frame_linewidth", "frame_rounded")


def _legend_refont(ax, spec):
    """Rebuilds the axes' legend at another font size, as the edited
    script's _legend_refont does, so that the live figure and a clean run of
    the edited script draw the same legend: paddings, spacings and handle
    sizes follow the new size, not only the entry texts. Returns the new
    legend."""
    old = ax.get_legend()
    have_h, have_l = ax.get_legend_handles_labels()
    handles, labels = [], []
    for text in old.get_texts():
        found = [h for h, l in zip(have_h, have_l) if l == text.get_text()]
        if len(found) != 1:
            raise PatchError("legend_entries_not_by_label")
        handles.append(found[0])
        labels.append(text.get_text())

    def pick(key, default):
        value = spec.get(key)
        return default if value is None else value
    frame = old.get_frame()
    kw = {
        "loc": pick("loc", old._loc),
        "fontsize": spec.get("fontsize"),
        "ncol": int(pick("ncol", getattr(old, "_ncols", getattr(old, "_ncol", 1)))),
        "frameon": pick("frameon", old.get_frame_on()),
        "framealpha": pick("framealpha", frame.get_alpha()),
        "facecolor": pick("facecolor", frame.get_facecolor()),
        "edgecolor": pick("edgecolor", frame.get_edgecolor()),
        "fancybox": pick("frame_rounded", "round" in type(frame.get_boxstyle()).__name__.lower()),
        "borderpad": pick("borderpad", old.borderpad),
        "labelspacing": pick("labelspacing", old.labelspacing),
        "handlelength": pick("handlelength", old.handlelength),
        "handletextpad": pick("handletextpad", old.handletextpad),
        "columnspacing": pick("columnspacing", old.columnspacing),
        "markerscale": old.markerscale,
        "numpoints": old.numpoints,
        "scatterpoints": old.scatterpoints,
        "shadow": old.shadow,
        "title": spec.get("title") or None,
    }
    if spec.get("title_fontsize") is not None:
        kw["title_fontsize"] = spec["title_fontsize"]
    if spec.get("loc_anchor") is not None:
        kw["bbox_to_anchor"] = tuple(spec["loc_anchor"])
    looks = [(t.get_fontproperties().copy(), t.get_color(), t.get_alpha()) for t in old.get_texts()]
    zorder = old.get_zorder()
    visible = pick("visible", old.get_visible())
    leg = ax.legend(handles, labels, **kw)
    if spec.get("frame_linewidth") is not None:
        leg.get_frame().set_linewidth(spec["frame_linewidth"])
    leg.set_zorder(zorder)
    leg.set_visible(visible)
    for text, (font, color, alpha) in zip(leg.get_texts(), looks):
        text.set_fontproperties(font)
        text.set_color(color)
        text.set_alpha(alpha)
        if kw["fontsize"] is not None:
            text.set_fontsize(kw["fontsize"])
    return leg


def _legend_fontsize_write(leg, v):
    """The legend rebuilt at the size, its spec read from the legend element
    as the edited script reads it from the manifest."""
    size = _num(v)
    ax = leg.axes
    if ax is None or ax.get_legend() is not leg:
        raise PatchError("legend_not_on_axes")
    spec = {}
    for key in _LEGEND_SPEC_KEYS:
        prop = LEGEND_PROPS.get(key)
        spec[key] = prop.value(leg) if prop is not None and not prop.measured else None
    spec["fontsize"] = size
    _legend_refont(ax, spec)


def _legend_swap_snap(leg):
    return leg.axes, leg


def _legend_swap_restore(leg, state):
    # The legend the script made goes back in place of a rebuilt one.
    ax, old = state
    if ax is not None and ax.get_legend() is not old:
        ax.legend_ = old
        ax.stale = True


def _legend_parent_transform(leg):
    parent = leg.parent
    return parent.transAxes if hasattr(parent, "transAxes") else parent.transFigure


def _legend_frac_read(leg, renderer, extent=None):
    box = extent
    if box is None:
        if renderer is None and hasattr(leg.figure.canvas, "get_renderer"):
            renderer = leg.figure.canvas.get_renderer()
        box = leg.get_window_extent(renderer)
    return _frac_point(leg.figure, box.x0, box.y0)


def _legend_frac_write(leg, v):
    """Puts the legend's lower left corner at the point: the anchor box is
    dropped and the location becomes that point in the coordinates of the
    legend's parent (its axes, or the figure)."""
    fx, fy = _pair(v)
    leg.set_bbox_to_anchor(None)
    x, y = _legend_parent_transform(leg).inverted().transform(_disp(leg.figure, fx, fy))
    _legend_set_loc(leg, (float(x), float(y)))


def _legend_anchor_read(leg):
    if leg._bbox_to_anchor is None:
        return None
    box = leg.get_bbox_to_anchor()
    (x0, y0), (x1, y1) = _legend_parent_transform(leg).inverted().transform([[box.x0, box.y0], [box.x1, box.y1]])
    if abs(x1 - x0) < 1e-9 and abs(y1 - y0) < 1e-9:
        return [_r(x0), _r(y0)]
    return [_r(x0), _r(y0), _r(x1 - x0), _r(y1 - y0)]


def _legend_anchor_write(leg, v):
    """The box the location refers to, in the parent's coordinates: a point
    [x, y] or a box [x, y, width, height]; null is the parent itself."""
    if v is None:
        leg.set_bbox_to_anchor(None)
        return
    if not isinstance(v, (list, tuple)) or len(v) not in (2, 4):
        raise PatchError("value_not_an_anchor")
    leg.set_bbox_to_anchor(tuple(_num(x) for x in v))


def _legend_anchor_restore(leg, box):
    leg._bbox_to_anchor = box
    leg.stale = True


def _legend_place_snap(leg):
    return (leg._loc, leg._loc_used_default if hasattr(leg, "_loc_used_default") else None, leg._bbox_to_anchor)


def _legend_place_restore(leg, s):
    leg._set_loc(s[0])
    if s[1] is not None:
        leg._loc_used_default = s[1]
    _legend_anchor_restore(leg, s[2])


def _legend_title_snap(leg):
    # An empty title hides the title box, not only its text; the box's row
    # would otherwise stay in the legend.
    box = leg._legend_title_box
    return (leg.get_title().get_text(), leg.get_title().get_visible(), box.get_visible())


def _legend_title_restore(leg, s):
    text, text_visible, box_visible = s
    leg.get_title().set_text(text)
    leg.get_title().set_visible(text_visible)
    leg._legend_title_box.set_visible(box_visible)
    leg.stale = True


LEGEND_PROPS = {
    "visible": _VISIBLE,
    "loc": Prop(_legend_loc_name, _legend_loc_write, snap=_legend_place_snap, restore=_legend_place_restore),
    "loc_frac": Prop(_legend_frac_read, _legend_frac_write, snap=_legend_place_snap,
                     restore=_legend_place_restore, measured=True),
    "loc_anchor": Prop(_legend_anchor_read, _legend_anchor_write, snap=lambda leg: leg._bbox_to_anchor,
                       restore=_legend_anchor_restore),
    "fontsize": Prop(lambda leg: _r(leg.get_texts()[0].get_fontsize(), 4) if leg.get_texts() else None,
                     _legend_fontsize_write, snap=_legend_swap_snap, restore=_legend_swap_restore, replaces=True),
    "title": Prop(lambda leg: leg.get_title().get_text(), lambda leg, v: leg.set_title(_text(v)),
                  snap=_legend_title_snap, restore=_legend_title_restore),
    "title_fontsize": Prop(lambda leg: _r(leg.get_title().get_fontsize(), 4),
                           lambda leg, v: leg.get_title().set_fontsize(_num(v)),
                           snap=lambda leg: leg.get_title().get_fontproperties().copy(),
                           restore=lambda leg, f: leg.get_title().set_fontproperties(f)),
    "frameon": Prop(lambda leg: bool(leg.get_frame_on()), lambda leg, v: leg.set_frame_on(_bool(v))),
    "facecolor": Prop(lambda leg: _hex(leg.get_frame().get_facecolor()),
                      lambda leg, v: leg.get_frame().set_facecolor(_color_in(v)),
                      snap=lambda leg: PATCH_PROPS["facecolor"].snap(leg.get_frame()),
                      restore=lambda leg, s: PATCH_PROPS["facecolor"].restore(leg.get_frame(), s)),
    "edgecolor": Prop(lambda leg: _hex(leg.get_frame().get_edgecolor()),
                      lambda leg, v: leg.get_frame().set_edgecolor(_color_in(v)),
                      snap=lambda leg: PATCH_PROPS["edgecolor"].snap(leg.get_frame()),
                      restore=lambda leg, s: PATCH_PROPS["edgecolor"].restore(leg.get_frame(), s)),
    "framealpha": Prop(lambda leg: leg.get_frame().get_alpha(),
                       lambda leg, v: leg.get_frame().set_alpha(None if v is None else _num(v))),
    "frame_linewidth": Prop(lambda leg: _r(leg.get_frame().get_linewidth(), 4),
                            lambda leg, v: leg.get_frame().set_linewidth(_num(v))),
    "entry_order": Prop(lambda leg: [t.get_text() for t in leg.get_texts()], _entry_order_write,
                        snap=_entry_order_snap, restore=_entry_order_restore,
                        options=lambda leg: [t.get_text() for t in leg.get_texts()]),
}


class TickGroup:
    def __init__(self, ax, which):
        self.ax = ax
        self.which = which
        self.axis = getattr(ax, which + "axis")
        self._frozen = self._locs = None

    def get_visible(self):
        return axestraversal.axis_drawn(self.ax, self.which)

    def freeze(self):
        """Keeps the labels and the major tick locations as they are now: a
        manifest reads them many times within one draw, in which they cannot
        change."""
        self._frozen = self._locs = None
        locs = self.axis.get_majorticklocs()
        self._frozen = self._labels(self.axis.get_major_ticks(len(locs)))
        self._locs = locs

    def majorticklocs(self):
        if self._locs is not None:
            return self._locs
        return self.axis.get_majorticklocs()

    def labels(self):
        if self._frozen is not None:
            return list(self._frozen)
        return self._labels(self.axis.get_major_ticks())

    def _labels(self, ticks):
        lo, hi = sorted(self.axis.get_view_interval())
        out = []
        for tick in ticks:
            loc = tick.get_loc()
            if loc is None or not (lo - 1e-12 * max(1.0, abs(lo)) <= loc <= hi + 1e-12 * max(1.0, abs(hi))):
                continue
            if tick.label1.get_visible() and tick.label1.get_text():
                out.append(tick.label1)
            elif tick.label2.get_visible() and tick.label2.get_text():
                out.append(tick.label2)
        return out


def _major_mode(g):
    loc = g.axis.get_major_locator()
    if isinstance(loc, (mticker.AutoLocator, mticker.LogLocator)) or type(loc).__name__ == "AutoDateLocator":
        return "auto"
    if isinstance(loc, mticker.MultipleLocator):
        return "step"
    if isinstance(loc, mticker.FixedLocator):
        return "fixed"
    return "auto" if isinstance(loc, mticker.MaxNLocator) else type(loc).__name__


def _tick_values(g):
    lo, hi = sorted(g.axis.get_view_interval())
    return [_r(v, 12) for v in g.majorticklocs() if lo - 1e-12 <= v <= hi + 1e-12]


def _set_values(g, v):
    if not isinstance(v, list):
        raise PatchError("value_not_a_list")
    g.axis.set_major_locator(mticker.FixedLocator([_num(x) for x in v]))


def _set_step(g, v):
    step = _num(v)
    if step <= 0:
        raise PatchError("step_not_positive")
    g.axis.set_major_locator(mticker.MultipleLocator(step))


def _set_mode(g, v):
    if v == "auto":
        g.axis.set_major_locator(mticker.LogLocator() if g.axis.get_scale() == "log" else mticker.AutoLocator())
    elif v not in ("fixed", "step"):
        raise PatchError("unknown_major_mode")


def _set_minor_step(g, v):
    step = _num(v)
    if step <= 0:
        raise PatchError("step_not_positive")
    g.axis.set_minor_locator(mticker.MultipleLocator(step))


def _locator_snap(g):
    return (g.axis.get_major_locator(), g.axis.isDefault_majloc)


def _locator_restore(g, s):
    g.axis.set_major_locator(s[0])
    g.axis.isDefault_majloc = s[1]


def _minor_snap(g):
    return (g.axis.get_minor_locator(), g.axis.isDefault_minloc)


def _minor_restore(g, s):
    g.axis.set_minor_locator(s[0])
    g.axis.isDefault_minloc = s[1]


def _tick_fontsize_read(g):
    labels = g.labels()
    return _r(labels[0].get_fontsize(), 4) if labels else None


def _label_state(label):
    return label.get_fontproperties().copy(), label.get_color(), label._rotation


def _tick_kw_snap(g):
    ticks = g.axis.get_major_ticks()
    # A tick applies its own rotation setting at every draw (polar ticks
    # turn their labels by it), so it is kept beside the labels' own.
    return (dict(g.axis._major_tick_kw),
            [(t, getattr(t, "_labelrotation", None), _label_state(t.label1), _label_state(t.label2)) for t in ticks])


def _tick_kw_restore(g, s):
    g.axis._major_tick_kw.clear()
    g.axis._major_tick_kw.update(s[0])
    for t, labelrotation, *labels in s[1]:
        if labelrotation is not None:
            t._labelrotation = labelrotation
        for label, (font, color, rotation) in zip((t.label1, t.label2), labels):
            label.set_fontproperties(font)
            label.set_color(color)
            label.set_rotation(rotation)
    # Ticks made while the patch was applied copied its look; the axis makes
    # them again from its first tick, as a fresh draw does.
    ticks = g.axis.majorTicks
    if len(ticks) > len(s[1]) and s[1] and ticks[0] is s[1][0][0]:
        del ticks[len(s[1]):]
    g.ax.stale = True


def _minor_visible_read(g):
    return not isinstance(g.axis.get_minor_locator(), mticker.NullLocator)


def _minor_visible_write(g, v):
    if _bool(v):
        g.axis.set_minor_locator(mticker.AutoMinorLocator() if g.axis.get_scale() != "log"
                                 else mticker.LogLocator(subs="auto"))
    else:
        g.axis.set_minor_locator(mticker.NullLocator())


TICK_PROPS = {
    "visible": Prop(lambda g: g.get_visible(), lambda g, v: g.axis.set_visible(_bool(v)),
                    snap=lambda g: g.axis.get_visible(), restore=lambda g, v: g.axis.set_visible(v)),
    "fontsize": Prop(_tick_fontsize_read, lambda g, v: g.ax.tick_params(axis=g.which, labelsize=_num(v)),
                     snap=_tick_kw_snap, restore=_tick_kw_restore),
    "major_mode": Prop(_major_mode, _set_mode, snap=_locator_snap, restore=_locator_restore),
    "major_values": Prop(_tick_values, _set_values, snap=_locator_snap, restore=_locator_restore),
    "major_step": Prop(lambda g: _r(g.axis.get_major_locator()._edge.step, 12)
                       if isinstance(g.axis.get_major_locator(), mticker.MultipleLocator) else None,
                       _set_step, snap=_locator_snap, restore=_locator_restore),
    "minor_step": Prop(lambda g: _r(g.axis.get_minor_locator()._edge.step, 12)
                       if isinstance(g.axis.get_minor_locator(), mticker.MultipleLocator) else None,
                       _set_minor_step, snap=_minor_snap, restore=_minor_restore),
    "minor_visible": Prop(_minor_visible_read, _minor_visible_write, snap=_minor_snap, restore=_minor_restore),
}
_TICK_DIRECTIONS = ("in", "out", "inout")


def _tick_direction_read(g):
    ticks = g.axis.majorTicks
    if ticks:
        return ticks[0].get_tickdir()
    return g.axis._major_tick_kw.get("tickdir", matplotlib.rcParams["%stick.direction" % g.which])


def _tick_length_read(g):
    ticks = g.axis.majorTicks
    if ticks:
        return _r(ticks[0]._size, 4)
    return _r(g.axis._major_tick_kw.get("size", matplotlib.rcParams["%stick.major.size" % g.which]), 4)


def _tick_direction_write(g, v):
    g.ax.tick_params(axis=g.which, which="both", direction=_choice(v, _TICK_DIRECTIONS))


def _tick_length_write(g, v):
    length = _num(v)
    if length < 0:
        raise PatchError("length_negative")
    g.ax.tick_params(axis=g.which, which="major", length=length)


def _tick_marks_snap(g):
    axis = g.axis
    return (dict(axis._major_tick_kw), dict(axis._minor_tick_kw),
            [(t, t._tickdir, t._size) for t in axis.majorTicks],
            [(t, t._tickdir, t._size) for t in axis.minorTicks])


def _tick_marks_restore(g, s):
    axis = g.axis
    major_kw, minor_kw, majors, minors = s
    axis._major_tick_kw.clear()
    axis._major_tick_kw.update(major_kw)
    axis._minor_tick_kw.clear()
    axis._minor_tick_kw.update(minor_kw)
    for saved, ticks in ((majors, axis.majorTicks), (minors, axis.minorTicks)):
        for tick, tickdir, size in saved:
            # Direction and length also set the marker, the label padding and
            # the label transforms; the tick recomputes them all.
            tick._apply_params(tickdir=tickdir, size=size)
        # Ticks made while the patch was applied copied its look; the axis
        # makes them again from its first tick, as a fresh draw does.
        if len(ticks) > len(saved) and saved and ticks[0] is saved[0][0]:
            del ticks[len(saved):]
    g.ax.stale = True


TICK_PROPS["direction"] = Prop(_tick_direction_read, _tick_direction_write, snap=_tick_marks_snap,
                               restore=_tick_marks_restore)
TICK_PROPS["length"] = Prop(_tick_length_read, _tick_length_write, snap=_tick_marks_snap,
                            restore=_tick_marks_restore)
TICK_PROPS["tick_fontsize"] = TICK_PROPS["fontsize"]
TICK_PROPS["color"] = Prop(lambda g: _hex(g.labels()[0].get_color()) if g.labels() else None,
                           lambda g, v: g.ax.tick_params(axis=g.which, labelcolor=_color_in(v)),
                           snap=_tick_kw_snap, restore=_tick_kw_restore)
TICK_PROPS["rotation"] = Prop(lambda g: _r(g.labels()[0].get_rotation(), 6) if g.labels() else None,
                              lambda g, v: g.ax.tick_params(axis=g.which, labelrotation=_num(v)),
                              snap=_tick_kw_snap, restore=_tick_kw_restore)
def _tick_label_texts(g):
    out = []
    for tick in list(g.axis.majorTicks) + list(g.axis.minorTicks):
        out.extend([tick.label1, tick.label2])
    return out


def _tick_family_snap(g):
    return [(t, t.get_fontproperties().copy()) for t in _tick_label_texts(g)], _math_snap()


def _tick_family_restore(g, s):
    fonts, math = s
    for t, font in fonts:
        t.set_fontproperties(font)
    _math_restore(math)


def _tick_family_write(g, v):
    # Every tick label of the axis, major and minor: ticks the axis makes
    # later copy their labels' look from the first tick. The formula fonts
    # follow the family chosen last, as in the edited script.
    chain = None
    for t in _tick_label_texts(g):
        chain = _family_chain(t, v)
        t.set_fontfamily(chain)
    g.axis.stale = True
    family = _first_family(chain)
    if isinstance(family, str) and family:
        _math_custom(family)


TICK_PROPS["fontfamily"] = Prop(lambda g: list(g.labels()[0].get_fontfamily()) if g.labels() else None,
                                _tick_family_write, snap=_tick_family_snap, restore=_tick_family_restore)
def _labels_offered(g):
    if g.labels():
        return True
    # Before the figure's first draw no tick label has its text yet: an axis
    # that a draw shows places its ticks and labels them as that draw will,
    # so that a patch that comes before any draw is taken as one that comes
    # after it.  An axis no draw shows is left as it is.
    try:
        if not g.get_visible() or any(t.label1.get_text() or t.label2.get_text()
                                      for t in g.axis.get_major_ticks()):
            return False
        g.axis._update_ticks()
    except Exception:
        return False
    return bool(g.labels())


# The look of tick labels is offered where the axis draws labels.
for _name in ("fontsize", "color", "rotation", "fontfamily"):
    TICK_PROPS[_name].offered = _labels_offered

# A tick label is measured, not edited: its axis makes its text and look
# anew at every draw, so edits go to the ticks element.
TICKLABEL_PROPS = {}


def _cb_label_read(cb):
    axis = cb.ax.yaxis if cb.orientation == "vertical" else cb.ax.xaxis
    return axis.get_label().get_text()


def _cb_fontsize_read(cb):
    # The size of the tick labels along the bar, which is what the patch sets.
    axis = cb.ax.yaxis if cb.orientation == "vertical" else cb.ax.xaxis
    ticks = axis.get_major_ticks()
    return _r(ticks[0].label1.get_fontsize(), 4) if ticks else None


COLORBAR_PROPS = {
    "label": Prop(_cb_label_read, lambda cb, v: cb.set_label(_text(v)),
                  snap=lambda cb: _cb_label_read(cb), restore=lambda cb, v: cb.set_label(v)),
    "visible": Prop(lambda cb: bool(cb.ax.get_visible()), lambda cb, v: cb.ax.set_visible(_bool(v)),
                    snap=lambda cb: cb.ax.get_visible(), restore=lambda cb, v: cb.ax.set_visible(v)),
    "fontsize": Prop(_cb_fontsize_read, lambda cb, v: cb.ax.tick_params(labelsize=_num(v)),
                     snap=lambda cb: (dict(cb.ax.yaxis._major_tick_kw), dict(cb.ax.xaxis._major_tick_kw)),
                     restore=lambda cb, s: (cb.ax.yaxis._major_tick_kw.clear(), cb.ax.yaxis._major_tick_kw.update(s[0]),
                                            cb.ax.xaxis._major_tick_kw.clear(), cb.ax.xaxis._major_tick_kw.update(s[1]),
                                            cb.ax.yaxis.reset_ticks(), cb.ax.xaxis.reset_ticks())),
}

# ------------------------------------------------------ legend entries
#
# A legend draws copies of the artists it stands for, made when it was
# created.  A restyled or relabelled artist takes its legend entries along,
# as a fresh run with the same value in the script would draw them.

def _legends_of(fig):
    if fig is None:
        return []
    out = [ax.get_legend() for ax in axestraversal.ordered_axes(fig)[0]]
    return [leg for leg in out if leg is not None] + list(getattr(fig, "legends", ()))


def _entries_labelled(fig, label):
    """(legend, text, handle) of each legend entry that shows `label`."""
    if not isinstance(label, str) or not label or label.startswith("_"):
        return []
    out = []
    for leg in _legends_of(fig):
        texts = leg.get_texts()
        handles = getattr(leg, _legend_handles_attr(leg), None) or []
        if len(handles) != len(texts):
            continue
        out.extend((leg, t, h) for t, h in zip(texts, handles) if t.get_text() == label)
    return out


def _artist_label(a):
    owner = a.container if isinstance(a, (BarSeries, ErrorbarSeries)) else a
    return owner.get_label()


def _artist_figure(a):
    if isinstance(a, BarSeries):
        return a.bars[0].figure if a.bars else None
    if isinstance(a, ErrorbarSeries):
        return a.parts[0].figure if a.parts else None
    return a.figure


def _handle_prop(handle, name):
    """The prop of that name for the kind of artist a legend drew."""
    from matplotlib.collections import Collection
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    if isinstance(handle, Line2D):
        return _HANDLE_PROPS["line"].get(name)
    if isinstance(handle, Patch):
        return _HANDLE_PROPS["patch"].get(name)
    if isinstance(handle, Collection):
        return _HANDLE_PROPS["collection"].get(name)
    return None


def _legend_keyed(name, prop):
    """`prop` applied to the artist and to the legend entries drawn for it."""
    def handles(a):
        out = []
        for leg, _text, h in _entries_labelled(_artist_figure(a), _artist_label(a)):
            hp = _handle_prop(h, name)
            if hp is not None and hp.write is not None:
                out.append((leg, h, hp))
        return out

    def snap(a):
        return prop.snap(a), [(h, hp, hp.snap(h)) for _leg, h, hp in handles(a)]

    def write(a, v):
        prop.write(a, v)
        for leg, h, hp in handles(a):
            if name == "markersize":
                # The legend draws markers scaled by its marker scale.
                h.set_markersize(_num(v) * leg.markerscale)
            else:
                hp.write(h, v)
            leg.stale = True

    def restore(a, s):
        own, drawn = s
        prop.restore(a, own)
        for h, hp, state in drawn:
            hp.restore(h, state)
            h.stale = True

    return Prop(prop.read, write, snap=snap, restore=restore, options=prop.options, offered=prop.offered)


def _relabelled(prop):
    """A label prop whose new text also replaces the old one in the legend."""
    def snap(a):
        return prop.snap(a), [(t, t.get_text()) for _leg, t, _h in
                              _entries_labelled(_artist_figure(a), _artist_label(a))]

    def write(a, v):
        entries = _entries_labelled(_artist_figure(a), _artist_label(a))
        prop.write(a, v)
        for leg, t, _h in entries:
            t.set_text(v)
            leg.stale = True

    def restore(a, s):
        own, texts = s
        prop.restore(a, own)
        for t, text in texts:
            t.set_text(text)

    return Prop(prop.read, write, snap=snap, restore=restore, options=prop.options, offered=prop.offered)


def _key_to_legend(props, names):
    aliases = {k: [n for n, p in props.items() if p is props[k] and n != k] for k in names}
    for k in names:
        wrapped = _legend_keyed(k, props[k])
        props[k] = wrapped
        for alias in aliases[k]:
            props[alias] = wrapped
    if "label" in props:
        props["label"] = _relabelled(props["label"])


# The legend's own copies take the plain props (they stand for nothing).
_HANDLE_PROPS = {"line": dict(LINE_PROPS), "patch": dict(PATCH_PROPS), "collection": dict(COLLECTION_PROPS)}
_key_to_legend(LINE_PROPS, ("color", "linewidth", "linestyle", "marker", "markersize", "markerfacecolor",
                            "markeredgecolor", "alpha"))
_key_to_legend(COLLECTION_PROPS, ("facecolor", "edgecolor", "linewidth", "alpha"))
_key_to_legend(BAR_SERIES_PROPS, ("facecolor", "edgecolor", "linewidth", "alpha", "hatch"))
ERRORBAR_PROPS["label"] = _relabelled(ERRORBAR_PROPS["label"])


# An axis draws its label itself, whatever the label's z-order.
_AXIS_LABEL_PROPS = {k: v for k, v in _text_props({"pos_frac": _POS_FRAC}).items() if k != "zorder"}

ROLE_PROPS = {
    "figure": FIGURE_PROPS, "axes": AXES_PROPS, "axes3d": AXES_PROPS,
    "title": _text_props({"pos_frac": _POS_FRAC}), "axis_label": _AXIS_LABEL_PROPS,
    "text": _text_props({"pos_frac": _POS_FRAC}), "legend_text": _text_props(),
    "ticklabel": TICKLABEL_PROPS, "ticks": TICK_PROPS,
    "line": LINE_PROPS, "scatter": COLLECTION_PROPS, "collection": COLLECTION_PROPS, "fill": COLLECTION_PROPS,
    "linecoll": LINECOLL_PROPS, "patch": PATCH_PROPS, "bar": PATCH_PROPS, "bar_series": BAR_SERIES_PROPS,
    "errorbar": ERRORBAR_PROPS, "image": IMAGE_PROPS, "legend": LEGEND_PROPS, "colorbar": COLORBAR_PROPS,
}


# ------------------------------------------------------------- element walk

class Element:
    __slots__ = ("gid", "role", "artist", "extra")

    def __init__(self, gid, role, artist, **extra):
        self.gid = gid
        self.role = role
        self.artist = artist
        self.extra = extra


def _collection_role(c):
    from matplotlib.collections import LineCollection, PathCollection, PolyCollection
    if isinstance(c, PathCollection):
        return "scatter"
    if isinstance(c, LineCollection):
        return "linecoll"
    if isinstance(c, PolyCollection):
        return "fill"
    return "collection"


def _axes_role(ax):
    return "axes3d" if getattr(ax, "name", "") == "3d" else "axes"


def walk(fig, freeze_ticks=False):
    """The figure's elements in their stable order; with `freeze_ticks`
    (for a manifest measured within one draw) each tick group keeps the
    labels it found."""
    return list(iter_elements(fig, freeze_ticks))


def iter_elements(fig, freeze_ticks=False):
    """The elements of `walk`, one at a time: a caller that stops early
    never lists the tick labels (each listing runs the tick locators) of
    the axes it did not reach.  The figure must not change while the
    elements are read."""
    from matplotlib.container import BarContainer, ErrorbarContainer
    yield Element("figure", "figure", fig)
    st = getattr(fig, "_suptitle", None)
    if st is not None and st.get_text():
        yield Element("figure.suptitle", "title", st)
    for j, t in enumerate(fig.texts):
        if t is not st:
            yield Element("figure.texts_%d" % j, "text", t)
    axes, _children, _parasites = axestraversal.ordered_axes(fig)
    gid_of = {id(ax): "axes_%d" % i for i, ax in enumerate(axes)}
    for i, ax in enumerate(axes):
        g = "axes_%d" % i
        yield Element(g, _axes_role(ax), ax, is_colorbar=hasattr(ax, "_colorbar"))
        for loc, key in (("center", "title"), ("left", "title_left"), ("right", "title_right")):
            t = {"center": ax.title, "left": ax._left_title, "right": ax._right_title}[loc]
            if t.get_text() or key == "title":
                yield Element("%s.%s" % (g, key), "title", t)
        yield Element(g + ".xlabel", "axis_label", ax.xaxis.label)
        yield Element(g + ".ylabel", "axis_label", ax.yaxis.label)
        for which in ("x", "y") + (("z",) if hasattr(ax, "zaxis") else ()):
            if not hasattr(ax, which + "axis"):
                continue
            group = TickGroup(ax, which)
            if freeze_ticks:
                group.freeze()
            yield Element("%s.%sticks" % (g, which), "ticks", group)
            for k, lab in enumerate(group.labels()):
                yield Element("%s.%sticklabels_%d" % (g, which, k), "ticklabel", lab)
        bar_patches = set()
        eb_lines = set()
        for container in ax.containers:
            if isinstance(container, BarContainer):
                bar_patches.update(id(p) for p in container.patches)
            elif isinstance(container, ErrorbarContainer):
                eb_lines.update(id(p) for p in ErrorbarSeries(container).parts)
        for j, line in enumerate(ax.lines):
            if id(line) not in eb_lines:
                yield Element("%s.lines_%d" % (g, j), "line", line)
        for j, c in enumerate(ax.collections):
            if id(c) not in eb_lines:
                # Named by role, numbered by the position among all of the
                # axes' collections: axes_0.scatter_1, axes_0.linecoll_2, ...
                role = _collection_role(c)
                yield Element("%s.%s_%d" % (g, role, j), role, c)
        nb = ne = 0
        for container in ax.containers:
            if isinstance(container, BarContainer):
                series = BarSeries(container)
                sg = "%s.barseries_%d" % (g, nb)
                yield Element(sg, "bar_series", series)
                for k, bar in enumerate(series.bars):
                    yield Element("%s.bar_%d" % (sg, k), "bar", bar)
                nb += 1
            elif isinstance(container, ErrorbarContainer):
                yield Element("%s.errorbar_%d" % (g, ne), "errorbar", ErrorbarSeries(container))
                ne += 1
        for j, p in enumerate(ax.patches):
            if id(p) not in bar_patches:
                yield Element("%s.patches_%d" % (g, j), "patch", p)
        for j, im in enumerate(ax.images):
            yield Element("%s.images_%d" % (g, j), "image", im)
        for j, t in enumerate(ax.texts):
            yield Element("%s.texts_%d" % (g, j), "text", t)
        leg = ax.get_legend()
        if leg is not None:
            yield Element(g + ".legend", "legend", leg)
            for j, t in enumerate(leg.get_texts()):
                yield Element("%s.legend.texts_%d" % (g, j), "legend_text", t)
        cb = getattr(ax, "_colorbar", None)
        if cb is not None:
            mappable = getattr(cb, "mappable", None)
            extra = {"geom_gid": g}
            max_ = getattr(mappable, "axes", None)
            if max_ is not None and id(max_) in gid_of:
                extra["mappable_axes"] = gid_of[id(max_)]
            yield Element(g + ".colorbar", "colorbar", cb, **extra)


def find(fig, gid):
    for el in iter_elements(fig):
        if el.gid == gid:
            return el
    return None


class _ElementIndex:
    """The figure's elements by gid, read from `iter_elements` only as far
    as the gids asked for need: a patch of a title never lists the tick
    labels.  `want` reads on until every gid it is given was seen (or the
    elements ran out), so that the patches of one list all find their
    elements as the figure stood before the first of them was written."""

    def __init__(self, fig):
        self._source = iter_elements(fig)
        self._seen = {}

    def want(self, gids):
        # Every element's gid is a string: nothing else can be found.
        missing = {gid for gid in gids if isinstance(gid, str) and gid not in self._seen}
        while missing and self._source is not None:
            el = next(self._source, None)
            if el is None:
                self._source = None
                break
            self._seen[el.gid] = el
            missing.discard(el.gid)

    def get(self, gid):
        return self._seen.get(gid)


# ----------------------------------------------------------------- boxes

def _frac_box(bb, W, H):
    if bb is None:
        return None
    x0, y0, x1, y1 = bb.x0, bb.y0, bb.x1, bb.y1
    vals = [x0 / W, 1.0 - y1 / H, (x1 - x0) / W, (y1 - y0) / H]
    if not all(math.isfinite(v) for v in vals):
        return None
    return [_r(v) for v in vals]


def _legend_drawn_box(leg):
    """The legend's box as the draw just made it (its frame is set to it):
    measuring it again would search the best place once more.  None when
    the legend was not drawn, or changed, since."""
    parent = leg.axes
    if leg.stale or not leg.get_visible() or (parent is not None and not parent.get_visible()):
        return None
    from matplotlib.transforms import Bbox
    return Bbox.from_bounds(*leg.legendPatch.get_bbox().bounds)


def _extent(el, renderer, after_draw=False, boxes_of=None):
    """The element's box on the page.  `boxes_of`, a dict that one
    manifest passes to every call, keeps each artist's window extent once it
    is measured: a tick group's box is the union of its labels' boxes, which
    the labels' own elements then take again (nothing changes while one
    manifest is measured)."""
    a = el.artist
    if el.role == "figure":
        return a.bbox
    if el.role == "legend" and after_draw:
        box = _legend_drawn_box(a)
        if box is not None:
            return box

    def measured(artist):
        if boxes_of is None:
            return artist.get_window_extent(renderer)
        hit = boxes_of.get(id(artist))
        if hit is None or hit[0] is not artist:
            hit = boxes_of[id(artist)] = (artist, artist.get_window_extent(renderer))
        return hit[1]

    if el.role == "ticks":
        boxes = [measured(lab) for lab in a.labels()]
        if not boxes:
            return None
        from matplotlib.transforms import Bbox
        return Bbox.union(boxes)
    if el.role in ("bar_series",):
        from matplotlib.transforms import Bbox
        boxes = [measured(b) for b in a.bars]
        return Bbox.union(boxes) if boxes else None
    if el.role == "errorbar":
        from matplotlib.transforms import Bbox
        boxes = [measured(p) for p in a.parts]
        return Bbox.union(boxes) if boxes else None
    if el.role == "colorbar":
        return measured(a.ax)
    if el.role in ("title", "axis_label", "text", "legend_text", "ticklabel") and not a.get_text():
        return None
    return measured(a)


def _clip_box(el):
    a = el.artist
    getter = getattr(a, "get_clip_on", None)
    if getter is None or not getter():
        return None
    box = a.get_clip_box() if hasattr(a, "get_clip_box") else None
    return box


class drawn_layouts:
    """Within the block, a text's layout, an axis' major tick locations and
    its tick update are computed once for each state of what they depend
    on: the draw lays every text out and places every tick, and the manifest
    that follows takes those instead of laying the texts out and running the
    locators again.  A layout pass (`tight_layout`) asks for the same ticks
    and texts many times over and runs inside one too.  Nothing is kept
    after the block."""

    _active = None

    def __enter__(self):
        self._outer = drawn_layouts._active
        if self._outer is not None:
            return self
        from matplotlib.axis import Axis
        from matplotlib.text import Text
        self._undo = []
        self._memo = {}
        for cls, name, key_of, copy in ((Text, "_get_layout", _layout_key, None),
                                        (Axis, "get_majorticklocs", _ticklocs_key, _copy_array)):
            real = cls.__dict__.get(name)
            if real is None:  # another matplotlib: computed as usual
                continue
            setattr(cls, name, _memoised(self._memo, name, real, key_of, copy))
            self._undo.append((cls, name, real))
        real = Axis.__dict__.get("_update_ticks")
        if real is not None:
            Axis._update_ticks = _memoised_ticks(self._memo, real)
            self._undo.append((Axis, "_update_ticks", real))
        drawn_layouts._active = self
        return self

    def __exit__(self, *exc):
        if self._outer is None:
            for cls, name, real in self._undo:
                setattr(cls, name, real)
            drawn_layouts._active = None
            self._memo = None
        return False


def _memoised(memo, name, real, key_of, copy):
    def call(obj, *args):
        key = key_of(obj, *args)
        if key is None:
            return real(obj, *args)
        key = (name,) + key
        hit = memo.get(key)
        if hit is None:
            # The object and the arguments stay in the memo, so the ids in
            # the key stay theirs.
            hit = memo[key] = (real(obj, *args), obj, args)
        return copy(hit[0]) if copy else hit[0]
    return call


def _memoised_ticks(memo, real):
    """`Axis._update_ticks` once per state of what it depends on.  A repeat
    returns the ticks of the first call when the ticks and formatters are
    still as that call left them (nothing placed them since); otherwise the
    ticks are updated again."""
    def call(axis):
        key = _ticks_key(axis)
        if key is None:
            return real(axis)
        key = ("_update_ticks",) + key
        hit = memo.get(key)
        if hit is not None and _ticks_unchanged(axis, hit):
            return list(hit[0])
        drawn = real(axis)
        memo[key] = (list(drawn), _ticks_state(axis), axis)
        return drawn
    return call


def _ticks_key(axis):
    base = _ticklocs_key(axis)
    if base is None:
        return None
    return base + (id(axis.minor.locator), id(axis.major.formatter), id(axis.minor.formatter))


def _ticks_state(axis):
    """What `_update_ticks` leaves: each tick's location and label texts,
    and the locations each formatter was given."""
    ticks = [(t, t.get_loc(), t.label1.get_text(), t.label2.get_text())
             for t in list(axis.majorTicks) + list(axis.minorTicks)]
    return ticks, getattr(axis.major.formatter, "locs", None), getattr(axis.minor.formatter, "locs", None), \
        len(axis.majorTicks), len(axis.minorTicks)


def _ticks_unchanged(axis, hit):
    ticks, major_locs, minor_locs, n_major, n_minor = hit[1]
    if (len(axis.majorTicks), len(axis.minorTicks)) != (n_major, n_minor):
        return False
    if major_locs is None or minor_locs is None:
        return False
    if getattr(axis.major.formatter, "locs", None) is not major_locs or \
            getattr(axis.minor.formatter, "locs", None) is not minor_locs:
        return False
    for t, loc, l1, l2 in ticks:
        if t.get_loc() is not loc or t.label1.get_text() != l1 or t.label2.get_text() != l2:
            return False
    return True


def _copy_array(a):
    try:
        return a.copy()
    except Exception:
        return a


def _layout_key(text, renderer):
    """What a text's layout depends on, or None when it cannot be told (the
    layout is then computed as usual)."""
    try:
        fp = text.get_fontproperties()
        return (id(text), id(renderer), getattr(renderer, "dpi", None), text.figure.dpi, text.get_text(),
                hash(fp), fp.get_math_fontfamily(), text.get_rotation(), text.get_rotation_mode(),
                text.get_transform_rotates_text(), text.get_horizontalalignment(),
                text.get_verticalalignment(), text._multialignment, text._linespacing, text.get_usetex(),
                text._parse_math, text.get_wrap())
    except Exception:
        return None


def _ticklocs_key(axis):
    """What an axis' major tick locations depend on: its locator, its view
    and data limits, its scale, the size of its axes on the page and its
    tick label size; None when it cannot be told."""
    try:
        ax = axis.axes
        return (id(axis), id(axis.major.locator), tuple(float(v) for v in axis.get_view_interval()),
                tuple(float(v) for v in axis.get_data_interval()), axis.get_scale(), tuple(ax.bbox.bounds),
                axis.figure.dpi, axis._get_tick_label_size("x"), axis._get_tick_label_size("y"))
    except Exception:
        return None


class AxisDraws:
    """What each axis (its ticks, tick labels, axis label and offset text)
    wrote into the last SVG preview, written again as it stands in the next
    preview when nothing that axis draws can have changed: a figure with
    thousands of tick labels spends most of a preview laying out and
    drawing them, and a patch of one title changes none of them.

    An axis' text is written again only when its axes is among those the
    caller names as unchanged (between two previews only the patches
    change a figure, and the patch session tells which axes they reached),
    what the axis is placed and ticked by is as it was (limits, locators,
    formatters, axes box, figure size and resolution, settings), and the
    document stands where it stood when that text was written: the same
    open element, the same group numbering, the same markers known (a
    marker's id is taken from the document, as a draw would take it) and
    every glyph the text uses defined while none that it defines is.  An
    axis drawn with clipping, images, hatches, gradients, collections, a
    filter or rasterisation is always drawn.  Anything else the text left
    in the document (its markers, its glyphs, the numbering) is put in as
    the draw would have put it."""

    def __init__(self):
        self.kept = {}
        # Whether the last draw through this record kept its axes (a draw
        # into another document keeps none and leaves the record as it was).
        self.drew = False

    def clear(self):
        self.kept = {}

    def drawing(self, fig, renderer, out, unchanged, fresh=None):
        """A block in which the axes of `fig` draw into `renderer` (an SVG
        draw writing to the text buffer `out`) through this record; the
        axis of an axes in `unchanged` (a set, or None for none) may write
        its kept text.  `fresh`, another record made by a draw of the same
        figure state just before (the same preview drawn with fewer layers
        rasterised), lends every axis it kept.  Every axis drawn in the
        block is kept anew.  An axis written again has the boxes of its
        texts measured as the manifest after its last draw measured them
        (`boxes`, then `keep_boxes` with the boxes the manifest
        measured)."""
        return _AxisDrawBlock(self, fig, renderer, out, unchanged, fresh)


_XML_OPEN = "_XMLWriter__open"
# What an axis must not have used for its text to be kept.
_RENDERER_HOOKS = ("_get_clip_attrs", "draw_image", "draw_gouraud_triangle", "draw_gouraud_triangles",
                   "draw_path_collection", "draw_quad_mesh")
_XML_TAGS = "_XMLWriter__tags"
_XML_DATA = "_XMLWriter__data"
_XML_WRITE = "_XMLWriter__write"


def _svg_renderer(renderer):
    """The SVG renderer under `renderer` when it is drawing vectors (not
    inside a rasterised part), else None."""
    inner = getattr(renderer, "_renderer", None)
    if inner is None or inner is not getattr(renderer, "_vector_renderer", None):
        return None
    if getattr(renderer, "_raster_depth", 1) != 0 or getattr(renderer, "_rasterizing", True):
        return None
    if type(inner).__name__ != "RendererSVG":
        return None
    writer = getattr(inner, "writer", None)
    if writer is None or not all(hasattr(writer, n) for n in (_XML_OPEN, _XML_TAGS, _XML_DATA, _XML_WRITE)):
        return None
    if not all(hasattr(inner, n) for n in ("_groupd", "_markers", "_glyph_map", "_clipd", "_hatchd",
                                           "_path_collection_id", "_n_gradients", "_has_gouraud")):
        return None
    return inner


def _ours(obj):
    return type(obj).__module__.split(".")[0] == "matplotlib"


def _our_function(f):
    """Whether `f` is matplotlib's own function (as the formatter of tick
    labels given as a list is), through partials and bound methods."""
    import functools
    for _ in range(8):
        if isinstance(f, functools.partial):
            f = f.func
        elif hasattr(f, "__func__"):
            f = f.__func__
        else:
            break
    return isinstance(getattr(f, "__module__", None), str) and f.__module__.split(".")[0] == "matplotlib" \
        and hasattr(f, "__code__")


def _own_drawing(axis):
    """Whether drawing `axis` runs matplotlib's code alone: its locators,
    formatters (no function of the script's), scale, unit converter, ticks
    and their texts and lines (no draw of their own, no path effect of
    another module).  The script's code must run at every draw: what it
    returns may change, and running it is a fact the render reports."""
    from matplotlib.scale import FuncScale, FuncScaleLog
    from matplotlib.ticker import FuncFormatter
    parts = (axis.major.formatter, axis.minor.formatter, axis.major.locator, axis.minor.locator, axis._scale)
    if not all(_ours(p) for p in parts) or any(isinstance(p, (FuncScale, FuncScaleLog)) for p in parts):
        return False
    for p in parts:
        if isinstance(p, FuncFormatter) and not _our_function(p.func):
            return False
    if axis.converter is not None and not _ours(axis.converter):
        return False
    for text in (axis.label, axis.offsetText):
        if not _ours(text) or "draw" in text.__dict__ or not all(_ours(e) for e in text.get_path_effects()):
            return False
    for tick in list(axis.majorTicks) + list(axis.minorTicks):
        if not _ours(tick) or "draw" in tick.__dict__:
            return False
        for part in (tick.tick1line, tick.tick2line, tick.gridline, tick.label1, tick.label2):
            if "draw" in part.__dict__ or (part._path_effects and not all(_ours(e) for e in part._path_effects)):
                return False
    return True


def _glyph_ids(glyph_map):
    return {k.replace("%20", "_") for k in glyph_map}


_HREF = None


def _referenced(text):
    global _HREF
    if _HREF is None:
        import re
        _HREF = re.compile(r'xlink:href="#([^"]+)"')
    return set(_HREF.findall(text))


class _AxisDrawBlock:
    def __init__(self, record, fig, renderer, out, unchanged, fresh=None):
        self.record = record
        self.fresh = dict(fresh.kept) if fresh is not None else {}
        self.fig = fig
        self.renderer = renderer
        self.out = out
        self.unchanged = unchanged
        self.hooked = []
        self.settings = None
        self.replayed = []
        self.svg = None
        self.previous = {}

    def __enter__(self):
        # A draw into another document (the measuring pass of a layout
        # engine, whose drawing calls do nothing) neither writes kept text
        # nor keeps any, and leaves the record as it was.
        svg = _svg_renderer(self.renderer)
        if svg is None or not hasattr(self.out, "tell") or \
                getattr(getattr(svg.writer, _XML_WRITE), "__self__", None) is not self.out or \
                any(name.startswith("draw_") or name in _RENDERER_HOOKS for name in svg.__dict__):
            return self
        try:
            settings = (repr(dict.items(matplotlib.rcParams)), tuple(float(x) for x in self.fig.get_size_inches()),
                        float(self.fig.dpi), svg.width, svg.height, getattr(svg, "image_dpi", None))
        except Exception:
            return self
        self.svg = svg
        self.settings = settings
        record = self.record
        record.drew = True
        self.previous, record.kept = record.kept, {}
        from matplotlib.axis import XAxis, YAxis
        axes, _children, _parasites = axestraversal.ordered_axes(self.fig)
        for ax in axes:
            for axis in getattr(ax, "_axis_map", {}).values():
                if type(axis) not in (XAxis, YAxis) or "draw" in axis.__dict__:
                    continue  # another kind of axis, or the script's own draw: left alone
                axis.draw = self._draw_of(axis)
                self.hooked.append(axis)
        return self

    def __exit__(self, *exc):
        for axis in self.hooked:
            axis.__dict__.pop("draw", None)
        if exc[0] is not None and self.svg is not None:
            self.record.kept = {}
        return False

    def boxes(self):
        """The kept boxes of the texts of every axis written again, in the
        form `describe` takes them."""
        out = {}
        for hit in self.replayed:
            out.update(hit.get("boxes", ()))
        return out

    def keep_boxes(self, boxes_of):
        """Keeps, with each axis drawn in the block, the boxes that a
        manifest of this draw measured of its texts."""
        if self.svg is None:
            return
        for hit in self.record.kept.values():
            axis = hit["axis"]
            texts = [axis.label, axis.offsetText]
            for tick in list(axis.majorTicks) + list(axis.minorTicks):
                texts += (tick.label1, tick.label2)
            mine = {}
            for t in texts:
                box = boxes_of.get(id(t))
                if box is not None and box[0] is t:
                    mine[id(t)] = box
            hit["boxes"] = mine

    def keep_lent_boxes(self):
        """Keeps, with each axis drawn in the block, the boxes its texts
        had in the draw that lent this block its axes (the same figure
        state); an axis that draw did not keep is not kept either."""
        if self.svg is None:
            return
        for key, hit in list(self.record.kept.items()):
            if "boxes" in hit:
                continue
            lent = self.fresh.get(key)
            if lent is not None and lent["key"] == hit["key"] and "boxes" in lent:
                hit["boxes"] = lent["boxes"]
            else:
                del self.record.kept[key]

    def _key(self, axis):
        if not _own_drawing(axis):
            return None
        base = _ticklocs_key(axis)
        if base is None:
            return None
        return base + (id(axis.major.formatter), id(axis.minor.formatter), id(axis.minor.locator),
                       len(axis.majorTicks), len(axis.minorTicks), axis.get_gid(), self.settings)

    def _draw_of(self, axis):
        real = type(axis).draw

        def draw(renderer, *args, **kwargs):
            if renderer is self.renderer and not axis.get_rasterized() and \
                    getattr(renderer, "_raster_depth", 1) == 0 and getattr(renderer, "_rasterizing", False):
                # What drawing the axis starts with: the rasterised artists
                # before it are written out.
                renderer.stop_rasterizing()
                renderer._rasterizing = False
            svg = _svg_renderer(renderer) if renderer is self.renderer else None
            if svg is not self.svg or args or kwargs or not axis.get_visible() or axis.get_rasterized() \
                    or axis.get_agg_filter() is not None:
                self.record.kept.pop(id(axis), None)
                return real(axis, renderer, *args, **kwargs)
            try:
                key = self._key(axis)
            except Exception:
                key = None
            if key is None:
                return real(axis, renderer)
            for hit, reusable in ((self.fresh.get(id(axis)), True), (self.previous.get(id(axis)), None)):
                if hit is not None and hit["axis"] is axis and hit["key"] == key and \
                        (reusable or self._reusable(axis)) and self._write_again(svg, hit):
                    self.record.kept[id(axis)] = hit
                    self.replayed.append(hit)
                    _put_placed(axis, hit["placed"])
                    axis.stale = False
                    return None
            return self._draw_kept(axis, real, renderer, svg, key)
        return draw

    def _reusable(self, axis):
        if self.unchanged is None:
            return False
        ax = _top_axes(axis.axes) if axis.axes is not None else None
        return ax is not None and ax in self.unchanged

    def _state(self, svg):
        w = svg.writer
        return (getattr(w, _XML_OPEN), list(getattr(w, _XML_TAGS)), dict(svg._groupd))

    def _write_again(self, svg, hit):
        w = svg.writer
        if getattr(w, _XML_DATA) or (getattr(w, _XML_OPEN), list(getattr(w, _XML_TAGS))) != \
                (hit["open"], hit["tags"]):
            return False
        markers = svg._markers
        if set(markers) != set(hit["markers"]):
            return False
        defined = _glyph_ids(svg._glyph_map)
        if not hit["glyphs_used"] <= defined or not defined.isdisjoint(hit["glyphs_made"]):
            return False
        # The groups the text opened are numbered on from where the
        # document's numbering stands (layers rasterised before the axis
        # opened none of theirs).
        groups, shift = svg._groupd, {}
        for name, after in hit["groups_after"].items():
            before = hit["groups"].get(name, 0)
            if after != before and groups.get(name, 0) != before:
                shift[name] = (before, after, groups.get(name, 0) - before)
        text = hit["text"]
        if shift:
            text = _renumbered(text, shift)
            if text is None:
                return False
        for k, oid in hit["markers"].items():
            if markers[k] != oid and oid in hit["refs"]:
                text = text.replace('"#%s"' % oid, '"#%s"' % markers[k])
        getattr(w, _XML_WRITE)(text)
        setattr(w, _XML_OPEN, hit["open_after"])
        for name, after in hit["groups_after"].items():
            before = hit["groups"].get(name, 0)
            if after != before:
                groups[name] = groups.get(name, 0) + after - before
        markers.update(hit["markers_made"])
        svg._glyph_map.update(hit["glyphs_new"])
        return True

    def _draw_kept(self, axis, real, renderer, svg, key):
        open_, tags, groups = self._state(svg)
        data = bool(getattr(svg.writer, _XML_DATA))
        markers = dict(svg._markers)
        glyphs = dict.fromkeys(svg._glyph_map)
        clips, hatches = len(svg._clipd), len(svg._hatchd)
        plain = (svg._path_collection_id, svg._n_gradients, svg._has_gouraud)
        seen = []
        hooks = {}
        for name in _RENDERER_HOOKS:
            method = getattr(svg, name, None)
            if method is None:
                continue

            def counted(*a, _m=method, _n=name, **k):
                result = _m(*a, **k)
                if _n != "_get_clip_attrs" or result:
                    seen.append(_n)
                return result
            hooks[name] = counted
            svg.__dict__[name] = counted
        start = self.out.tell()
        try:
            result = real(axis, renderer)
        finally:
            for name in hooks:
                svg.__dict__.pop(name, None)
        end = self.out.tell()
        # The next draw starts from what this one left (the ticks it made
        # and placed), and so does the key it is compared with.
        try:
            key = self._key(axis)
        except Exception:
            key = None
        if key is None or seen or data or len(svg._clipd) != clips or len(svg._hatchd) != hatches or \
                (svg._path_collection_id, svg._n_gradients, svg._has_gouraud) != plain or end < start:
            return result
        self.out.seek(start)
        text = self.out.read(end - start)
        self.out.seek(end)
        made = {k: v for k, v in svg._glyph_map.items() if k not in glyphs}
        refs = _referenced(text)
        before = _glyph_ids(glyphs)
        self.record.kept[id(axis)] = {
            "axis": axis, "key": key, "open": open_, "tags": tags, "groups": groups, "markers": markers,
            "text": text, "refs": refs, "open_after": getattr(svg.writer, _XML_OPEN),
            "groups_after": dict(svg._groupd),
            "markers_made": {k: v for k, v in svg._markers.items() if k not in markers},
            "glyphs_new": made, "glyphs_made": _glyph_ids(made), "glyphs_used": refs & before,
            "placed": _placed(axis)}
        return result


def _renumbered(text, shift):
    """`text` with the ids of the groups it opened numbered on by
    `shift` ({name: (count before, count after, offset)}), or None when
    the text does not hold exactly those groups."""
    import re
    seen = {name: 0 for name in shift}

    def one(m):
        name, n = m.group(1), int(m.group(2))
        before, after, offset = shift[name]
        if not before < n <= after:
            raise ValueError(name)
        seen[name] += 1
        return '<g id="%s_%d"' % (name, n + offset)
    pattern = re.compile(r'<g id="(%s)_(\d+)"' % "|".join(re.escape(name) for name in shift))
    try:
        text = pattern.sub(one, text)
    except ValueError:
        return None
    if any(seen[name] != after - before for name, (before, after, _o) in shift.items()):
        return None
    return text


def _placed(axis):
    """Where drawing `axis` placed its label and offset text, in the
    draw's own pixels (another draw, at another resolution or measuring
    with another renderer, places them elsewhere), and the offset text."""
    return (axis.label.get_position(), axis.offsetText.get_position(), axis.offsetText.get_text())


def _put_placed(axis, placed):
    """Puts back what the kept draw of `axis` left placed, as drawing it
    again would."""
    label, offset, text = placed
    if axis.label.get_position() != label:
        axis.label.set_position(label)
    if axis.offsetText.get_position() != offset:
        axis.offsetText.set_position(offset)
    if axis.offsetText.get_text() != text:
        axis.offsetText.set_text(text)


def describe(fig, renderer, originals=None, boxes_of=None):
    """The manifest of the figure as drawn by `renderer`, measured right
    after that draw (boxes the draw made are taken as it made them).  Each editable
    entry carries `value_original`, the value the script left (from
    `originals`, keyed by gid and prop, for the properties a patch set).
    `boxes_of`, when given, holds window extents already known of this
    draw ({id(artist): (artist, box)}) and receives those measured."""
    global _hex_memo
    outer_hex = _hex_memo
    _hex_memo = {}
    try:
        return _describe(fig, renderer, originals, {} if boxes_of is None else boxes_of)
    finally:
        _hex_memo = outer_hex


def _face_key(fp):
    """What the face that draws a font's text depends on, as the font
    lookup itself tells fonts apart."""
    return (tuple(fp.get_family()), fp.get_slant(), fp.get_variant(), fp.get_weight(), fp.get_stretch(),
            fp.get_size(), fp.get_file(), fp.get_math_fontfamily())


def _face(fp, faces):
    key = _face_key(fp)
    name = faces.get(key)
    if name is None:
        name = faces[key] = fp.get_name()
    return name


def _describe(fig, renderer, originals, boxes_of):
    W, H = float(fig.bbox.width), float(fig.bbox.height)
    elements = []
    faces = {}
    walked = walk(fig, freeze_ticks=True)
    try:
        data_facts = figdata.facts(walked, _view_snap, _view_restore, _siblings)
    except Exception:
        data_facts = {}
    for el in walked:
        props = ROLE_PROPS.get(el.role, {})
        editable = []
        try:
            extent = _extent(el, renderer, after_draw=True, boxes_of=boxes_of)
        except Exception:
            extent = None
        for name, prop in props.items():
            if name in ("color",) and "facecolor" in props and props["color"] is props["facecolor"]:
                continue
            if name == "tick_fontsize" or not prop.offered_on(el.artist):
                continue
            try:
                value = prop.value(el.artist, renderer, extent)
            except Exception:
                continue
            entry = {"prop": name, "value": _jsonable(value)}
            key = (el.gid, name)
            entry["value_original"] = _jsonable(originals[key]) if originals and key in originals else entry["value"]
            if prop.options is not None:
                try:
                    entry["options"] = _jsonable(prop.options(el.artist))
                except Exception:
                    pass
            editable.append(entry)
        item = {"gid": el.gid, "role": el.role, "editable": editable}
        try:
            box = _frac_box(extent, W, H)
        except Exception:
            box = None
        item["bbox"] = box if box is not None else [0.0, 0.0, 0.0, 0.0]
        try:
            clip = _frac_box(_clip_box(el), W, H)
            if clip is not None:
                item["clip_bbox"] = clip
        except Exception:
            pass
        label = None
        if el.role in ("line", "scatter", "collection", "fill", "linecoll", "bar_series", "errorbar", "image"):
            try:
                label = str((el.artist.container if hasattr(el.artist, "container") else el.artist).get_label())
            except Exception:
                label = None
        if label is not None:
            item["label"] = label
        if el.role in ("title", "axis_label", "text", "legend_text", "ticklabel"):
            try:
                item["face"] = _face(el.artist.get_fontproperties(), faces)
            except Exception:
                pass
        elif el.role == "ticks":
            # A tick group's family is read from its first label, and so is
            # the face that draws it.
            try:
                labels = el.artist.labels()
                if labels:
                    item["face"] = _face(labels[0].get_fontproperties(), faces)
            except Exception:
                pass
        for k, v in el.extra.items():
            if k == "is_colorbar":
                if v:
                    item["is_colorbar"] = True
            else:
                item[k] = v
        item.update(data_facts.get(el.gid, {}))
        elements.append(item)
    w_mm, h_mm = figcapture.size_mm_of(fig)
    return {"elements": elements, "size_mm": [w_mm, h_mm]}


# ------------------------------------------------------------ glyph facts

GLYPH_WARNING = "missing from current font"
TEXT_ROLES = ("title", "axis_label", "text", "legend_text", "ticklabel")


def missing_glyphs(t):
    """The characters of a text artist that none of its fonts can draw (they
    come out as empty boxes), in order of first use; formulas and TeX text
    are drawn by their own fonts and not looked at."""
    text = t.get_text()
    if not text or t.get_usetex():
        return []
    try:
        if t._preprocess_math(text)[1]:
            return []
    except Exception:
        pass
    chars = []
    for c in text:
        if not c.isspace() and c.isprintable() and c not in chars:
            chars.append(c)
    if not chars:
        return []
    paths = _font_paths(t)
    return [c for c in chars if not _drawn_by(paths, c)]


def _font_paths(t):
    """The font files a text artist's properties resolve to, in fallback
    order."""
    from matplotlib import font_manager
    prop = t.get_fontproperties()
    finder = getattr(font_manager.fontManager, "_find_fonts_by_props", None)
    return tuple(finder(prop) if finder is not None else [font_manager.findfont(prop)])


# (font paths, character) -> whether one of those fonts has the character;
# every draw asks again for every text, so the answers are kept.
_GLYPH_MEMO = {}


def _drawn_by(paths, c):
    key = (paths, c)
    hit = _GLYPH_MEMO.get(key)
    if hit is None:
        from matplotlib import font_manager
        hit = any(font_manager.get_font(p).get_char_index(ord(c)) for p in paths)
        if len(_GLYPH_MEMO) > 65536:
            _GLYPH_MEMO.clear()
        _GLYPH_MEMO[key] = hit
    return hit


_FORMULA_GLYPH_WARNING = "does not have a glyph for"


def _is_cjk(c):
    cp = ord(c)
    return (0x2E80 <= cp <= 0x2EFF or 0x3040 <= cp <= 0x30FF or 0x3400 <= cp <= 0x4DBF or 0x4E00 <= cp <= 0x9FFF
            or 0xF900 <= cp <= 0xFAFF or 0xFF00 <= cp <= 0xFFEF)


def cjk_family(t):
    """The family of the font that draws a text artist's CJK characters:
    of the fonts its family list resolves to, in order, the first that has
    the first CJK character; None without CJK characters or without such a
    font (the characters are then missing glyphs)."""
    text = t.get_text()
    if not text or t.get_usetex():
        return None
    c = next((c for c in text if _is_cjk(c)), None)
    if c is None:
        return None
    from matplotlib import font_manager
    for path in _font_paths(t):
        if _drawn_by((path,), c):
            return font_manager.get_font(path).family_name
    return None


def glyph_of_warning(message):
    """The character a matplotlib missing-glyph warning names (of text, or of
    a formula's fonts), or None."""
    try:
        if message.startswith("Glyph ") and GLYPH_WARNING in message:
            return chr(int(message.split()[1]))
        if _FORMULA_GLYPH_WARNING in message and "[U+" in message:
            return chr(int(message.split("[U+", 1)[1].split("]", 1)[0], 16))
    except (ValueError, IndexError, OverflowError):
        pass
    return None


def add_glyph_facts(fig, manifest):
    """Marks each text element of the manifest whose text has characters no
    font can draw with `glyphs_missing`, and one with CJK characters with the
    family that draws them (`cjk_family`); returns [(gid, characters)] of the
    missing ones."""
    found = []
    artists = {el.gid: el.artist for el in walk(fig) if el.role in TEXT_ROLES}
    for item in manifest.get("elements", ()):
        t = artists.get(item.get("gid"))
        if t is None:
            continue
        try:
            missing = missing_glyphs(t)
        except Exception:
            continue
        if missing:
            item["glyphs_missing"] = missing
            found.append((item["gid"], missing))
        try:
            cjk = cjk_family(t)
        except Exception:
            cjk = None
        if cjk:
            item["cjk_family"] = cjk
    return found


def _jsonable(v):
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, int):
        return v
    if isinstance(v, float):
        return v if math.isfinite(v) else None
    if isinstance(v, (list, tuple)):
        return [_jsonable(x) for x in v]
    if isinstance(v, dict):
        return {str(k): _jsonable(x) for k, x in v.items()}
    try:
        f = float(v)
        return f if math.isfinite(f) else None
    except Exception:
        return str(v)


# ------------------------------------------------------------ layout re-run
#
# A script that laid its figure out with `tight_layout()` placed the axes
# around what was drawn then; an edit that changes what is drawn (a longer
# label, other limits and so other tick labels) moves them as that call
# would have, had the edit been made in the script before it.  The call is
# not idempotent (axes of another size get other ticks, hence other
# margins), so it is run again from the layout the figure had before the
# script's call: its subplot parameters and axes positions then, at the
# resolution it was made at.  An edit that changes none of what a layout
# measures (a colour) leaves the layout as the script made it.  A layout
# engine set on the figure runs at every draw by itself.

TIGHT_LAYOUT = "_quorvel_tight_layout"


def _simple(v):
    if v is None or isinstance(v, (bool, int, float, str)):
        return True
    return isinstance(v, (tuple, list)) and all(_simple(x) for x in v)


def note_tight_layout(fig, args, kwargs, before=None, prior=None, dpi=None):
    """Records a `tight_layout` call the script made on `fig` (after it ran):
    its arguments, the figure size and resolution it was made at and, when
    the caller took it, the layout state just before the call (`before`, of
    `_layout_snap`).  Calls that follow each other with nothing placing the
    axes in between (`prior`, the record before this call) are kept as one
    chain, re-run in order from the state before the first."""
    try:
        if not (_simple(list(args)) and all(_simple(v) for v in kwargs.values())):
            fig.__dict__.pop(TIGHT_LAYOUT, None)
            return
        size = tuple(float(x) for x in fig.get_size_inches())
        dpi = float(fig.dpi) if dpi is None else float(dpi)
        call = (tuple(args), dict(kwargs))
        calls = [call]
        if (isinstance(prior, dict) and prior.get("before") is not None and before is not None
                and prior.get("size") == size and prior.get("dpi") == dpi):
            calls = list(prior["calls"]) + calls
            before = prior["before"]
        fig.__dict__[TIGHT_LAYOUT] = {"args": call[0], "kwargs": call[1], "calls": calls, "size": size,
                                      "dpi": dpi, "before": before}
    except Exception:
        fig.__dict__.pop(TIGHT_LAYOUT, None)


def note_subplots_adjust(fig):
    """The script placed the axes itself after its last layout call."""
    try:
        fig.__dict__.pop(TIGHT_LAYOUT, None)
    except Exception:
        pass


def wrap_tight_layout(real):
    """`Figure.tight_layout` that records each call the script makes, with
    the layout state the figure had just before it."""
    def tight_layout(fig, *args, **kwargs):
        try:
            prior, before, dpi = fig.__dict__.get(TIGHT_LAYOUT), _layout_snap(fig), float(fig.dpi)
        except Exception:
            prior = before = dpi = None
        result = real(fig, *args, **kwargs)
        note_tight_layout(fig, args, kwargs, before=before, prior=prior, dpi=dpi)
        return result
    tight_layout.__wrapped__ = real
    return tight_layout


def wrap_subplots_adjust(real):
    """`Figure.subplots_adjust` that notes the script placed the axes itself."""
    def subplots_adjust(fig, *args, **kwargs):
        result = real(fig, *args, **kwargs)
        note_subplots_adjust(fig)
        return result
    subplots_adjust.__wrapped__ = real
    return subplots_adjust


# Props whose change leaves every layout box as it was: paint.  Any other
# prop (a text, a font, ticks, limits, scales, visibility, a legend) may
# change what a layout measures, and the layout is made again.
_PAINT_PROPS = frozenset((
    "color", "facecolor", "edgecolor", "alpha", "cmap", "hatch", "linestyle", "markeredgecolor",
    "markerfacecolor", "zorder", "interpolation", "framealpha", "frame_linewidth", "grid_x", "grid_y",
    "spine_bottom_color", "spine_left_color", "spine_right_color", "spine_top_color",
    # the save frame, and an axes placed by hand (out of the layout from then on)
    "frame", "position",
))
# Props that change an artist's drawn extent, which a layout measures only
# where the artist reaches beyond the axes that clip it.
_CLIPPED_PROPS = frozenset(("linewidth", "marker", "markersize", "bar_width"))


def _moves_layout(role, name, artist):
    """Whether writing prop `name` of an element may change what the
    script's layout call measures."""
    if name in _PAINT_PROPS:
        return False
    if name in _CLIPPED_PROPS and role not in ("figure", "axes", "axes3d", "legend", "ticks"):
        parts = getattr(artist, "bars", None) or getattr(artist, "parts", None) or [artist]
        try:
            return not all(p.get_clip_on() and p.get_clip_box() is not None for p in parts)
        except Exception:
            return True
    return True


class _LayoutDpi:
    """Within the block, the figure has resolution `dpi`."""

    def __init__(self, fig, dpi):
        self.fig = fig
        self.dpi = dpi
        self.was = None

    def __enter__(self):
        if self.dpi is not None and float(self.fig.dpi) != self.dpi:
            self.was = self.fig.dpi
            self.fig.dpi = self.dpi
        return self

    def __exit__(self, *exc):
        if self.was is not None:
            self.fig.dpi = self.was
        return False


def _layout_snap(fig):
    sp = fig.subplotpars
    return ([(k, getattr(sp, k)) for k in ("left", "right", "bottom", "top", "wspace", "hspace")],
            [(ax, ax.get_position(original=True).frozen(), ax.get_position(original=False).frozen(),
              ax.get_in_layout()) for ax in fig.axes])


def _layout_restore(fig, state):
    pars, axes = state
    for k, v in pars:
        setattr(fig.subplotpars, k, v)
    for ax, original, active, in_layout in axes:
        ax.set_position(original, which="original")
        ax.set_position(active, which="active")
        ax.set_in_layout(in_layout)
    fig.stale = True


_RELAYOUT = Prop(lambda f: None, lambda f, v: None, snap=_layout_snap, restore=_layout_restore)


def _restore_before(fig, state, placed):
    """Puts the figure's layout back as it was before the script's layout
    call: its subplot parameters, and the place of each axes that is still
    in the figure and that no patch placed by hand (`placed`)."""
    pars, axes = state
    for k, v in pars:
        setattr(fig.subplotpars, k, v)
    present = set(map(id, fig.axes))
    for ax, original, active, in_layout in axes:
        if id(ax) in present and ax not in placed:
            ax.set_position(original, which="original")
            ax.set_position(active, which="active")
            ax.set_in_layout(in_layout)
    fig.stale = True


def _top_axes(artist):
    """The figure's own axes that `artist` belongs to (an inset's parent),
    or None for an artist outside every axes."""
    from matplotlib.axes import Axes
    ax = getattr(artist, "axes", None)
    fig = getattr(artist, "figure", None)
    if ax is None and fig is not None and not isinstance(artist, Axes):
        # An axis' label and offset text know their figure only.
        for owner in fig.axes:
            for axis in getattr(owner, "_axis_map", {}).values():
                if artist is axis.label or artist is axis.offsetText:
                    ax = owner
    for _ in range(16):
        if not isinstance(ax, Axes):
            return None
        up = getattr(ax, "axes", None)
        if up is None or up is ax:
            return ax
        ax = up
    return None


def _layout_relatives(ax):
    """The axes whose change can move the layout box of `ax`, and whose box
    a change of `ax` can move: itself, its twins, the axes sharing one of
    its axes and those its labels are aligned with; None when that cannot
    be told."""
    out = {ax}
    try:
        groups = [ax._twinned_axes] + list(ax._shared_axes.values()) + list(ax.figure._align_label_groups.values())
        for group in groups:
            out.update(group.get_siblings(ax))
    except Exception:
        return None
    return out


def _dependents(axes):
    """The ids of every transform and box that follows the place, limits or
    scale of any of `axes` (matplotlib links each to those it follows)."""
    todo = []
    for ax in axes:
        todo += [ax._position, ax._originalPosition, ax.viewLim, ax.transScale]
    seen = set()
    while todo:
        node = todo.pop()
        for ref in list(getattr(node, "_parents", {}).values()):
            parent = ref()
            if parent is not None and id(parent) not in seen:
                seen.add(id(parent))
                todo.append(parent)
    return seen


_COORD_ATTRS = ("xycoords", "_textcoords", "boxcoords", "coords1", "coords2", "coordsA", "coordsB")


def _leans_on(ax, placed):
    """Whether the layout box of `ax` may follow a transform or box in
    `placed`, or something no transform tells (a locator, coordinates given
    by another artist or a function)."""
    from matplotlib.transforms import BboxBase, Transform
    try:
        if ax.get_axes_locator() is not None:
            return True
        todo = list(ax.get_children())
        while todo:
            a = todo.pop()
            if getattr(a, "get_axes_locator", None) is not None and a.get_axes_locator() is not None:
                return True
            for name in _COORD_ATTRS:
                v = a.__dict__.get(name)
                if v is not None and not isinstance(v, str):
                    return True
            if a.__dict__.get("axesA") is not None or a.__dict__.get("axesB") is not None:
                return True
            for name in ("_transform", "_bbox_to_anchor"):
                t = a.__dict__.get(name)
                if t is not None and (id(t) in placed or not isinstance(t, (Transform, BboxBase))):
                    return True
            box = a.__dict__.get("clipbox")
            if box is not None and id(box) in placed:
                return True
            path = a.__dict__.get("_clippath")
            if path is not None and id(getattr(path, "_transform", None)) in placed:
                return True
            todo += a.get_children()
    except Exception:
        return True
    return False


class _ChangeWatch:
    """Within the block, notes the figure's axes that something inside
    marks as changed (a patch that reaches another axes through a
    callback, a colour scale its colour bar follows)."""

    def __init__(self, session):
        self.session = session
        self.watched = []

    def __enter__(self):
        session = self.session
        if session._moved is None and session._changes is None:
            return self
        for ax in list(session.fig.axes):
            real = ax.__dict__.get("stale_callback", None)

            def seen(artist, val, _ax=ax, _real=real):
                if session._moved is not None:
                    session._moved.add(_ax)
                if session._changes is not None:
                    session._changes.add(_ax)
                if _real is not None:
                    _real(artist, val)
            self.watched.append((ax, "stale_callback" in ax.__dict__, real))
            ax.stale_callback = seen
        return self

    def __exit__(self, *exc):
        for ax, had, real in self.watched:
            if had:
                ax.stale_callback = real
            else:
                ax.__dict__.pop("stale_callback", None)
        return False


class _TightBoxes:
    """Within the block, a layout pass takes the box of each axes in `kept`
    as it is instead of measuring it again, and `measured` collects the box
    of every axes it asked for."""

    def __init__(self, fig, kept):
        self.fig = fig
        self.kept = kept
        self.measured = dict(kept)
        self.hooked = []

    def __enter__(self):
        for ax in list(self.fig.axes):
            if "get_tightbbox" in ax.__dict__:
                continue  # the script's own: left alone, and never kept
            self.hooked.append(ax)
            ax.get_tightbbox = self._box_of(ax)
        return self

    def _box_of(self, ax):
        real = type(ax).get_tightbbox

        def get_tightbbox(*args, **kwargs):
            if kwargs.get("for_layout_only") and not kwargs.get("bbox_extra_artists"):
                kept = self.kept.get(ax)
                if kept is not None:
                    return kept.frozen()
                box = real(ax, *args, **kwargs)
                if box is not None:
                    self.measured[ax] = box.frozen()
                return box
            return real(ax, *args, **kwargs)
        return get_tightbbox

    def __exit__(self, *exc):
        for ax in self.hooked:
            ax.__dict__.pop("get_tightbbox", None)
        return False


# ------------------------------------------------------------ patch session

class PatchSession:
    """Applies full patch lists to one live figure.  Every property touched
    is remembered with the state the script left, and put back before the
    next list is applied.

    `baseline`, when given, draws the unpatched figure and returns its
    manifest values of the layout props, {(gid, prop): value}; it is asked
    once, the first time a list patches such a prop, so that their
    `value_original` is what the script's own figure showed rather than a
    place left over from an earlier draw."""

    def __init__(self, fig, baseline=None):
        self.fig = fig
        self._baseline_fn = baseline
        self._baseline = None
        self.saved = []   # [(gid, prop, Prop, artist, state)] in first-touch order
        self._keys = set()
        self.originals = {}  # (gid, prop) -> manifest value before the first patch
        self.applied = []
        try:
            self._script_size = tuple(float(x) for x in fig.get_size_inches())
        except Exception:
            self._script_size = None
        # The layout re-run's box of each axes, measured with the axes where
        # the script placed them, and the axes changed since (None: any may
        # have been); see `_relayout`.
        self._tight_boxes = {}
        self._tight_key = None
        self._moved = None
        # Whether a patch of the current list may change what the layout
        # measures, and the axes the list placed by hand.
        self._moves_layout = False
        self._placed = []
        self.restore_failures = 0
        # The axes that restoring or writing a property reached since the
        # last `take_changes` (None: any may have been).
        self._changes = None

    def reset(self):
        """Puts every touched property back as the script left it; the
        number of properties that could not be put back (also kept as
        `restore_failures`)."""
        failed = 0
        saved = self.saved
        if saved and saved[-1][1] == "_layout":
            # The axes go back to where the script placed them, where their
            # layout boxes were measured: not a change of theirs.
            gid, name, prop, artist, state = saved.pop()
            try:
                prop.restore(artist, state)
            except Exception:
                self._moved = None
                failed += 1
        with _ChangeWatch(self):
            for gid, name, prop, artist, state in reversed(saved):
                self._touched(artist)
                try:
                    prop.restore(artist, state)
                except Exception:
                    failed += 1
        self.saved = []
        self._keys = set()
        self.originals = {}
        self.applied = []
        self.restore_failures = failed
        return failed

    def take_changes(self):
        """The figure's axes whose drawing nothing restored or written
        since the last call can have changed: those other than the axes a
        property was restored or written in, their twins, the axes sharing
        an axis with them and those their labels are aligned with; None
        when that cannot be told (the first call, a change outside every
        axes).  A draw that follows the call may keep what it drew of these
        axes as the draw before it made it."""
        changes, self._changes = self._changes, set()
        if changes is None:
            return None
        reached = set()
        for ax in changes:
            relatives = _layout_relatives(ax)
            if relatives is None:
                return None
            reached.update(relatives)
        return {ax for ax in self.fig.axes if ax not in reached}

    def _touched(self, artist):
        """Notes that `artist` is about to change: its axes' layout box is
        measured again (any box, for an artist outside every axes), and its
        axes' drawing is not kept."""
        if self._changes is not None:
            self._note_change(self._changes, artist)
        if self._moved is None:
            return
        self._note_change(self._moved, artist)

    def _note_change(self, into, artist):
        if isinstance(artist, BarSeries):
            parts = artist.bars
        elif isinstance(artist, ErrorbarSeries):
            parts = artist.parts
        elif isinstance(artist, TickGroup):
            parts = [artist.ax]
        elif not hasattr(artist, "get_children") and hasattr(artist, "ax"):
            parts = [artist.ax]  # a colour bar: its axes
        else:
            parts = [artist]
        for part in parts:
            ax = _top_axes(part)
            if ax is None:
                if into is self._changes:
                    self._changes = None
                else:
                    self._moved = None
                return
            into.add(ax)

    def apply(self, patches):
        """Resets the figure to the script's state, then applies `patches` in
        order.  Returns the entries that could not be applied, each with its
        `reason`."""
        self.reset()
        self._moves_layout = False
        self._placed = []
        with _ChangeWatch(self):
            unrestored = self._write(patches)
        if self.applied and self._moves_layout:
            self._relayout()
        self.fig.stale = True
        return unrestored

    def _write(self, patches):
        unrestored = []
        elements = None
        if self._baseline is None and self._baseline_fn is not None and any(
                isinstance(e, dict) and e.get("prop") in LAYOUT_PROPS for e in patches or ()):
            try:
                self._baseline = dict(self._baseline_fn() or {})
            except Exception:
                self._baseline = {}
        entries = patches if isinstance(patches, list) else []
        for at, entry in enumerate(entries):
            if not isinstance(entry, dict):
                unrestored.append({"entry": entry, "reason": "not_an_object"})
                continue
            gid, name = entry.get("gid"), entry.get("prop")
            if elements is None:
                elements = _ElementIndex(self.fig)
                elements.want(e.get("gid") for e in entries[at:] if isinstance(e, dict))
            el = elements.get(gid)
            if el is None:
                unrestored.append(dict(entry, reason="unknown_gid"))
                continue
            prop = ROLE_PROPS.get(el.role, {}).get(name)
            if prop is None or not prop.offered_on(el.artist):
                unrestored.append(dict(entry, reason="unsupported_prop"))
                continue
            if "value" not in entry:
                unrestored.append(dict(entry, reason="missing_value"))
                continue
            key = (gid, name)
            if key not in self._keys:
                try:
                    state = prop.snap(el.artist)
                except Exception:
                    unrestored.append(dict(entry, reason="unreadable_prop"))
                    continue
                self._keys.add(key)
                self.saved.append((gid, name, prop, el.artist, state))
                try:
                    if prop.layout and self._baseline is not None and key in self._baseline:
                        before = self._baseline[key]
                    else:
                        before = prop.value(el.artist)
                    for alias, other in ROLE_PROPS.get(el.role, {}).items():
                        if other is prop:  # "color" of a collection is its "facecolor", and so on
                            self.originals.setdefault((gid, alias), before)
                except Exception:
                    pass
            self._touched(el.artist)
            try:
                prop.write(el.artist, entry["value"])
            except PatchError as exc:
                unrestored.append(dict(entry, reason=str(exc)))
            except Exception as exc:
                unrestored.append(dict(entry, reason="apply_failed: %s" % (exc,)))
            else:
                self.applied.append(entry)
                if name == "position":
                    self._placed.append(el.artist)
                if not self._moves_layout and _moves_layout(el.role, name, el.artist):
                    self._moves_layout = True
                if prop.replaces:
                    elements = None
            if name in ("visible",) or el.role in ("legend",):
                elements = None
        return unrestored

    def _relayout(self):
        """Runs the script's own `tight_layout` calls again on the patched
        figure, from the layout the figure had before the first of them and
        at the resolution they were made at, when the script laid the
        figure out with them at the size it left (a layout engine needs
        nothing: it runs at every draw)."""
        fig = self.fig
        record = fig.__dict__.get(TIGHT_LAYOUT)
        if not isinstance(record, dict) or record.get("size") != self._script_size:
            return
        engine = getattr(fig, "get_layout_engine", None)
        if engine is not None and engine() is not None:
            return
        try:
            state = _layout_snap(fig)
        except Exception:
            return
        self.saved.append(("figure", "_layout", _RELAYOUT, fig, state))
        import warnings
        before = record.get("before")
        calls = record.get("calls") or [(record["args"], record["kwargs"])]
        try:
            with _LayoutDpi(fig, record.get("dpi")):
                if before is not None:
                    _restore_before(fig, before, self._placed)
                # Boxes are kept for one call only: a second call measures
                # the axes where the first placed them.
                kept = self._kept_boxes(record) if len(calls) == 1 else {}
                with warnings.catch_warnings(), drawn_layouts(), _TightBoxes(fig, kept) as boxes:
                    warnings.simplefilter("ignore")
                    for args, kwargs in calls:
                        fig.tight_layout(*args, **kwargs)
            if len(calls) == 1:
                self._tight_boxes = boxes.measured
                self._moved = set()
            else:
                self._tight_boxes, self._moved = {}, None
        except Exception:
            # The layout stays as the script made it.
            self._tight_boxes, self._moved = {}, None
            try:
                _layout_restore(fig, state)
            except Exception:
                pass
        fig.__dict__[TIGHT_LAYOUT] = record

    def _kept_boxes(self, record):
        """The layout boxes of the last re-run that still hold: those of the
        axes that nothing changed since, nor any axes that shares an axis,
        a twin or aligned labels with them, while the figure's size,
        resolution, canvas, layout call and settings are those of that
        re-run.  A layout box depends on its own axes alone otherwise, and
        between renders only the patches change the figure."""
        fig = self.fig
        try:
            import matplotlib
            key = (tuple(float(x) for x in fig.get_size_inches()), float(fig.dpi), id(fig.canvas),
                   repr(record.get("args")), repr(sorted(record.get("kwargs", {}).items())),
                   repr(dict.items(matplotlib.rcParams)))
        except Exception:
            key = None
        kept = {}
        if key is not None and key == self._tight_key and self._moved is not None:
            changed = set()
            for ax in self._moved:
                changed.update(_layout_relatives(ax) or fig.axes)
            kept = {ax: box for ax, box in self._tight_boxes.items() if ax not in changed and ax in fig.axes}
            if kept and changed:
                # An axes whose artists are placed by a changed axes (an
                # annotation or a connector in its coordinates, an axes
                # placed by a locator) is measured again too.
                placed = _dependents(changed)
                kept = {ax: box for ax, box in kept.items() if not _leans_on(ax, placed)}
        self._tight_key = key
        return kept
