"""Many renders at once: a manifest of rows rendered on a local or a running Dask cluster.

A manifest is a CSV file with the columns ``input``, ``output`` and ``scene`` (absolute paths as
they are, relative ones against the manifest's folder); any other columns are carried into the
results. Every row is rendered by :func:`tavrenox.render_file`, so its output holds exactly the
bytes the program ``tavrenox INPUT OUTPUT SCENE`` writes, and a row that fails reports the
program's message.

Outputs are written under a temporary name beside the output and renamed when complete, so a batch
that is killed leaves only complete outputs under their final names, and a rerun skips the rows
whose output is complete (see :func:`output_is_complete`).

Without a scheduler address the batch renders on worker processes of its own, forked from it and
started in milliseconds (:mod:`tavrenox.batch_pool`), workers x threads sized to the CPUs this
process may use. With ``dashboard`` it starts a local Dask cluster instead (:func:`local_cluster`):
worker processes on 127.0.0.1 only, their connections encrypted and authenticated with a key made
for this batch.

Examples
--------
>>> from tavrenox.batch import run_batch
>>> summary = run_batch("renders.csv", workers=4)          # doctest: +SKIP
>>> summary.failed                                         # doctest: +SKIP
[]
"""

import contextlib
import dataclasses
import os
import uuid

from . import batch_pool
from .batch_cluster import ClusterSize, cluster_size, local_cluster, running_cluster
from .batch_render import (host_of, output_is_complete, remove_temporaries,
                           remove_temporaries_beside, render_row, render_rows)
from .batch_room import (is_room_scene, remove_room_temporaries, room_row_is_complete,
                         room_row_metadata, sidecar_paths, task_of)
from .batch_rows import (FAILED, NOT_RUN, RENDERED, SKIPPED, BatchError, BatchRow,
                         BatchUsageError, RowResult, default_results_path, earlier_saturation,
                         RealPaths, manifest_fault, outputs_by_file, read_manifest, results_fault,
                         write_results)

__all__ = [
    "FAILED",
    "NOT_RUN",
    "RENDERED",
    "SKIPPED",
    "BatchError",
    "BatchUsageError",
    "BatchRow",
    "BatchSummary",
    "ClusterSize",
    "RowResult",
    "cluster_size",
    "default_results_path",
    "iter_batch",
    "local_cluster",
    "output_is_complete",
    "read_manifest",
    "render_row",
    "render_rows",
    "rows_per_task",
    "run_batch",
    "write_results",
]


@dataclasses.dataclass
class BatchSummary:
    """The results of a whole batch, in manifest order.

    Attributes
    ----------
    results : list of RowResult
    results_path : str
        Where the results CSV was written.
    workers, threads : int or None
        The local cluster's workers and each render's threads (None on a running cluster whose
        workers choose their own threads).
    """

    results: list
    results_path: str
    workers: int = None
    threads: int = None

    @property
    def failed(self):
        """The results of the rows that did not complete."""
        return [result for result in self.results if not result.ok]

    @property
    def ok(self):
        """True when every row's output is complete."""
        return not self.failed


def _worker_failure(error, name=None):
    name = name or type(error).__name__
    if name == "KilledWorker":
        return "Error: The workers rendering this row died each time it was given to one"
    return f"Error: The render stopped on its worker: {name}: {error}"


class _Batch:
    """State of a batch between iter_batch and run_batch: the rows and their results so far."""

    def __init__(self, manifest, results):
        self.manifest = os.fspath(manifest)
        self.extra_columns, self.rows = read_manifest(self.manifest)
        self.results_path = os.fspath(results) if results else default_results_path(self.manifest)
        self.results = {}
        self.size = None
        self.started_workers = None
        self.dashboard = None
        self.pool = False  # rendered on the batch's own worker processes (no Dask)


