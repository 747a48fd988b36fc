"""Matcher.match_single against DoTemplateMatch called directly on the same pixels."""

import threading
from pathlib import Path

import numpy
import pytest
from conftest import fiducial, plant, reference, save, texture

import veltobuffer as vb

DEMO_SEARCH_RECT = (368, 176, 624, 464)


def reference_match(search: Path, template: Path, search_rect: tuple[int, int, int, int],
                    template_rect: tuple[int, int, int, int], level: int, threshold: float, method: str,
                    subpixel: bool) -> dict:
    return reference("match", search, template, *search_rect, *template_rect, level, threshold, method, int(subpixel))


@pytest.fixture(scope="module")
def board(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path, numpy.ndarray, numpy.ndarray]:
    folder = tmp_path_factory.mktemp("board")
    mark = fiducial(48)
    search = plant(texture(300, 420, seed=21), mark, 233, 121)
    return save(folder, "search.bmp", search), save(folder, "mark.bmp", mark), search, mark


CASES = [
    # (search_rect, template_rect, level, method, subpixel)
    ((0, 0, 420, 300), (0, 0, 48, 48), 2, "zncc", True),
    ((0, 0, 420, 300), (0, 0, 48, 48), 0, "zncc", True),
    ((0, 0, 420, 300), (0, 0, 48, 48), 1, "ncc", False),
    ((100, 50, 403, 282), (0, 0, 48, 48), 3, "zncc", True),
    ((100, 50, 403, 282), (4, 6, 42, 45), 2, "ncc", True),
    ((180, 90, 300, 190), (0, 0, 48, 48), 4, "zncc", False),  # nearly as wide: level 0
]


@pytest.mark.parametrize("search_rect,template_rect,level,method,subpixel", CASES)
def test_match_single_is_do_template_match(board: tuple, search_rect: tuple, template_rect: tuple, level: int,
                                           method: str, subpixel: bool) -> None:
    search_path, mark_path, search, mark = board
    expected = reference_match(search_path, mark_path, search_rect, template_rect, level, 0.3, method, subpixel)
    assert expected["accepted"] == 1
    dx, dy, score = expected["result"]
    # The same answer from a C-contiguous array and from a slice of a larger one.
    parent = numpy.zeros((search.shape[0] + 9, search.shape[1] + 33), numpy.uint8)
    parent[5 : 5 + search.shape[0], 17 : 17 + search.shape[1]] = search
    for image in (search, parent[5 : 5 + search.shape[0], 17 : 17 + search.shape[1]]):
        found = vb.Matcher(image, mark, search_rect, template_rect).match_single(
            level=level, min_score=0.3, method=method, subpixel=subpixel
        )
        assert found is not None
        assert (found.dx, found.dy, found.score) == (dx, dy, score)
        assert (found.x, found.y) == (search_rect[0] + dx, search_rect[1] + dy)
        assert -1.0 <= found.score <= 1.0
    assert abs(found.x - (233 + template_rect[0])) <= 0.5 and abs(found.y - (121 + template_rect[1])) <= 0.5


def test_the_demo_fiducial_is_found_where_it_was_planted(demo: Path) -> None:
    scene = vb.read_bmp(demo / "scene.bmp")
    template = vb.read_bmp(demo / "template.bmp")
    matcher = vb.Matcher(scene, template, search_rect=DEMO_SEARCH_RECT)
    found = matcher.match_single()
    expected = reference_match(demo / "scene.bmp", demo / "template.bmp", DEMO_SEARCH_RECT, (0, 0, 64, 64), 2, 0.3,
                               "zncc", True)
    assert found is not None and expected["accepted"] == 1
    assert [found.dx, found.dy, found.score] == expected["result"]
    assert found.x == pytest.approx(452.37, abs=0.25) and found.y == pytest.approx(301.62, abs=0.25)


