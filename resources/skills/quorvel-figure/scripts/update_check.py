"""Tells whether a newer Quorvel exists, from a cache kept 24 hours.

Nothing here prints, downloads an update or runs one. `check` with
allow_network=False reads only the cache; with a fetcher it asks the
release manifest named by QUORVEL_UPDATE_MANIFEST_URL (no address is built
in) and refreshes the cache. Every failure means "unknown".
"""

import json
import os
import time
import urllib.request
from pathlib import Path

CACHE_FILE = "update_check.json"
CACHE_TTL = 24 * 3600
RETRY_INTERVAL = 3600
MANIFEST_ENV = "QUORVEL_UPDATE_MANIFEST_URL"

# Set by the engine to the skill's settings folder.
_config_dir = None


def _cache_path():
    if _config_dir is None:
        return None
    return Path(_config_dir) / CACHE_FILE


def _read_cache():
    path = _cache_path()
    if path is None:
        return None
    try:
        value = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def _write_cache(value):
    path = _cache_path()
    if path is None:
        return
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(".tmp")
        tmp.write_text(json.dumps(value), encoding="utf-8")
        tmp.replace(path)
    except OSError:
        pass


def _parts(version):
    out = []
    for piece in str(version).split("."):
        digits = "".join(ch for ch in piece if ch.isdigit())
        if not digits:
            return None
        out.append(int(digits))
    return tuple(out)


def is_newer(a, b):
    """True when version a is newer than b; None when either cannot be read."""
    pa, pb = _parts(a), _parts(b)
    if pa is None or pb is None:
        return None
    return pa > pb


def current_version():
    """The installed plug-in's version; this skill tree carries none."""
    return None


def refresh_due():
    cached = _read_cache()
    if not cached:
        return True
    return time.time() - float(cached.get("fetched_at", 0)) > CACHE_TTL


def fetch_with_mirror(timeout=5.0):
    url = os.environ.get(MANIFEST_ENV, "").strip()
    if not url.startswith("https://"):
        return None
    with urllib.request.urlopen(url, timeout=timeout) as response:
        value = json.loads(response.read().decode("utf-8"))
    return value if isinstance(value, dict) else None


def _result(version, manifest):
    latest = (manifest or {}).get("latest_version")
    if not latest:
        return {"status": "unknown"}
    newer = is_newer(latest, version)
    result = {"status": "available" if newer else "current", "latest_version": latest}
    for key in ("release_notes_url", "upgrade_command"):
        if manifest.get(key):
            result[key] = manifest[key]
    return result


def check(version, fetcher=None, allow_network=True):
    try:
        if fetcher is not None and allow_network:
            manifest = fetcher()
            if manifest is not None:
                _write_cache({"fetched_at": time.time(), "manifest": manifest})
            return _result(version, manifest)
        cached = _read_cache()
        return _result(version, (cached or {}).get("manifest"))
    except Exception:  # noqa: BLE001 - every failure means no knowledge
        return {"status": "unknown"}
