"""The stubs: mypy accepts the tour that uses every call, catches misuse, and stubtest finds them true."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import veltobuffer as vb

PACKAGE_ROOT = Path(vb.__file__).resolve().parent.parent
EXAMPLES = Path(os.environ.get("VELTO_PY_EXAMPLES", Path(__file__).resolve().parents[2] / "examples" / "python"))
HERE = Path(__file__).resolve().parent


def run_mypy(tmp_path: Path, *arguments: str) -> subprocess.CompletedProcess[str]:
    environment = dict(os.environ, MYPYPATH=str(PACKAGE_ROOT))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         *arguments],
        capture_output=True, text=True, env=environment, cwd=tmp_path,
    )


def test_the_tour_type_checks_strictly(tmp_path: Path) -> None:
    done = run_mypy(tmp_path, str(EXAMPLES / "quickstart.py"))
    assert done.returncode == 0, done.stdout + done.stderr


def test_natural_uses_type_check_strictly(tmp_path: Path) -> None:
    snippet = tmp_path / "natural.py"
    snippet.write_text(
        "import numpy\n"
        "import veltobuffer as vb\n"
        "image = numpy.zeros((64, 64), numpy.uint8)\n"
        "wide = numpy.zeros((64, 64), numpy.uint16)\n"
        "level: int = 2\n"
        "matcher = vb.Matcher(wide, wide[:8, :8], window=(100, 4000))\n"
        "for x, y, score, angle in matcher.find(count=3, level=level, method='ZNCC'):\n"
        "    total: float = x + y + score + angle\n"
        "best = max(matcher.find(count=3, level='auto'), default=None)\n"
        "fields: dict[str, float] = best._asdict() if best else {}\n"
        "single = matcher.match_single(level=level, min_score=0.4)\n"
        "period = vb.pitch(image)\n"
        "table = vb.noise(wide, axis='Y', window=(0, 1023))\n"
        "chosen: int = table.recommend_threshold_tail_share(0.01)\n"
        "heights: list[int] = vb.batch(['a.png'], lambda frame: frame.shape[0], workers=2)\n"
        "either = vb.batch(['a.png'], vb.focus, errors='return')\n"
        "first: int | Exception = either[0]\n"
    )
    done = run_mypy(tmp_path, str(snippet))
    assert done.returncode == 0, done.stdout + done.stderr


def test_misuse_is_caught(tmp_path: Path) -> None:
    misuse = tmp_path / "misuse.py"
    misuse.write_text(
        "import numpy\n"
        "import veltobuffer as vb\n"
        "image = numpy.zeros((10, 10), numpy.uint8)\n"
        "vb.focus('image.bmp')\n"  # 4: a file name is not an image
        "matcher = vb.Matcher(image, image)\n"
        "matcher.find(level='fast')\n"  # 6: not a level
        "print(matcher.match_single().x)\n"  # 7: the match may be None
        "name: str = vb.noise(image).total\n"  # 8: an int
        "vb.pitch(image, (0, 0, 10, 10), nominal=(42, 38)).x + 1.0\n"  # 9: x may be None
        "vb.noise(image, axis='z')\n"  # 10: not an axis
    )
    done = run_mypy(tmp_path, str(misuse))
    lines = sorted({int(m.group(1)) for m in re.finditer(r"misuse\.py:(\d+): error", done.stdout)})
    assert lines == [4, 6, 7, 8, 9, 10], done.stdout


def test_the_stubs_match_the_module(tmp_path: Path) -> None:
    environment = dict(os.environ, MYPYPATH=str(PACKAGE_ROOT))
    allowlist = HERE / "stubtest_allowlist.txt"
    if not hasattr(vb, "read_image"):
        # Built without VeltoBuffer::io: the stubs still describe its calls,
        # and mypy reads __all__ as if they were there.
        allowlist = tmp_path / "allowlist.txt"
        allowlist.write_text((HERE / "stubtest_allowlist.txt").read_text() +
                             "veltobuffer(\\._core)?\\.(read_image|write_image)\nveltobuffer\\.__all__\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "veltobuffer", "--mypy-config-file", os.devnull,
         "--allowlist", str(allowlist)],
        capture_output=True, text=True, env=environment,
    )
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.skipif(not hasattr(vb, "read_image"), reason="the tour reads a PNG, and VeltoBuffer::io is not built")
def test_the_tour_runs_and_finds_what_the_board_holds() -> None:
    done = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    output = done.stdout
    assert "same pixels after BMP: True, after PNG: True" in output and "matcher reads the board itself: True" in output
    found = sorted((float(x), float(y)) for x, y in re.findall(r"fiducial at \(([\d.]+), ([\d.]+)\)", output))
    assert len(found) == 3, output
    for (x, y), planted in zip(found, [(400, 60), (430, 380), (520, 200)]):
        assert (x, y) == pytest.approx(planted, abs=0.5)
    pitch = re.search(r"pitch x ([\d.]+) px, y ([\d.]+) px", output)
    assert pitch and float(pitch.group(1)) == pytest.approx(42.6, abs=0.15)
    assert float(pitch.group(2)) == pytest.approx(38.3, abs=0.15)