def iter_batch(manifest, *, scheduler=None, workers=None, threads=None, force=False,
               results=None, dashboard=False, client=None, _state=None):
    """Renders a manifest, yielding each row's :class:`RowResult` as it completes.

    Rows whose output is complete and faults of the manifest itself come first, then the renders
    in the order they finish. The results CSV is written when the generator ends, also when it is
    closed early or interrupted (rows not reached are then ``"not run"``).

    Parameters
    ----------
    manifest : str or os.PathLike
    scheduler : str, optional
        Address of a running Dask scheduler (``tcp://HOST:PORT``, ``tls://...``) or the path of
        its scheduler file; its workers must see the files under the same paths. Without it the
        rows are rendered on worker processes of the batch's own (:mod:`tavrenox.batch_pool`),
        or on a local Dask cluster started and stopped (:func:`local_cluster`) when
        ``dashboard`` is true.
    workers : int, optional
        Worker processes on this machine (default: see :func:`cluster_size`).
    threads : int, optional
        Threads of each render (default: the CPUs divided among the workers).
    force : bool
        Render rows whose output is complete too.
    results : str or os.PathLike, optional
        The results CSV (default: MANIFEST.results.csv beside the manifest).
    dashboard : bool
        Render on a local Dask cluster and start its dashboard on 127.0.0.1.
    client : distributed.Client, optional
        A client of a cluster already at hand, used instead of a scheduler address (and left
        open).

    Yields
    ------
    RowResult
    """
    import tavrenox
    batch = _state if _state is not None else _Batch(manifest, results)
    if (scheduler is not None or client is not None) and (workers is not None or dashboard):
        raise BatchUsageError("--workers and --dashboard belong to the local cluster; a running "
                              "cluster has its own")
    refused = results_fault(batch.results_path, batch.manifest, batch.rows)
    if refused is not None:
        raise BatchUsageError(refused)
    earlier = earlier_saturation(batch.results_path)
    # Which rows are the room model's, told once (each look reads the scene's first line).
    room_rows = {row.row for row in batch.rows if is_room_scene(row.scene_path)}
    try:
        # Written now as well as at the end, so an unwritable results path stops the batch
        # before any render.
        write_results(batch.results_path, batch.rows, batch.extra_columns, batch.results,
                      metadata=bool(room_rows))
    except OSError as error:
        raise BatchError(f"Unable to open {batch.results_path} for output ({error.strerror})") from None
    real = RealPaths()
    first_of_output = outputs_by_file(batch.rows, real)
    pending = []
    try:
        for row in batch.rows:
            fault = manifest_fault(row, first_of_output, real)
            if fault is not None:
                batch.results[row.row] = RowResult(row, FAILED, fault)
            elif not force and row.row in room_rows and room_row_is_complete(row):
                remove_room_temporaries(row.output_path)  # of an earlier batch, killed
                batch.results[row.row] = RowResult(row, SKIPPED, saturated=0,
                                                   metadata=room_row_metadata(row))
            elif (not force and row.row not in room_rows
                  and output_is_complete(row.output_path, row.input_path, row.scene_path)):
                remove_temporaries(row.output_path)  # of an earlier batch, killed
                batch.results[row.row] = RowResult(row, SKIPPED, saturated=earlier.get(row.output))
            else:
                pending.append(row)
                continue
            yield batch.results[row.row]
        if not pending:
            return
        if client is None and scheduler is None and not dashboard:
            batch.size = cluster_size(tavrenox.allowed_cpus(), len(pending), workers, threads)
            batch.pool = True
            try:
                yield from _render_on_pool(pending, batch)
            finally:
                # The workers are gone: what attempts left (killed ones, earlier batches') is
                # nobody's.
                remove_temporaries_beside(
                    path for row in pending
                    for path in (row.output_path, *sidecar_paths(row.output_path)))
            return
        if client is not None:
            cluster = contextlib.nullcontext(client)
            render_threads = threads
        elif scheduler is None:
            batch.size = cluster_size(tavrenox.allowed_cpus(), len(pending), workers, threads)
            cluster = local_cluster(batch.size.workers, dashboard=dashboard)
            render_threads = batch.size.threads
        else:
            if threads is not None and threads < 1:
                raise BatchUsageError("--threads must be at least 1")
            cluster = running_cluster(scheduler)
            render_threads = threads
        try:
            with cluster as client:
                info = client.scheduler_info()
                batch.started_workers = len(info["workers"])
                if dashboard and "dashboard" in info.get("services", {}):
                    batch.dashboard = f"http://127.0.0.1:{info['services']['dashboard']}/status"
                yield from _render_rows(client, pending, render_threads, batch)
        finally:
            # The local cluster's workers are gone now, so the temporary files of the rows they
            # were rendering when the batch stopped are nobody's (a running cluster's workers may
            # still finish theirs).
            if batch.size is not None:
                _remove_orphaned_temporaries(pending, batch)
    finally:
        write_results(batch.results_path, batch.rows, batch.extra_columns, batch.results,
                      metadata=bool(room_rows))


def _remove_orphaned_temporaries(rows, batch):
    """Removes what the batch's workers, now gone, left beside the rows' outputs. A row of the
    program that was rendered removed every attempt's temporary files itself; the others are
    looked for (listing each folder costs as much as a short render)."""
    for row in rows:
        result = batch.results.get(row.row)
        if result is None or result.status != RENDERED or is_room_scene(row.scene_path):
            remove_room_temporaries(row.output_path)


