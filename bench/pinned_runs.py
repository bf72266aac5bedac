"""Runs of a program on a set of CPUs, timed, for the core-scaling benchmarks.

The CPU set is the parent's affinity at the child's start (the child inherits it), not a
``taskset`` in front of the program: taskset's own start (it loads the locale before it runs the
program) took 1.0-1.3 ms of every run on this VM, a twentieth of a 60 s render on 15 CPUs.
"""
import os
import resource
import statistics
import subprocess
import time


def run_pinned(cpus, command, env=None):
    """Run ``command`` on the CPUs ``cpus`` (a set of numbers); its wall and CPU time in seconds."""
    everything = os.sched_getaffinity(0)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    os.sched_setaffinity(0, cpus)
    try:
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True, env=env)
        wall = time.perf_counter() - start
    finally:
        os.sched_setaffinity(0, everything)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return wall, cpu


def cpu_list(text):
    """The CPUs of a list such as ``0-1`` or ``0,3-5``."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def round_ratios(one, many):
    """The median over rounds of one round's one-CPU time over its time on more CPUs (the runs of a
    round follow each other, so a slow phase of the machine weighs on both alike)."""
    return statistics.median(a / b for a, b in zip(one, many))
