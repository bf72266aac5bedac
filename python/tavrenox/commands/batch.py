"""``python3 -m tavrenox batch MANIFEST.csv``: renders every row of a manifest on worker processes
of its own or on a Dask cluster."""

import json
import os
import sys
import time
import warnings

from .. import Error, Scene
from .. import batch as batch_module
from . import _arguments as arguments
from ._stops import stopping_gracefully

DESCRIPTION = """\
Renders every row of MANIFEST.csv (columns input,output,scene; relative paths are taken against
the manifest's folder, other columns are kept in the results) exactly as `tavrenox INPUT OUTPUT
SCENE` renders it. Each output is written under a temporary name and renamed when complete; a
rerun skips the rows whose output is complete. Without --scheduler the rows are rendered by worker
processes of the batch's own, sized to the CPUs this process may use (with --dashboard: a local
Dask cluster on 127.0.0.1 only, TLS with a key of its own).
Writes MANIFEST.results.csv (status, message, seconds and saturated samples of every row). Exit
code 0 when every row is complete, 1 when a row failed or the batch could not run, 2 for usage."""


def add_parser(subparsers):
    """Adds the ``batch`` command to the subparsers of ``python3 -m tavrenox``."""
    parser = arguments.add_command_parser(
        subparsers, "batch", "render every row of a manifest CSV on this machine or a running Dask cluster",
        DESCRIPTION, as_written=True)
    parser.add_argument("manifest", metavar="MANIFEST.csv", help="the manifest CSV file")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (tcp://HOST:PORT, tls://HOST:PORT) or its "
                             "scheduler file; its workers must see the files under the same paths")
    parser.add_argument("--workers", type=arguments.whole_number, metavar="N",
                        help="worker processes on this machine (default: one per allowed CPU, at "
                             "most one per row)")
    parser.add_argument("--threads", type=arguments.whole_number, metavar="K",
                        help="threads of each render (default: the allowed CPUs divided among "
                             "the workers)")
    parser.add_argument("--force", action="store_true",
                        help="render rows whose output is complete too")
    parser.add_argument("--results", metavar="PATH",
                        help="the results CSV (default: MANIFEST.results.csv)")
    parser.add_argument("--dashboard", action="store_true",
                        help="render on a local Dask cluster and start its dashboard on "
                             "127.0.0.1:8787")
    return arguments.finish_parser(parser, run, json_help="print the summary as JSON on standard output")


class Progress:
    """Progress on standard error: a bar with the count and the time left on a terminal, one line
    per completed tenth of the rows otherwise."""

    def __init__(self, total, stream):
        self.total = total
        self.stream = stream
        self.terminal = stream.isatty()
        self.started = time.monotonic()
        self.done = 0
        self.failed = 0
        self.rendered = 0
        self.tenths = 0
        self.first_render = None

    def add(self, result):
        self.done += 1
        self.failed += not result.ok
        if result.status in (batch_module.RENDERED, batch_module.FAILED) and result.seconds:
            self.rendered += 1
            if self.first_render is None:
                self.first_render = time.monotonic() - result.seconds
        if self.terminal:
            self._draw()
        else:
            tenths = self.done * 10 // self.total if self.total else 10
            if tenths > self.tenths:
                self.tenths = tenths
                self.stream.write(f"batch: {self.done}/{self.total} rows ({tenths * 10}%), "
                                  f"{self.failed} failed, {self._elapsed()} elapsed, "
                                  f"{self._left()} left\n")
                self.stream.flush()

    def finish(self):
        if self.terminal and self.done:
            self.stream.write("\n")
            self.stream.flush()

    def _elapsed(self):
        return _clock(time.monotonic() - self.started)

    def _left(self):
        if self.done >= self.total:
            return _clock(0)
        if not self.rendered or self.first_render is None:
            return "?"
        rate = self.rendered / max(1e-9, time.monotonic() - self.first_render)
        return _clock((self.total - self.done) / rate)

    def _draw(self):
        width = 30
        filled = width * self.done // self.total if self.total else width
        bar = "#" * filled + "." * (width - filled)
        failed = f", {self.failed} failed" if self.failed else ""
        self.stream.write(f"\r[{bar}] {self.done}/{self.total}{failed}, {self._elapsed()} "
                          f"elapsed, {self._left()} left ")
        self.stream.flush()


def _clock(seconds):
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    return f"{hours}:{rest // 60:02d}:{rest % 60:02d}"


def scene_warnings(scene_paths):
    """Yield the library's warnings about each scene file, each scene once, in path order.

    Only regular files are read here (a pipe would be read up before its rows); a scene the
    library refuses gives no warning: its rows fail with its message.
    """
    for path in sorted(set(scene_paths)):
        if not os.path.isfile(path):
            continue
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)
            try:
                Scene.from_file(path)
            except Error:
                continue
        yield from (str(warning.message) for warning in caught if warning.category is UserWarning)


def run(args):
    """Runs the batch of ``args``; returns the exit code."""
    with stopping_gracefully():
        return _run(args)


def _run(args):
    try:
        state = batch_module._Batch(args.manifest, args.results)
        for warning in scene_warnings(row.scene_path for row in state.rows):
            print(f"warning: {warning}", file=sys.stderr)
        generator = batch_module.iter_batch(
            args.manifest, scheduler=args.scheduler, workers=args.workers, threads=args.threads,
            force=args.force, results=args.results, dashboard=args.dashboard, _state=state)
        progress = Progress(len(state.rows), sys.stderr)
        announced = False
        try:
            for result in generator:
                if state.size is not None and not announced:
                    announced = True
                    _announce(state.size, state.dashboard, state.pool)
                progress.add(result)
        finally:
            progress.finish()
            generator.close()  # writes the results, also after an interruption
    except batch_module.BatchError as error:
        print(str(error), file=sys.stderr)
        return 2 if isinstance(error, batch_module.BatchUsageError) else 1
    except (OSError, RuntimeError, TimeoutError) as error:
        # The cluster could not start or went away; the rows done so far are in the results.
        print(f"Error: The batch stopped: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"batch: interrupted; results so far in {state.results_path}", file=sys.stderr)
        return 130
    results = [state.results.get(row.row) for row in state.rows]
    counts = {status: sum(1 for r in results if r is not None and r.status == status)
              for status in (batch_module.RENDERED, batch_module.SKIPPED, batch_module.FAILED)}
    failed = [r for r in results if r is not None and not r.ok]
    for result in failed:
        print(f"row {result.row.row} ({result.row.output}): {result.message}", file=sys.stderr)
    if args.json:
        print(json.dumps({"rows": len(results), **counts, "results": state.results_path,
                          "workers": state.size.workers if state.size else None,
                          "threads": state.size.threads if state.size else args.threads,
                          "started_workers": state.started_workers}))
    else:
        print(f"{len(results)} rows: {counts['rendered']} rendered, {counts['skipped']} already "
              f"complete, {counts['failed']} failed; results in {state.results_path}")
    return 0 if not failed and all(r is not None for r in results) else 1


def _announce(size, dashboard, pool):
    threads = "thread" if size.threads == 1 else "threads"
    workers = "worker" if size.workers == 1 else "workers"
    where = "local pool" if pool else "local cluster"
    print(f"batch: {where} of {size.workers} {workers} x {size.threads} {threads}"
          f"{'' if pool else ' on 127.0.0.1'}", file=sys.stderr)
    if dashboard:
        print(f"batch: dashboard at {dashboard}", file=sys.stderr)