def test_a_match_below_the_threshold_is_none(demo: Path) -> None:
    # The fiducial is not in the pad array: the library rejects its best place.
    scene = vb.read_bmp(demo / "scene.bmp")
    template = vb.read_bmp(demo / "template.bmp")
    pads = (24, 24, 344, 304)
    expected = reference_match(demo / "scene.bmp", demo / "template.bmp", pads, (0, 0, 64, 64), 2, 0.5, "zncc", True)
    assert expected["accepted"] == 0 and 0 < expected["result"][2] < 0.5
    matcher = vb.Matcher(scene, template, search_rect=pads)
    assert matcher.match_single(min_score=0.5) is None
    anyway = matcher.match_single(min_score=-1.0)
    assert anyway is not None and [anyway.dx, anyway.dy, anyway.score] == expected["result"]


def test_a_mark_at_the_image_corner_is_found_again_at_level_0(tmp_path: Path) -> None:
    # DoTemplateMatch cannot refine a coarse peak whose refinement region
    # leaves the image: it rejects, with the coarse position in reduced
    # pixels. match_single then searches at level 0, in full-resolution pixels.
    mark = fiducial(40)
    search = plant(texture(200, 260, seed=22), mark, 0, 0)
    search_path, mark_path = save(tmp_path, "s.bmp", search), save(tmp_path, "m.bmp", mark)
    whole, mark_rect = (0, 0, 260, 200), (0, 0, 40, 40)
    coarse = reference_match(search_path, mark_path, whole, mark_rect, 2, 0.3, "zncc", True)
    fine = reference_match(search_path, mark_path, whole, mark_rect, 0, 0.3, "zncc", True)
    assert coarse["accepted"] == 0 and fine["accepted"] == 1
    found = vb.Matcher(search, mark).match_single(level=2)
    assert found is not None and [found.dx, found.dy, found.score] == fine["result"]
    assert abs(found.x) <= 0.5 and abs(found.y) <= 0.5


def test_a_template_too_small_for_the_level_is_searched_at_level_0(tmp_path: Path) -> None:
    # An 8 x 8 template reduced by 16 leaves nothing: DoTemplateMatch cannot
    # run at level 4, and match_single answers with the level-0 search.
    search = texture(100, 120, seed=31)
    mark = search[30:38, 40:48].copy()
    search_path, mark_path = save(tmp_path, "s.bmp", search), save(tmp_path, "m.bmp", mark)
    coarse = reference_match(search_path, mark_path, (0, 0, 120, 100), (0, 0, 8, 8), 4, 0.3, "zncc", True)
    fine = reference_match(search_path, mark_path, (0, 0, 120, 100), (0, 0, 8, 8), 0, 0.3, "zncc", True)
    assert coarse == {"accepted": 0, "result": [0, 0, 0]} and fine["accepted"] == 1
    found = vb.Matcher(search, mark).match_single(level=4)
    assert found is not None and [found.dx, found.dy, found.score] == fine["result"]


def test_rectangles_are_kept_as_given_and_only_match_single_rounds() -> None:
    image = texture(100, 120, seed=23)
    matcher = vb.Matcher(image, image, search_rect=(3, 5, 118, 99), template_rect=(10, 10, 41, 37))
    assert matcher.search_rect == (3, 5, 118, 99)
    assert matcher.template_rect == (10, 10, 41, 37)
    assert "search_rect=(3, 5, 118, 99)" in repr(matcher) and "120x100 uint8" in repr(matcher)


def test_a_template_larger_than_the_search_rectangle_is_refused() -> None:
    image = texture(100, 120, seed=24)
    with pytest.raises(ValueError, match="larger than the search rectangle"):
        vb.Matcher(image, texture(60, 130, seed=25))


