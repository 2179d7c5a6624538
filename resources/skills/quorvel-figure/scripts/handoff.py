"""Where the quorvel-figure skill keeps its small settings and caches."""

import os
from pathlib import Path


def config_dir() -> Path:
    """The skill's own settings folder (created on first use by its callers)."""
    base = os.environ.get("XDG_CONFIG_HOME", "").strip() or str(Path.home() / ".config")
    return Path(base) / "quorvel" / "skill"


if __name__ == "__main__":
    print(config_dir())
