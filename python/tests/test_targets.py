"""write_bmp and write_image on targets that are not plain files, and on
temporary names someone else planted."""

import os
import stat
import threading
from pathlib import Path
from typing import Callable, List

import pytest
from conftest import texture

import veltobuffer as vb

WRITERS: List[Callable[[Path, object], None]] = [vb.write_bmp]
if os.environ.get("VELTO_PY_CODECS") is not None:
    WRITERS.append(vb.write_image)


def kind(path: Path) -> str:
    """'f', 'l', 'p', 'c', 'd' or '-' for what lies at the name, links not followed."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return "-"
    for test, letter in ((stat.S_ISLNK, "l"), (stat.S_ISREG, "f"), (stat.S_ISFIFO, "p"), (stat.S_ISCHR, "c"),
                         (stat.S_ISDIR, "d")):
        if test(mode):
            return letter
    return "?"


def read_fifo(path: Path, into: List[bytes]) -> None:
    with open(path, "rb") as fifo:
        into.append(fifo.read())


@pytest.mark.parametrize("write", WRITERS, ids=lambda w: w.__name__)
def test_a_target_that_is_not_a_plain_file_is_never_replaced(
    tmp_path: Path, write: Callable[[Path, object], None]
) -> None:
    # Once every target was renamed over: the link and the FIFO became plain
    # files. /dev/null is reached through a link only, and looked at after.
    image = texture(30, 20, seed=3)
    (tmp_path / "real.bmp").write_bytes(b"old")
    (tmp_path / "link.bmp").symlink_to("real.bmp")
    write(tmp_path / "link.bmp", image)
    assert kind(tmp_path / "link.bmp") == "l"
    assert vb.read_bmp(tmp_path / "real.bmp").tolist() == image.tolist()

    os.mkfifo(tmp_path / "fifo.bmp")
    got: List[bytes] = []
    reader = threading.Thread(target=read_fifo, args=(tmp_path / "fifo.bmp", got), daemon=True)
    reader.start()
    write(tmp_path / "fifo.bmp", image)
    reader.join(20)
    assert kind(tmp_path / "fifo.bmp") == "p"
    assert got and got[0][:2] == b"BM" and len(got[0]) == 1078 + 20 * 30

    (tmp_path / "null.bmp").symlink_to("/dev/null")
    write(tmp_path / "null.bmp", image)
    assert kind(tmp_path / "null.bmp") == "l" and kind(Path("/dev/null")) == "c"

    (tmp_path / "folder.bmp").mkdir()
    with pytest.raises(IsADirectoryError):
        write(tmp_path / "folder.bmp", image)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo.bmp", "folder.bmp", "link.bmp", "null.bmp", "real.bmp"]


def test_nothing_planted_at_a_temporary_name_is_opened(tmp_path: Path) -> None:
    # write_bmp named its temporary file ".NAME.tmp-PID-N" and opened it with
    # O_CREAT | O_TRUNC: a link planted there had its file overwritten.
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    for n in range(64):
        (tmp_path / f".out.bmp.tmp-{os.getpid()}-{n}").symlink_to(victim)
    image = texture(16, 8, seed=4)
    for _ in range(4):
        vb.write_bmp(tmp_path / "out.bmp", image)
    assert victim.read_bytes() == b"keep"
    assert vb.read_bmp(tmp_path / "out.bmp").tolist() == image.tolist()