@pytest.mark.parametrize(
    "template_shape,words",
    [((100, 120), "narrower and shorter"), ((97, 120), "narrower and shorter"), ((3, 40), "at least 4 x 4")],
)
def test_match_single_refuses_what_its_rounding_cannot_search(template_shape: tuple, words: str) -> None:
    image = texture(100, 120, seed=24)
    matcher = vb.Matcher(image, texture(*template_shape, seed=25))
    with pytest.raises(ValueError, match=words):
        matcher.match_single()


@pytest.mark.parametrize(
    "arguments,words",
    [
        ({"level": 5}, "level must be 0 ... 4"),
        ({"level": -1}, "level must be 0 ... 4"),
        ({"min_score": float("nan")}, "min_score is NaN"),
        ({"level": 2**64}, "level must be 0 ... 4"),
        ({"method": "sad"}, "method must be"),
    ],
)
def test_bad_parameters_raise_value_errors(arguments: dict, words: str) -> None:
    image = texture(100, 120, seed=26)
    with pytest.raises(ValueError, match=words):
        vb.Matcher(image, image[10:42, 10:42]).match_single(**arguments)


def test_threads_sharing_one_matcher_take_turns() -> None:
    image = texture(240, 320, seed=27)
    matcher = vb.Matcher(image, image[100:148, 150:198].copy())
    expected = matcher.match_single(level=0)
    results: list = []

    def work() -> None:
        for _ in range(5):
            results.append(matcher.match_single(level=0))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 20


def test_a_match_is_a_value_that_unpacks_orders_and_prints() -> None:
    import pickle

    match = vb.Match(x=12.5, y=3.0, dx=2.5, dy=1.0, score=0.875)
    x, y, score, angle = match
    assert (x, y, score, angle) == (12.5, 3.0, 0.875, 0.0) and len(match) == 4 and match[2] == 0.875
    assert match._asdict() == {"x": 12.5, "y": 3.0, "dx": 2.5, "dy": 1.0, "score": 0.875, "angle": 0.0}
    assert repr(match) == "Match(x=12.5, y=3.0, dx=2.5, dy=1.0, score=0.875, angle=0.0)"
    assert pickle.loads(pickle.dumps(match)) == match and hash(match) == hash(vb.Match(12.5, 3.0, 2.5, 1.0, 0.875))
    turned = vb.Match(1.0, 2.0, 1.0, 2.0, 0.5, angle=-20.25)
    assert match != turned and pickle.loads(pickle.dumps(turned)).angle == -20.25
    assert turned < match and max([turned, match]) is match and sorted([match, turned]) == [turned, match]
    with pytest.raises(TypeError):
        match < 0.5  # noqa: B015
    with pytest.raises(AttributeError):
        match.score = 1.0  # type: ignore[misc]
    match vb.Match(1.0, 2.0, 1.0, 2.0, 0.5):
        case vb.Match(x, y, score, angle):
            assert (x, y, score, angle) == (1.0, 2.0, 0.5, 0.0)


COPIES = [(30, 40), (150, 22), (300, 60), (60, 200), (210, 180), (340, 230)]


@pytest.fixture(scope="module")
def copies(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path, numpy.ndarray, numpy.ndarray]:
    folder = tmp_path_factory.mktemp("copies")
    mark = fiducial(40)
    board = texture(300, 420, seed=28)
    for left, top in COPIES:
        board = plant(board, mark, left, top)
    board = numpy.clip(board + numpy.random.default_rng(29).normal(0, 3, board.shape), 0, 255).astype(numpy.uint8)
    return save(folder, "board.bmp", board), save(folder, "mark.bmp", mark), board, mark


FIND_CASES = [
    # (search_rect, count, min_score, level, method, max_overlap, subpixel)
    ((0, 0, 420, 300), 30, 0.8, "auto", "zncc", 0.5, True),
    ((0, 0, 420, 300), 3, 0.8, 2, "zncc", 0.5, False),
    ((0, 0, 420, 300), 10, 0.6, 0, "ncc", 0.0, True),
    ((10, 10, 410, 290), 30, 0.2, 1, "zncc", 1.0, True),
    ((0, 0, 420, 300), 5, 0.999, "auto", "zncc", 0.5, True),  # nothing scores that
]


