"""Reads and writes the quorvel-figure skill's preferences (a small JSON file)."""

import json
import sys

try:
    from handoff import config_dir
except ImportError:  # loaded from another folder
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from handoff import config_dir

PREFS_FILE = "prefs.json"


def load() -> dict:
    try:
        value = json.loads((config_dir() / PREFS_FILE).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def save(prefs: dict) -> None:
    folder = config_dir()
    folder.mkdir(parents=True, exist_ok=True)
    tmp = folder / (PREFS_FILE + ".tmp")
    tmp.write_text(json.dumps(prefs, ensure_ascii=False, indent=1), encoding="utf-8")
    tmp.replace(folder / PREFS_FILE)


if __name__ == "__main__":
    print(json.dumps(load(), ensure_ascii=False))
