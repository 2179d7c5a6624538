"""Text measures and glyph outlines kept from one figure command to the next.

Every save makes a new renderer, and matplotlib keys its text metrics cache
by the renderer and its glyph map by the renderer too, so a warm render of
an SVG preview (text drawn as outlines) measures every string again and
loads every glyph of every drawn string from the font file anew.  Both are
pure functions of the font object and the string: the font object that
`matplotlib.font_manager.get_font` hands out stands for its files (with
fallbacks), its hinting and kerning factors and its thread, and the text
to path converter sets it to one fixed size before each use.  Within
`kept()` the converter takes them from a bounded cache that lives across
blocks:

- the unscaled width, height and descent of a string (plain text only; a
  formula or TeX goes the usual way), scaled by the size asked as the
  converter itself scales them;
- the glyph ids, advances and outlines of a string drawn as outlines, from
  which each call builds the glyph map it would have built (only the
  glyphs that the caller's map lacks when it asks for new glyphs only).

An entry keeps its font object, so its id stays that font's for as long as
the entry lives.  A string with a character that no font has is never
kept: measuring it warns, and every draw must warn again.  Outlines are
handed out as copies, so a caller that changes the arrays it got changes
nothing kept."""

import collections
import contextlib

MAX_ENTRIES = 4096

_measures = collections.OrderedDict()
_glyphs = collections.OrderedDict()
_SIZED = "_quorvel_sized_font"


# A script's own thread may draw while a figure command runs: an entry that
# another thread dropped in between is simply not kept or not moved.
def _remember(cache, key, value):
    cache[key] = value
    while len(cache) > MAX_ENTRIES:
        try:
            cache.popitem(last=False)
        except KeyError:
            break


def _recall(cache, key, font):
    hit = cache.get(key)
    if hit is None or hit[0] is not font:
        return None
    try:
        cache.move_to_end(key)
    except KeyError:
        pass
    return hit


def clear():
    _measures.clear()
    _glyphs.clear()


def sizes():
    """(kept measures, kept strings of glyphs)."""
    return len(_measures), len(_glyphs)


@contextlib.contextmanager
def _missing_glyphs_noted():
    """Notes the characters that the font code warns about as drawn with no
    glyph, and lets the warning through as usual."""
    from matplotlib import _text_helpers
    real = _text_helpers.__dict__.get("warn_on_missing_glyph")
    noted = []
    if real is None:  # another matplotlib: nothing can be told apart
        noted.append(None)
        yield noted
        return

    def warn(codepoint, *args, **kwargs):
        noted.append(codepoint)
        return real(codepoint, *args, **kwargs)

    _text_helpers.warn_on_missing_glyph = warn
    try:
        yield noted
    finally:
        _text_helpers.warn_on_missing_glyph = real


def _patches():
    from matplotlib.textpath import TextToPath
    from matplotlib.ft2font import LOAD_NO_HINTING
    real_font = TextToPath.__dict__.get("_get_font")
    real_measure = TextToPath.__dict__.get("get_text_width_height_descent")
    real_glyphs = TextToPath.__dict__.get("get_glyphs_with_font")
    if real_font is None or real_measure is None or real_glyphs is None:
        return TextToPath, []

    def _get_font(self, prop):
        font = real_font(self, prop)
        # The font that this converter has just set to its own size, in
        # this block.
        self.__dict__[_SIZED] = (kept._epoch, font)
        return font

    def get_text_width_height_descent(self, s, prop, ismath):
        if ismath or type(self) is not TextToPath or type(s) is not str:
            return real_measure(self, s, prop, ismath)
        fontsize = prop.get_size_in_points()
        scale = fontsize / self.FONT_SCALE
        font = self._get_font(prop)
        key = (id(font), s, self.FONT_SCALE, self.DPI)
        hit = _recall(_measures, key, font)
        if hit is None:
            with _missing_glyphs_noted() as noted:
                font.set_text(s, 0.0, flags=LOAD_NO_HINTING)
            w, h = font.get_width_height()
            w /= 64.0
            h /= 64.0
            d = font.get_descent()
            d /= 64.0
            if noted:
                return w * scale, h * scale, d * scale
            hit = (font, w, h, d)
            _remember(_measures, key, hit)
        _font, w, h, d = hit
        return w * scale, h * scale, d * scale

    def get_glyphs_with_font(self, font, s, glyph_map=None, return_new_glyphs_only=False):
        sized = self.__dict__.pop(_SIZED, None)
        if sized is None or sized[0] != kept._epoch or sized[1] is not font or type(self) is not TextToPath or type(s) is not str:
            return real_glyphs(self, font, s, glyph_map, return_new_glyphs_only)
        key = (id(font), s, self.FONT_SCALE, self.DPI)
        hit = _recall(_glyphs, key, font)
        if hit is None:
            with _missing_glyphs_noted() as noted:
                info, outlines, _rects = real_glyphs(self, font, s)
            hit = (font, [g[0] for g in info], [g[1] for g in info], outlines)
            if not noted:
                _remember(_glyphs, key, hit)
        _font, ids, xs, outlines = hit
        if glyph_map is None:
            glyph_map = collections.OrderedDict()
        fresh = collections.OrderedDict() if return_new_glyphs_only else glyph_map
        for char_id in ids:
            if char_id not in glyph_map:
                verts, codes = outlines[char_id]
                fresh[char_id] = (verts.copy(), codes.copy())
        return (list(zip(ids, xs, [0] * len(xs), [1.] * len(xs))), fresh, [])

    return TextToPath, [("_get_font", real_font, _get_font),
                        ("get_text_width_height_descent", real_measure, get_text_width_height_descent),
                        ("get_glyphs_with_font", real_glyphs, get_glyphs_with_font)]


class kept:
    """Within the block the text to path converter measures strings and
    lays out their glyphs from the caches of this module.  Blocks nest; the
    converter is as before once the outermost one ends."""

    _depth = 0
    _undo = None
    _epoch = 0

    def __enter__(self):
        if kept._depth == 0:
            kept._epoch += 1
            cls, patches = _patches()
            for name, _real, mine in patches:
                setattr(cls, name, mine)
            kept._undo = (cls, patches)
        kept._depth += 1
        return self

    def __exit__(self, *exc):
        kept._depth -= 1
        if kept._depth == 0:
            cls, patches = kept._undo
            for name, real, _mine in patches:
                setattr(cls, name, real)
            kept._undo = None
        return False