@pytest.mark.parametrize("search_rect,count,min_score,level,method,max_overlap,subpixel", FIND_CASES)
def test_find_is_find_matches(copies: tuple, search_rect: tuple, count: int, min_score: float, level: object,
                              method: str, max_overlap: float, subpixel: bool) -> None:
    board_path, mark_path, board, mark = copies
    expected = reference("find", board_path, mark_path, *search_rect, 0, 0, 40, 40, count, min_score, level, method,
                         max_overlap, int(subpixel))
    assert expected["found"] == len(expected["matches"]) >= 0
    parent = numpy.zeros((310, 450), numpy.uint8)
    parent[4:304, 11:431] = board
    for image in (board, parent[4:304, 11:431]):
        found = vb.Matcher(image, mark, search_rect).find(count=count, min_score=min_score, level=level,
                                                         method=method, max_overlap=max_overlap, subpixel=subpixel)
        assert [[m.dx, m.dy, m.score] for m in found] == expected["matches"]
        assert all((m.x, m.y) == (search_rect[0] + m.dx, search_rect[1] + m.dy) for m in found)
        assert all(-1.0 <= m.score <= 1.0 for m in found)
    if min_score >= 0.999:
        assert found == []


@pytest.mark.parametrize("size", [5, 7, 33])
def test_find_searches_the_arrays_exactly_as_given(size: int) -> None:
    # An odd template is not searched as a smaller one, and the last rows and
    # columns of an odd search image are searched: the template cut from the
    # bottom-right corner is found there.
    board = texture(61, 63, seed=46)
    corner = board[61 - size :, 63 - size :].copy()
    found = vb.Matcher(board, corner).find(count=1, min_score=0.9, level=0, subpixel=False)
    assert [(m.x, m.y, m.angle) for m in found] == [(63 - size, 61 - size, 0.0)] and found[0].score == pytest.approx(1.0)
    inside = vb.Matcher(board, corner, search_rect=(1, 2, 63, 61)).find(count=1, level=0, subpixel=False)
    assert [(m.x, m.y, m.dx, m.dy) for m in inside] == [(63 - size, 61 - size, 62 - size, 59 - size)]


def test_find_reports_each_planted_copy_once_best_first(copies: tuple) -> None:
    _, _, board, mark = copies
    found = vb.Matcher(board, mark).find(count=30, min_score=0.8)
    assert len(found) == len(COPIES)
    assert sorted((round(m.x), round(m.y)) for m in found) == sorted(COPIES)
    assert all(abs(m.x - round(m.x)) <= 0.25 and abs(m.y - round(m.y)) <= 0.25 for m in found)
    assert [m.score for m in found] == sorted((m.score for m in found), reverse=True)


@pytest.mark.parametrize(
    "arguments,words",
    [
        ({"count": 0}, "count must be at least 1"),
        ({"max_overlap": 1.5}, "max_overlap must lie in 0 ... 1"),
        ({"max_overlap": -0.1}, "max_overlap must lie in 0 ... 1"),
        ({"max_overlap": float("nan")}, "max_overlap must lie in 0 ... 1"),
        ({"min_score": float("nan")}, "min_score is NaN"),
        ({"level": "fast"}, "level must be"),
        ({"level": 5}, "level must be"),
        ({"level": -1}, "level must be"),
        ({"level": True}, "level must be"),
        ({"level": 2**64}, "level must be"),
        ({"method": "SAD"}, "method must be"),
    ],
)
def test_find_refuses_bad_parameters(arguments: dict, words: str) -> None:
    image = texture(100, 120, seed=30)
    with pytest.raises(ValueError, match=words):
        vb.Matcher(image, image[10:42, 10:42]).find(**arguments)


