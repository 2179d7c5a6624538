"""Canonical form and hash of override patch lists.

A patch list is the full list of a user's edits to one figure: entries
``{gid, prop, value}`` with an optional ``identity``.  Many lists mean the
same edits (other order, duplicates, stray entries); the canonical form
reduces each to one canonical list and one canonical text, and the patch
hash names that text.  The engine and the supervisor compute the same text
byte for byte, so every rule here is shared with them.

Standard library only: this module is loaded inside the user's interpreter.
"""

import hashlib
import json
import math

MAX_VALUE_DEPTH = 32
_INT_MIN = -(1 << 63)
_INT_MAX = (1 << 63) - 1
_ENTRY_RENDER_LIMIT = 200

PATCH_TEXT_INVALID_CODE = "invalid_patch_text"


class PatchTextError(ValueError):
    """A patch text cannot be encoded as UTF-8 (a lone surrogate, or bytes
    that were not valid UTF-8 and were carried through as escapes)."""

    code = PATCH_TEXT_INVALID_CODE

    def __init__(self, detail=""):
        message = "补丁里含有无法编码为 UTF-8 的文本（孤立代理项或非法字节）"
        if detail:
            message = message + ": " + detail
        super().__init__(message)


def _render_entry(entry):
    try:
        text = json.dumps(entry, ensure_ascii=False, default=repr)
    except Exception:
        try:
            text = repr(entry)
        except Exception:
            text = "<unprintable>"
    if len(text) > _ENTRY_RENDER_LIMIT:
        text = text[:_ENTRY_RENDER_LIMIT] + "\u2026"
    return text


def _value_problem(value, depth):
    if depth > MAX_VALUE_DEPTH:
        return "value_too_deep"
    if value is None or isinstance(value, (bool, str)):
        return None
    if type(value) is int or (isinstance(value, int) and not isinstance(value, bool)):
        if value < _INT_MIN or value > _INT_MAX:
            return "int_out_of_range"
        return None
    if isinstance(value, float):
        if math.isnan(value) or math.isinf(value):
            return "non_finite_float"
        return None
    if isinstance(value, list):
        for item in value:
            problem = _value_problem(item, depth + 1)
            if problem:
                return problem
        return None
    if isinstance(value, dict):
        for key, item in value.items():
            if not isinstance(key, str):
                return "non_string_object_key"
            problem = _value_problem(item, depth + 1)
            if problem:
                return problem
        return None
    return "unsupported_type:" + type(value).__name__


def _entry_problem(entry):
    if not isinstance(entry, dict):
        return "not_an_object"
    gid = entry.get("gid")
    if not isinstance(gid, str) or not gid:
        return "bad_gid"
    prop = entry.get("prop")
    if not isinstance(prop, str) or not prop:
        return "bad_prop"
    if "value" not in entry:
        return "missing_value"
    if "identity" in entry:
        identity = entry["identity"]
        if not isinstance(identity, str) or not identity:
            return "bad_identity"
    return _value_problem(entry["value"], 0)


def canonicalize_with_diagnostics(patches):
    """Returns (canonical list, drop records).  Never raises."""
    if not isinstance(patches, list):
        return [], [{"index": -1, "reason": "patches_not_a_list", "entry": _render_entry(patches)}]
    drops = []
    stored = {}
    for index, entry in enumerate(patches):
        problem = _entry_problem(entry)
        if problem:
            drops.append({"index": index, "reason": problem, "entry": _render_entry(entry)})
            continue
        canon = {"gid": entry["gid"], "prop": entry["prop"], "value": entry["value"]}
        if "identity" in entry:
            canon["identity"] = entry["identity"]
        stored[(entry["gid"], entry["prop"])] = canon
    return [stored[key] for key in sorted(stored)], drops


def canonicalize(patches):
    return canonicalize_with_diagnostics(patches)[0]


def canonical_json(patches):
    """The canonical text: sorted keys at every level, no whitespace,
    non-ASCII as itself, floats as their shortest round-trip repr."""
    return json.dumps(canonicalize(patches), sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False, allow_nan=False)


def patch_hash(patches):
    """"sha256:" and the hex digest of the canonical text's UTF-8 bytes.

    Raises PatchTextError when the text holds something UTF-8 cannot encode;
    that is bad input, refused with its own code, never a crash."""
    text = canonical_json(patches)
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise PatchTextError("位置 %d" % exc.start) from None
    return "sha256:" + hashlib.sha256(data).hexdigest()
