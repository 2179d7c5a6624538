"""The one authority on which axes a figure has and how they are numbered.

Element ids ``axes_<i>`` are stored in users' documents, so the order must
never shift: ``fig.axes`` first, then child axes (insets, secondary axes)
breadth first, then a second breadth-first pass that adds parasite axes
(twins of mpl_toolkits host axes) before further children.  Imports neither
matplotlib nor other worker modules.
"""


def _children(ax, attr):
    try:
        items = getattr(ax, attr, None)
    except Exception:
        return []
    if not items:
        return []
    try:
        return list(items)
    except Exception:
        return []


def ordered_axes(fig):
    """Returns (all axes in order, ids of child axes, ids of parasite axes)."""
    try:
        result = list(fig.axes)
    except Exception:
        result = []
    seen = {id(ax) for ax in result}
    child_ids = set()
    parasite_ids = set()

    frontier = list(result)
    while frontier:
        nxt = []
        for ax in frontier:
            for child in _children(ax, "child_axes"):
                if id(child) in seen:
                    continue
                seen.add(id(child))
                child_ids.add(id(child))
                result.append(child)
                nxt.append(child)
        frontier = nxt

    frontier = list(result)
    while frontier:
        nxt = []
        for ax in frontier:
            for attr, bucket in (("parasites", parasite_ids), ("child_axes", child_ids)):
                for child in _children(ax, attr):
                    if id(child) in seen:
                        continue
                    seen.add(id(child))
                    bucket.add(id(child))
                    result.append(child)
                    nxt.append(child)
        frontier = nxt
    return result, child_ids, parasite_ids


def axis_drawn(ax, which):
    """Whether the x, y or z axis of ``ax`` draws anything at all."""
    try:
        if hasattr(ax, "_axis3don"):
            switch = getattr(ax, "_axis3don", True)
        else:
            switch = getattr(ax, "axison", True)
        if not switch:
            return False
        axis = getattr(ax, which + "axis", None)
        if axis is None:
            return False
        return bool(axis.get_visible())
    except Exception:
        return False


def frame_drawn(ax):
    """Whether the spines and the background patch are drawn."""
    try:
        if not getattr(ax, "axison", True):
            return False
        getter = getattr(ax, "get_frame_on", None)
        return bool(getter()) if getter is not None else True
    except Exception:
        return False
