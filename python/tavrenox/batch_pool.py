"""A batch's workers on this machine without a scheduler: processes forked from the batch, each
rendering one task at a time, started in milliseconds.

Every worker reads its tasks from a pipe of its own, so the batch knows which task each worker
holds. A worker that dies (killed, out of memory, a crash in a render) is replaced; its task is
given again, a task of several rows split into single rows, and a row whose workers die
``allowed_deaths`` times fails alone, as on a Dask cluster. A worker that loses the batch (its
pipe closed) leaves.
"""

import contextlib
import multiprocessing
import multiprocessing.connection
import signal

# As Dask's scheduler allows (distributed.scheduler.allowed-failures): a row may be in hand at
# this many worker deaths, and fails at the next.
ALLOWED_DEATHS = 3


def _worker(connection):
    """A worker's loop: a task in, its outcomes or its failure out, until the batch closes it."""
    from .batch_render import render_rows
    # Ctrl-C and a graceful stop are the batch's to handle: it ends its workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)
    while True:
        try:
            task = connection.recv()
        except (EOFError, OSError):
            return
        if task is None:
            return
        rows, threads = task
        try:
            # The batch removes what earlier attempts left, for all its rows at once.
            reply = ("done", render_rows(rows, threads, clean=False))
        except Exception as error:  # a fault of the row's, reported as its failure
            reply = ("error", type(error).__name__, str(error))
        try:
            connection.send(reply)
        except (EOFError, OSError):
            return


class _Slot:
    """One worker process and the task it holds."""

    def __init__(self, context):
        ours, theirs = context.Pipe()
        self.process = context.Process(target=_worker, args=(theirs,), daemon=True)
        self.process.start()
        theirs.close()
        self.connection = ours
        self.task = None

    def close(self):
        with contextlib.suppress(OSError):
            self.connection.send(None)
        self.connection.close()

    def end(self):
        if self.process.is_alive():
            self.process.kill()
        self.process.join()


def _fork_context():
    try:
        return multiprocessing.get_context("fork")
    except ValueError:
        return multiprocessing.get_context()


def run_tasks(tasks, workers, threads, allowed_deaths=ALLOWED_DEATHS):
    """Renders ``tasks`` on ``workers`` processes, yielding each task's result as it completes.

    Parameters
    ----------
    tasks : list of list
        Each task's rows, as :func:`tavrenox.batch_render.render_rows` takes them; a row is
        ``(index, item)``, its index the caller's.
    workers : int
        Worker processes (at most one per task).
    threads : int
        Threads of each render.
    allowed_deaths : int
        Worker deaths a row may be in hand at before it fails.

    Yields
    ------
    tuple
        ``(indices, outcomes)`` with the outcome of each row as render_rows gives it, or
        ``(indices, ("error", name, message))`` when the task raised, or
        ``(indices, ("killed",))`` for a row whose workers died too often.
    """
    pending = [list(task) for task in reversed(tasks)]  # taken from the end: in order
    deaths = {}
    context = _fork_context()
    slots = []
    try:
        for _ in range(max(1, min(workers, len(pending)))):
            slots.append(_Slot(context))
        while pending or any(slot.task is not None for slot in slots):
            for number, slot in enumerate(slots):
                if slot.task is None and pending:
                    task = pending.pop()
                    try:
                        slot.connection.send(([item for _, item in task], threads))
                        slot.task = task
                    except OSError:  # died between tasks: replaced, the task not charged to it
                        pending.append(task)
                        slot.end()
                        slots[number] = _Slot(context)
            busy = [slot for slot in slots if slot.task is not None]
            if not busy:
                continue
            ready = multiprocessing.connection.wait(
                [slot.connection for slot in busy] + [slot.process.sentinel for slot in busy])
            for slot in busy:
                if slot.connection in ready:
                    try:
                        reply = slot.connection.recv()
                    except (EOFError, OSError):
                        reply = None
                    if reply is not None:
                        task, slot.task = slot.task, None
                        indices = [index for index, _ in task]
                        yield indices, reply[1] if reply[0] == "done" else reply
                        continue
                elif slot.process.sentinel not in ready:
                    continue
                # The worker died with its task in hand: it is replaced, and the task given again.
                task, slot.task = slot.task, None
                slot.end()
                slots[slots.index(slot)] = _Slot(context)
                if len(task) > 1:
                    pending.extend([row] for row in reversed(task))
                    continue
                index = task[0][0]
                deaths[index] = deaths.get(index, 0) + 1
                if deaths[index] > allowed_deaths:
                    yield [index], ("killed",)
                else:
                    pending.append(task)
    finally:
        for slot in slots:
            slot.close()
        for slot in slots:
            slot.process.join(timeout=0 if slot.task is not None else 5)
            slot.end()
