"""Renders the tutorial's PDFs from its scripts, byte for byte the same on
every run (fixed dates, fixed hash salt)."""
import os
import subprocess
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tutorial_project")

env = dict(os.environ, SOURCE_DATE_EPOCH="0", PYTHONHASHSEED="0", MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1")
for script in ("fig_wave.py", "fig_bars.py"):
    subprocess.run([sys.executable, script], cwd=HERE, env=env, check=True)