def rows_per_task(rows, slots):
    """How many rows one task renders: one, unless there are so many rows that the scheduler's
    work per task would weigh; never so many that a slot gets fewer than 4 tasks to balance."""
    return max(1, min(16, rows // (4 * max(1, slots))))


def _render_on_pool(rows, batch):
    """Renders the rows on the batch's own worker processes, yielding each row's result."""
    size = rows_per_task(len(rows), batch.size.workers)
    tasks = [[(first + n, task_of(row)) for n, row in enumerate(rows[first:first + size])]
             for first in range(0, len(rows), size)]
    batch.started_workers = min(batch.size.workers, len(tasks))
    for indices, outcomes in batch_pool.run_tasks(tasks, batch.size.workers, batch.size.threads):
        if outcomes[0] == "killed":
            outcomes = [{"status": FAILED, "message": _worker_failure(None, "KilledWorker")}]
        elif outcomes[0] == "error":
            outcomes = [{"status": FAILED, "message": _worker_failure(outcomes[2], outcomes[1])}] * len(indices)
        for index, outcome in zip(indices, outcomes):
            row = rows[index]
            batch.results[row.row] = RowResult(
                row, outcome["status"], outcome.get("message", ""), outcome.get("seconds"),
                outcome.get("saturated"), outcome.get("metadata"))
            yield batch.results[row.row]


def _render_rows(client, rows, threads, batch):
    from distributed import as_completed
    workers = client.scheduler_info()["workers"]
    workers_by_host = {}
    for address in workers:
        host = host_of(address)
        workers_by_host[host] = workers_by_host.get(host, 0) + 1
    size = rows_per_task(len(rows), len(workers))
    token = uuid.uuid4().hex[:12]

    def submit(groups):
        # One message for all tasks, in manifest order; keys of this batch alone (pure=False), so
        # a row is never taken from an earlier batch's result.
        futures = client.map(
            render_rows, [[task_of(row) for row in group] for group in groups],
            [threads] * len(groups), [workers_by_host] * len(groups), pure=False,
            key=[f"tavrenox-render-{token}-{group[0].row}-{len(group)}" for group in groups])
        return dict(zip(futures, groups))

    futures = submit([rows[first:first + size] for first in range(0, len(rows), size)])
    # Results are fetched in the background as the renders complete (not one by one).
    completed = as_completed(futures, with_results=True, raise_errors=False)
    lost = False
    try:
        for future, outcomes in completed:
            group = futures[future]
            if future.status != "finished" and (lost or _scheduler_lost(client, future)):
                # The scheduler went away: its workers' results are out of reach, but what they
                # completed is on the disk under the final names.
                lost = True
                for row in group:
                    if output_is_complete(row.output_path, row.input_path, row.scene_path):
                        batch.results[row.row] = RowResult(row, RENDERED)
                        yield batch.results[row.row]
                continue
            if future.status != "finished" and len(group) > 1:
                # The workers died too often while rendering this group: its rows are tried one
                # by one, so that only a row that kills its workers fails.
                alone = submit([[row] for row in group])
                futures.update(alone)
                for single in alone:
                    completed.add(single)
                continue
            if future.status != "finished":
                failure = {"status": FAILED, "message": _worker_failure(future.exception())}
                outcomes = [failure]
            for row, outcome in zip(group, outcomes):
                batch.results[row.row] = RowResult(
                    row, outcome["status"], outcome.get("message", ""), outcome.get("seconds"),
                    outcome.get("saturated"), outcome.get("metadata"))
                yield batch.results[row.row]
    finally:
        if not lost:
            with contextlib.suppress(Exception):  # a connection lost while it is closed
                client.cancel(list(futures))
    if lost:
        raise BatchError("Error: The connection to the Dask scheduler was lost; the rows not "
                         "rendered are rendered when the batch runs again")


def _scheduler_lost(client, future):
    """Whether a future that did not finish was lost with the scheduler (not by its rows)."""
    return future.status == "cancelled" or client.status not in ("running", "newly-created")


def run_batch(manifest, *, scheduler=None, workers=None, threads=None, force=False,
              results=None, dashboard=False, client=None):
    """Renders every row of a manifest and writes the results CSV.

    Parameters are those of :func:`iter_batch`.

    Returns
    -------
    BatchSummary

    Raises
    ------
    BatchError
        When the batch cannot start. Failed rows do not raise: see ``BatchSummary.failed``.
    """
    batch = _Batch(manifest, results)
    for _ in iter_batch(manifest, scheduler=scheduler, workers=workers, threads=threads,
                        force=force, results=results, dashboard=dashboard, client=client,
                        _state=batch):
        pass
    size = batch.size
    return BatchSummary(results=[batch.results[row.row] for row in batch.rows],
                        results_path=batch.results_path, workers=size.workers if size else None,
                        threads=size.threads if size else threads)
