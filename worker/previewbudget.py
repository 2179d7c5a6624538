"""How an edit preview is handed to the user interface: vector SVG, hybrid
(SVG with some data layers rasterised) or raster, with its byte and
complexity budgets."""

MODE_VECTOR = "vector"
MODE_HYBRID = "hybrid"
MODE_RASTER = "raster"
MODES = (MODE_VECTOR, MODE_HYBRID, MODE_RASTER)

REASON_NORMAL = "normal"
REASON_COMPLEXITY_BUDGET = "complexity_budget"
REASON_SVG_HARD_LIMIT = "svg_hard_limit"
REASON_FALLBACK = "fallback"
REASONS = (REASON_NORMAL, REASON_COMPLEXITY_BUDGET, REASON_SVG_HARD_LIMIT, REASON_FALLBACK)

EDITOR_SVG_SOFT_LIMIT_BYTES = 8388608
EDITOR_SVG_HARD_LIMIT_BYTES = 16777216
RASTER_PREVIEW_WIDTH_PX = 1200
MESH_CELL_BUDGET = 20000
SCATTER_INSTANCE_BUDGET = 50000
COLLECTION_VERTEX_BUDGET = 100000
TOTAL_VECTOR_PRIMITIVE_BUDGET = 50000
TOTAL_VECTOR_NODE_BUDGET = 24000


def wants_hybrid_escalation(svg_bytes):
    return svg_bytes >= EDITOR_SVG_SOFT_LIMIT_BYTES


def resolve_mode(*, svg_bytes, rasterized_artist_count=0, plan_demands_raster=False):
    if svg_bytes >= EDITOR_SVG_HARD_LIMIT_BYTES:
        return MODE_RASTER, REASON_SVG_HARD_LIMIT
    if plan_demands_raster:
        return MODE_RASTER, REASON_COMPLEXITY_BUDGET
    if rasterized_artist_count > 0:
        return MODE_HYBRID, REASON_COMPLEXITY_BUDGET
    return MODE_VECTOR, REASON_NORMAL


def metadata(*, svg_bytes, mode, reason, rasterized_artist_count=0, estimated_primitives=None,
             estimated_vertices=None, estimated_nodes=None):
    if mode not in MODES:
        raise ValueError("未知的 preview mode: %r" % (mode,))
    if reason not in REASONS:
        raise ValueError("未知的 preview reason: %r" % (reason,))
    out = {"mode": mode, "reason": reason, "svg_bytes": int(svg_bytes),
           "rasterized_artist_count": int(rasterized_artist_count)}
    for key, value in (("estimated_primitives", estimated_primitives),
                       ("estimated_vertices", estimated_vertices),
                       ("estimated_nodes", estimated_nodes)):
        if value is not None:
            out[key] = int(value)
    return out
