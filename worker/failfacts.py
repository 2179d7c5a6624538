"""Structured facts about a failed build that the engine's classification
reads: where in the script a failure happened, an import that failed on an
unreadable folder, a TeX tool-chain failure, an exit of an argument parser.
Every function is total: unexpected input gives None."""

import errno
import os
import re

try:
    import rawfs
except ImportError:  # loaded as members of a package
    from . import rawfs  # type: ignore

TEX_COMMANDS = ("latex", "luatex", "dvips", "dvipng", "ps2pdf", "pdftops", "kpsewhich")
TEX_KINDS = ("command_missing", "package_missing", "compile_error", "unknown")
_SAFE_FILE = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+\-]{0,80}\Z")
_TEX_FRAME = re.compile(r"matplotlib[/\\](texmanager|dviread)\.py")
_TOKEN_MAX = 256
_LINE_MAX = 200
_CHAIN_MAX = 16
_FRAMES_MAX = 256


def chain(error):
    """The error and its causes and contexts, at most 16 links."""
    out, seen, e = [], set(), error
    while e is not None and id(e) not in seen and len(out) < _CHAIN_MAX:
        seen.add(id(e))
        out.append(e)
        e = e.__cause__ if e.__cause__ is not None else e.__context__
    return out


def _frames(tb):
    out = []
    while tb is not None and len(out) < _FRAMES_MAX:
        out.append(tb)
        tb = tb.tb_next
    return out


def _same_file(a, b):
    try:
        return os.path.normcase(os.path.abspath(a)) == os.path.normcase(os.path.abspath(b))
    except (TypeError, ValueError):
        return False


def script_lines(error, script):
    """The lines of the script's own frames in the error's traceback, outermost first."""
    lines = []
    for tb in _frames(getattr(error, "__traceback__", None)):
        if _same_file(tb.tb_frame.f_code.co_filename, script):
            lines.append(tb.tb_lineno)
    return lines


def script_line(error, script):
    """The innermost line of the script in the error's traceback, else None."""
    lines = script_lines(error, script)
    return lines[-1] if lines else None


def source_line(source_text, line):
    """The trimmed text of one line of the script (at most 120 characters)."""
    if not isinstance(source_text, str) or not isinstance(line, int) or line < 1:
        return ""
    lines = source_text.splitlines()
    if line > len(lines):
        return ""
    text = lines[line - 1].strip()
    return text if len(text) <= 120 else text[:117] + "..."


def _importing(tb):
    """The name of the module the import machinery was loading, outermost."""
    for frame_tb in _frames(tb):
        frame = frame_tb.tb_frame
        if frame.f_code.co_name in ("_find_and_load", "_find_and_load_unlocked"):
            try:
                name = frame.f_locals.get("name")
            except Exception:
                name = None
            if isinstance(name, str) and name:
                return name
    return None


def unreadable_folder(error):
    """({folder, module?}, {path, file}) when an import failed because a file
    of a folder could not be read, else None."""
    for e in chain(error):
        if not isinstance(e, PermissionError) and not (
                isinstance(e, OSError) and e.errno in (errno.EACCES, errno.EPERM)):
            continue
        tb = getattr(e, "__traceback__", None)
        frames = _frames(tb)
        if not any(f.tb_frame.f_code.co_filename.startswith("<frozen importlib") for f in frames):
            continue
        filename = rawfs.text_path(getattr(e, "filename", None))
        if filename is None:
            continue
        folder_path = os.path.dirname(os.path.abspath(filename))
        folder = os.path.basename(folder_path)
        if not folder or len(folder) > 120 or any(c in folder for c in "/\\\r\n\0"):
            continue
        fact = {"folder": folder}
        module = _importing(getattr(error, "__traceback__", None)) or _importing(tb)
        if module:
            fact["module"] = module.split(".")[0]
        return fact, {"path": folder_path, "file": filename}
    return None


# ---------------------------------------------------------------------- TeX

def _between(text, head, tail):
    i = text.find(head)
    if i < 0:
        return None
    start = i + len(head)
    j = text.find(tail, start)
    if j < 0:
        return None
    token = text[start:j]
    if "\n" in token or len(token) > _TOKEN_MAX:
        return None
    return token


def _program(token):
    name = re.split(r"[/\\]", token)[-1].lower()
    if name.endswith(".exe"):
        name = name[:-4]
    return name if name in TEX_COMMANDS else "other"


def _safe_file(name):
    name = name.strip()
    return name if _SAFE_FILE.match(name) else ""


def tex_fact(text):
    """The TeX tool-chain fact {kind, command?, file?, line?} of a failure's
    message and traceback, or None; only matplotlib's fixed templates and
    LaTeX's own log lines count."""
    if not isinstance(text, str):
        return None
    token = _between(text, "Failed to process string with tex because ", " could not be found")
    if token and " " not in token and "\t" not in token:
        return {"kind": "command_missing", "command": _program(token)}
    token = _between(text, "Matplotlib's TeX implementation searched for a file named '", "' in your texmf tree")
    if token is not None:
        fact = {"kind": "unknown"}
        name = _safe_file(re.split(r"[/\\]", token)[-1])
        if name:
            fact["file"] = name
        return fact
    marker = " was not able to process the following string:"
    at = text.find(marker)
    if at >= 0:
        word = re.search(r"(\S+)\Z", text[max(0, at - _TOKEN_MAX):at])
        if word:
            fact = {"kind": "compile_error", "command": _program(word.group(1))}
            first = None
            for raw in text[at + len(marker):].splitlines():
                line = raw.strip()
                if not line.startswith("! "):
                    continue
                missing = re.search(r"! LaTeX Error: File `([^'\n]*)' not found\.", line)
                if missing:
                    fact["kind"] = "package_missing"
                    name = _safe_file(missing.group(1))
                    if name:
                        fact["file"] = name
                    return fact
                if line.startswith("! Font ") and " not loadable: Metric (TFM) file not found" in line:
                    spec = line[len("! Font "):line.index(" not loadable: Metric (TFM) file not found")]
                    if "=" in spec:
                        font = spec.split("=", 1)[1].split(" at ", 1)[0]
                        if font:
                            fact["kind"] = "package_missing"
                            name = _safe_file(font + ".tfm")
                            if name:
                                fact["file"] = name
                            return fact
                if first is None:
                    first = line[2:].strip()[:_LINE_MAX]
            if first:
                fact["line"] = first
            return fact
    if _TEX_FRAME.search(text):
        return {"kind": "unknown"}
    return None


# ------------------------------------------------------------ parser exits

_PARSER_FILES = ("argparse.py", "optparse.py")


def parser_exit(error):
    """The argument-parsing library a SystemExit came from, else None."""
    for tb in _frames(getattr(error, "__traceback__", None)):
        base = os.path.basename(tb.tb_frame.f_code.co_filename)
        if base in _PARSER_FILES:
            return base[:-3]
        if base == "core.py" and os.path.basename(os.path.dirname(tb.tb_frame.f_code.co_filename)) == "click":
            return "click"
    return None