def test_every_search_sees_the_pixels_as_they_are_when_it_starts() -> None:
    # A frame refilled in place (frame[:] = next_frame) is searched afresh,
    # not through the reduced copy an earlier search made of it.
    mark = fiducial(40)
    frame = texture(240, 320, seed=40)
    matcher = vb.Matcher(frame, mark)
    assert matcher.find(count=1, min_score=0.9) == []
    frame[:] = plant(texture(240, 320, seed=41), mark, 150, 90)
    found = matcher.find(count=1, min_score=0.9)
    assert [(round(m.x), round(m.y)) for m in found] == [(150, 90)] and found[0].score == pytest.approx(1.0)
    assert found == vb.Matcher(frame.copy(), mark).find(count=1, min_score=0.9)
    single = matcher.match_single(level=2, min_score=0.9)
    assert single is not None and (round(single.x), round(single.y)) == (150, 90)


def test_a_template_changed_before_the_first_search_is_one_template() -> None:
    board = plant(texture(240, 320, seed=42), fiducial(40), 60, 120)
    template = texture(40, 40, seed=43)
    matcher = vb.Matcher(board, template)
    template[:] = fiducial(40)
    fresh = vb.Matcher(board, fiducial(40))
    assert matcher.find(count=2, min_score=0.5) == fresh.find(count=2, min_score=0.5) != []
    assert matcher.match_single(level=1) == fresh.match_single(level=1) is not None


def test_method_names_and_levels_in_any_case() -> None:
    board = plant(texture(200, 260, seed=44), fiducial(32), 100, 50)
    matcher = vb.Matcher(board, fiducial(32))
    expected = matcher.find(count=2, min_score=0.3, method="zncc", level="auto")
    assert matcher.find(count=2, min_score=0.3, method="ZNCC", level="AUTO") == expected
    assert matcher.find(count=2, method="NcC") == matcher.find(count=2, method="ncc")


def test_old_names_still_work_and_warn_once_each() -> None:
    import warnings

    board = plant(texture(200, 260, seed=45), fiducial(32), 100, 50)
    matcher = vb.Matcher(board, fiducial(32))
    table = vb.noise(board)
    calls = [
        (lambda: matcher.match_single(threshold=0.5), lambda: matcher.match_single(min_score=0.5)),
        (lambda: table.recommend_threshold1(0.01), lambda: table.recommend_threshold_level_share(0.01)),
        (lambda: table.recommend_threshold2(0.01), lambda: table.recommend_threshold_first_rare(0.01)),
        (lambda: table.recommend_threshold3(0.01), lambda: table.recommend_threshold_tail_share(0.01)),
    ]
    for old, new in calls:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            answers = [old(), old()]
            assert answers == [new(), new()]
        assert [w.category for w in caught] == [DeprecationWarning], [str(w.message) for w in caught]
        assert "deprecated; use" in str(caught[0].message)
    with pytest.raises(TypeError, match="not both"):
        matcher.match_single(min_score=0.5, threshold=0.5)


MEMORY_LIMITED_SEARCH = """
import resource, sys
import numpy
import veltobuffer as vb
big = numpy.random.default_rng(1).integers(0, 255, (6000, 6000), dtype=numpy.uint8)
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]) << 20,) * 2)
try:
    vb.Matcher(big, big[100:300, 100:300]).find()
    print("found")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif("LD_PRELOAD" in __import__("os").environ, reason="the sanitizers reserve more address space than the limit")
@pytest.mark.parametrize("limit_mb", [300, 400])
def test_a_search_under_an_address_space_limit_ends_in_a_result_or_memory_error(limit_mb: int) -> None:
    # The thread pool's workers each take a stack and a heap arena of address
    # space; a worker that cannot start used to end the process (exit 134).
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", MEMORY_LIMITED_SEARCH, str(limit_mb)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-400:]
    assert run.stdout.strip() in ("found", "MemoryError")
