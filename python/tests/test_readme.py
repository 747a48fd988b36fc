"""The README's Python example prints what the README shows."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest


def test_the_readme_example_prints_its_output(tmp_path: Path) -> None:
    readme = Path(os.environ.get("VELTO_PY_README", Path(__file__).resolve().parents[2] / "README.md"))
    section = readme.read_text().split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```(\w+)\n(.*?)```", section, flags=re.S)
    code = next(text for kind, text in blocks if kind == "python")
    console = next(text for kind, text in blocks if kind == "console")
    shown = console.splitlines()[1:]  # after the command line
    if not shown or "@OUTPUT@" in console:
        pytest.fail("the README shows no output for its example")
    (tmp_path / "example.py").write_text(code)
    done = subprocess.run([sys.executable, "example.py"], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == shown
