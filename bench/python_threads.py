"""Throughput of template searches from Python threads, each thread with its own Matcher.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_threads.py [--threads 1,2,4] [--seconds 3]
                                                                         [--call find|match_single]

A 1024 x 1024 textured search image and a 64 x 64 template (the fiducial,
planted once). The results of every thread are checked against one thread's
before anything is timed. Prints searches per second for each thread count
and the ratio to one thread: the GIL is released during each search, so the
ratio grows with the threads while cores are free. Every thread's searches
share the library's one thread pool (oneTBB), up to OMP_NUM_THREADS threads;
set OMP_NUM_THREADS=1 to see the threads alone.
"""

import argparse
import os
import threading
import time

import numpy

import veltobuffer as vb


def scene() -> tuple[numpy.ndarray, numpy.ndarray]:
    rng = numpy.random.default_rng(3)
    y, x = numpy.mgrid[0:1024, 0:1024].astype(numpy.float64)
    value = numpy.full(x.shape, 128.0)
    for _ in range(6):
        fx, fy = rng.uniform(0.02, 0.2, size=2)
        value += rng.uniform(10, 25) * numpy.sin(fx * x + fy * y + rng.uniform(0, 6.3) + 0.0005 * x * y)
    v, u = numpy.mgrid[0:64, 0:64] - 31.5
    mark = numpy.where(numpy.hypot(u, v) < 24, 220.0, 90.0)
    mark[(abs(u) < 4) | (abs(v) < 4)] = 30
    value[600:664, 371:435] = mark
    value += rng.normal(0, 2.0, value.shape)
    return numpy.clip(numpy.rint(value), 0, 255).astype(numpy.uint8), mark.astype(numpy.uint8)


def run(threads: int, seconds: float, search: numpy.ndarray, template: numpy.ndarray, call: str) -> tuple[float, list]:
    """Searches per second with `threads` threads, each with its own Matcher, and every result seen."""
    matchers = [vb.Matcher(search, template) for _ in range(threads)]
    counts = [0] * threads
    seen: list = [None] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def work(i: int) -> None:
        matcher = matchers[i]
        search_once = (lambda: matcher.find(count=1)) if call == "find" else (lambda: [matcher.match_single()])
        start.wait()
        while not stop.is_set():
            seen[i] = search_once()
            counts[i] += 1

    pool = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for thread in pool:
        thread.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for thread in pool:
        thread.join()
    elapsed = time.perf_counter() - began
    return sum(counts) / elapsed, seen


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1,2,4", help="thread counts to run, e.g. 1,2,4,8")
    parser.add_argument("--seconds", type=float, default=3.0, help="time per thread count")
    parser.add_argument("--call", choices=("find", "match_single"), default="find")
    args = parser.parse_args()

    search, template = scene()
    expected = vb.Matcher(search, template).find(count=1)
    assert len(expected) == 1 and abs(expected[0].x - 371) <= 0.5 and abs(expected[0].y - 600) <= 0.5, expected
    if args.call == "match_single":
        expected = [vb.Matcher(search, template).match_single()]

    print(f"{args.call} of a 64 x 64 template in 1024 x 1024, {os.cpu_count()} cores,"
          f" OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"{'threads':>8} {'searches/s':>12} {'ms/search':>10} {'x one thread':>13}")
    one = None
    for threads in (int(t) for t in args.threads.split(",")):
        rate, seen = run(threads, args.seconds, search, template, args.call)
        assert all(result == expected for result in seen), "a thread found something else"
        one = one or rate
        print(f"{threads:>8} {rate:>12.1f} {1000.0 * threads / rate:>10.2f} {rate / one:>13.2f}")


if __name__ == "__main__":
    main()
