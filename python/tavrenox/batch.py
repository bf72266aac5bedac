"""Many renders at once: a manifest of rows rendered on a local or a running Dask cluster.

A manifest is a CSV file with the columns ``input``, ``output`` and ``scene`` (absolute paths as
they are, relative ones against the manifest's folder); any other columns are carried into the
results. Every row is rendered by :func:`tavrenox.render_file`, so its output holds exactly the
bytes the program ``tavrenox INPUT OUTPUT SCENE`` writes, and a row that fails reports the
program's message.

Outputs are written under a temporary name beside the output and renamed when complete, so a batch
that is killed leaves only complete outputs under their final names, and a rerun skips the rows
whose output is complete (see :func:`output_is_complete`).

Without a scheduler address the batch starts a local cluster of its own (:func:`local_cluster`):
worker processes on 127.0.0.1 only, their connections encrypted and authenticated with a key made
for this batch, no dashboard unless asked, workers x threads sized to the CPUs this process may use.

Examples
--------
>>> from tavrenox.batch import run_batch
>>> summary = run_batch("renders.csv", workers=4)          # doctest: +SKIP
>>> summary.failed                                         # doctest: +SKIP
[]
"""

import contextlib
import csv
import dataclasses
import logging
import os
import stat
import struct
import threading
import time
import uuid

__all__ = [
    "BatchError",
    "BatchUsageError",
    "BatchRow",
    "BatchSummary",
    "ClusterSize",
    "RowResult",
    "cluster_size",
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

MANIFEST_COLUMNS = ("input", "output", "scene")
RESULT_COLUMNS = ("status", "message", "seconds", "saturated")
ROW_COLUMN = "row"

RENDERED = "rendered"
SKIPPED = "skipped"
FAILED = "failed"
NOT_RUN = "not run"

HEADER_BYTES = 44


class BatchError(ValueError):
    """A batch that cannot start: an unreadable manifest, a cluster that cannot be reached."""


class BatchUsageError(BatchError):
    """Options that do not fit together, or ask for more CPUs than this process may use."""


@dataclasses.dataclass(frozen=True)
class BatchRow:
    """One row of a manifest.

    Attributes
    ----------
    row : int
        Its number among the manifest's rows, counted from 1 (the header line is not a row).
    input, output, scene : str
        The paths as the manifest writes them.
    input_path, output_path, scene_path : str
        The same resolved against the manifest's folder (absolute ones as they are).
    extra : dict
        The row's other columns, by column name.
    """

    row: int
    input: str
    output: str
    scene: str
    input_path: str
    output_path: str
    scene_path: str
    extra: dict


@dataclasses.dataclass
class RowResult:
    """What became of one row.

    Attributes
    ----------
    row : BatchRow
    status : str
        ``"rendered"``, ``"skipped"`` (its output was complete already), ``"failed"`` or
        ``"not run"`` (the batch stopped before it).
    message : str
        The program's message for a failed row; the saturation warning for a rendered row whose
        samples saturated; empty otherwise.
    seconds : float or None
        Wall time of the render on its worker.
    saturated : int or None
        Output samples saturated at the ends of the 16-bit range (for a skipped row: as recorded by
        the results of the run that rendered it, when they are at hand).
    """

    row: BatchRow
    status: str
    message: str = ""
    seconds: float = None
    saturated: int = None

    @property
    def ok(self):
        """True when the row's output is complete (rendered now or before)."""
        return self.status in (RENDERED, SKIPPED)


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


@dataclasses.dataclass(frozen=True)
class ClusterSize:
    """Worker processes of a local cluster and the threads of each render."""

    workers: int
    threads: int


# ---- The manifest -------------------------------------------------------------------------------


def _resolve(folder, path):
    return path if os.path.isabs(path) else os.path.join(folder, path)


def read_manifest(manifest):
    """Reads a manifest.

    Parameters
    ----------
    manifest : str or os.PathLike
        A CSV file (UTF-8, a header line first) with at least the columns input, output and scene.

    Returns
    -------
    columns : list of str
        The manifest's other columns, in their order.
    rows : list of BatchRow

    Raises
    ------
    BatchError
        When the file cannot be read, lacks a column, or names a column the results use.
    """
    manifest = os.fspath(manifest)
    folder = os.path.dirname(os.path.abspath(manifest))
    try:
        with open(manifest, newline="", encoding="utf-8-sig") as file:
            reader = csv.reader(file)
            header = next(reader, None)
            if header is None:
                raise BatchError(f"Error: Manifest {manifest} is empty: it needs a header line "
                                 "with the columns input,output,scene")
            header = [name.strip() for name in header]
            missing = [name for name in MANIFEST_COLUMNS if name not in header]
            if missing:
                raise BatchError(f"Error: Manifest {manifest} has no column {', '.join(missing)} "
                                 "(its header line must name input, output and scene)")
            reserved = [name for name in header if name in RESULT_COLUMNS + (ROW_COLUMN,)]
            if reserved:
                raise BatchError(f"Error: Manifest {manifest} has a column named {reserved[0]}, "
                                 "a name the results use")
            if len(set(header)) != len(header):
                raise BatchError(f"Error: Manifest {manifest} names a column twice")
            position = {name: header.index(name) for name in MANIFEST_COLUMNS}
            extra_columns = [name for name in header if name not in MANIFEST_COLUMNS]
            rows = []
            for fields in reader:
                if not any(field.strip() for field in fields):
                    continue  # a blank line
                fields = fields + [""] * (len(header) - len(fields))
                values = {name: fields[position[name]] for name in MANIFEST_COLUMNS}
                extra = {name: fields[header.index(name)] for name in extra_columns}
                rows.append(BatchRow(
                    row=len(rows) + 1, input=values["input"], output=values["output"],
                    scene=values["scene"], input_path=_resolve(folder, values["input"]),
                    output_path=_resolve(folder, values["output"]),
                    scene_path=_resolve(folder, values["scene"]), extra=extra))
    except OSError as error:
        raise BatchError(f"Unable to open {manifest} for input ({error.strerror})") from None
    except (UnicodeDecodeError, csv.Error) as error:
        raise BatchError(f"Error: Manifest {manifest} is not a CSV file in UTF-8: {error}") from None
    return extra_columns, rows


def _manifest_fault(row, first_of_output):
    """The fault of a row that no render needs to find, or None."""
    for name in MANIFEST_COLUMNS:
        if not getattr(row, name).strip():
            return f"Error: Row {row.row} of the manifest has no {name}"
    key = os.path.realpath(row.output_path)
    first = first_of_output.setdefault(key, row.row)
    if first != row.row:
        return f"Error: Output file {row.output_path} is also the output of row {first}"
    return None


# ---- Complete outputs ---------------------------------------------------------------------------


def _sample_rate_of(header):
    """The sample rate of a 44-byte header the program accepts as input, or None."""
    if len(header) < HEADER_BYTES or header[0:4] != b"RIFF" or header[8:16] != b"WAVEfmt ":
        return None
    tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", header, 20)
    if tag != 1 or channels != 1 or bits != 16 or header[36:40] != b"data":
        return None
    return rate


def output_is_complete(output_path, input_path, scene_path):
    """Whether ``output_path`` holds a finished render of ``input_path``.

    An output counts as complete when it is a regular file holding the header the program writes at
    the end of a run (its RIFF and data sizes matching the file's length), with the input's sample
    rate and one sample for each sample of the input, and when it is not older than the input or
    the scene. A placeholder (44 zero bytes), a truncated file and an output left from an earlier
    input or scene do not count. A batch never leaves a half-written file under the final name;
    its temporary files carry other names and never count.

    Parameters
    ----------
    output_path, input_path, scene_path : str

    Returns
    -------
    bool
    """
    try:
        output_status = os.stat(output_path)
        input_status = os.stat(input_path)
        scene_status = os.stat(scene_path)
        if not stat.S_ISREG(output_status.st_mode) or not stat.S_ISREG(input_status.st_mode):
            return False
        if output_status.st_mtime_ns < max(input_status.st_mtime_ns, scene_status.st_mtime_ns):
            return False
        with open(output_path, "rb") as file:
            header = file.read(HEADER_BYTES)
        with open(input_path, "rb") as file:
            input_header = file.read(HEADER_BYTES)
    except OSError:
        return False
    rate = _sample_rate_of(header)
    if rate is None or rate != _sample_rate_of(input_header):
        return False
    length = output_status.st_size
    riff_size, = struct.unpack_from("<I", header, 4)
    fmt_size, = struct.unpack_from("<I", header, 16)
    byte_rate, block_align = struct.unpack_from("<IH", header, 28)
    data_size, = struct.unpack_from("<I", header, 40)
    # The program reads samples to the physical end of the input, past its declared data size.
    input_samples = max(0, input_status.st_size - HEADER_BYTES) // 2
    return (riff_size == length - 8 and fmt_size == 16 and byte_rate == (rate * 2) & 0xFFFFFFFF
            and block_align == 2 and data_size == length - HEADER_BYTES
            and length == HEADER_BYTES + 2 * input_samples)


# ---- One render ---------------------------------------------------------------------------------


def _temporary_name(output_path):
    folder, name = os.path.split(output_path)
    # Beside the output (so the rename stays on its file system), hidden, unique to this attempt,
    # and short enough for any name the output may have.
    return os.path.join(folder, f".{name[:120]}.{uuid.uuid4().hex[:16]}.partial")


# Renders in one process run one at a time: the library's renders are not yet safe to run at once
# in several threads of a process (they corrupt its heap). A worker with several task threads
# then renders its rows in turn, each on the threads a render is given; a cluster gets its
# parallelism from worker processes (`dask worker --nworkers N --nthreads 1`).
_RENDER_LOCK = threading.Lock()


def _host_of(address):
    from distributed.comm import get_address_host
    return get_address_host(address)


def _threads_on_this_worker(workers_by_host):
    """The allowed CPUs of this worker divided among the worker processes of its machine."""
    import tavrenox
    processes = 1
    try:
        from distributed import get_worker
        processes = (workers_by_host or {}).get(_host_of(get_worker().address), 1)
    except (ImportError, ValueError, AttributeError):
        pass
    return max(1, tavrenox.allowed_cpus() // max(1, processes))


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _wave_or_placeholder(path):
    """Whether an existing file may be replaced by a render: empty, a WAV file, or what a killed
    run leaves (its header still zero)."""
    try:
        with open(path, "rb") as file:
            start = file.read(HEADER_BYTES)
    except OSError:
        return True  # the rename reports what stands in the way
    return start.startswith(b"RIFF") or not any(start)


def _check_final_output(input_path, output_path, scene_path):
    """The program's checks of its output argument, made on the final name (the render itself
    writes a temporary file). They come after the input has been opened, as in the program."""
    import tavrenox
    try:
        with open(input_path, "rb"):
            pass
    except OSError:
        return  # the render reports the input first
    if os.path.isfile(output_path):
        for other in (input_path, scene_path):
            if _same_file(output_path, other):
                raise tavrenox.Error(f"Error: Output file {output_path} is the same file as "
                                     f"{other}; refusing to overwrite it")
        if not _wave_or_placeholder(output_path):
            raise tavrenox.Error(f"Error: Output file {output_path} is not a WAV file; refusing "
                                 "to overwrite it")
    if os.path.isdir(output_path):
        raise tavrenox.Error(f"Unable to open {output_path} for output")


def render_row(input_path, output_path, scene_path, threads=None, workers_by_host=None):
    """Renders one row: ``tavrenox INPUT OUTPUT SCENE`` through :func:`tavrenox.render_file`,
    into a temporary file beside the output that is renamed to the output when it is complete.

    The task is idempotent: run twice (a cluster reschedules the rows of a worker that died), it
    writes the same bytes under the same name, and a run that is killed leaves the output as it was.

    Parameters
    ----------
    input_path, output_path, scene_path : str
    threads : int, optional
        Threads of the render; by default the CPUs this process may use divided among the
        worker processes of its machine.
    workers_by_host : dict, optional
        Worker processes on each host of the cluster, by host address (for the default threads).

    Returns
    -------
    dict
        ``status`` ("rendered" or "failed"), ``message`` (the program's message text without
        its line end, or the saturation warning), ``seconds`` and ``saturated``.
    """
    import tavrenox
    if threads is None:
        threads = _threads_on_this_worker(workers_by_host)
    # An output that is a symbolic link is written where it points, as the program writes it.
    target = os.path.realpath(output_path) if os.path.islink(output_path) else output_path
    temporary = _temporary_name(target)
    started = time.monotonic()
    try:
        _check_final_output(input_path, output_path, scene_path)
        with _RENDER_LOCK:
            started = time.monotonic()
            saturated = int(tavrenox.render_file(input_path, temporary, scene_path,
                                                 threads=threads))
        _publish(temporary, target)
    except tavrenox.Error as error:
        _remove(temporary)
        message = str(error).replace(temporary, output_path).rstrip("\n")
        return {"status": FAILED, "message": message, "seconds": time.monotonic() - started,
                "saturated": None}
    except OSError as error:
        _remove(temporary)
        return {"status": FAILED, "seconds": time.monotonic() - started, "saturated": None,
                "message": f"Error: Unable to complete {output_path}: {error.strerror}"}
    except BaseException:
        _remove(temporary)
        raise
    message = ("Warning: output samples saturated at the ends of the 16-bit range: "
               f"{saturated}") if saturated else ""
    return {"status": RENDERED, "message": message, "seconds": time.monotonic() - started,
            "saturated": saturated}


def _publish(temporary, output_path):
    """Makes the finished temporary file the output, with the mode an existing output had (as the
    program keeps it when it overwrites a file).

    The file is not forced to the disk before the rename (that would cost as much as a render):
    a process that is killed loses nothing written, and after a crash of the machine an output
    whose samples did not reach the disk is empty or short, which a rerun finds incomplete and
    renders again."""
    try:
        mode = stat.S_IMODE(os.stat(output_path).st_mode)
    except OSError:
        mode = None
    if mode is not None:
        os.chmod(temporary, mode)
    os.replace(temporary, output_path)


def _remove(path):
    with contextlib.suppress(OSError):
        os.unlink(path)


# ---- Clusters -----------------------------------------------------------------------------------


def cluster_size(allowed_cpus, rows, workers=None, threads=None):
    """Workers x threads of a local cluster.

    By default one worker per allowed CPU, but no more workers than rows, and the CPUs divided
    among the workers; a given count is kept and the other derived from it. The product never
    exceeds the allowed CPUs.

    Parameters
    ----------
    allowed_cpus : int
        The CPUs this process may use (:func:`tavrenox.allowed_cpus`).
    rows : int
        Rows to render.
    workers, threads : int, optional

    Returns
    -------
    ClusterSize

    Raises
    ------
    BatchError
        When the counts given ask for more than the allowed CPUs, or are not positive.
    """
    allowed = max(1, int(allowed_cpus))
    for name, value in (("--workers", workers), ("--threads", threads)):
        if value is not None and value < 1:
            raise BatchUsageError(f"{name} must be at least 1")
    if workers is None:
        workers = max(1, min(allowed // (threads or 1), rows))
    if threads is None:
        threads = max(1, allowed // workers)
    if workers * threads > allowed:
        cpus = "CPU" if allowed == 1 else "CPUs"
        raise BatchUsageError(f"{workers} worker(s) x {threads} thread(s) exceed the {allowed} "
                              f"{cpus} this process may use")
    return ClusterSize(workers=workers, threads=threads)


def _temporary_security(security_class):
    """TLS credentials for one cluster, held in memory only: a self-signed certificate that every
    member of the cluster presents and requires (as Dask's temporary credentials, with an
    elliptic-curve key, which takes a millisecond to make where an RSA key takes a third of a
    second)."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    key_text = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()).decode()
    # Dask checks the peer's certificate against the name "dask-internal".
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "dask-internal")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .add_extension(x509.SubjectAlternativeName([x509.DNSName("dask-internal")]),
                                  critical=False)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=30))
                   .sign(key, hashes.SHA256()))
    certificate_text = certificate.public_bytes(serialization.Encoding.PEM).decode()
    return security_class(require_encryption=True, tls_ca_file=certificate_text,
                          tls_client_key=key_text, tls_client_cert=certificate_text,
                          tls_scheduler_key=key_text, tls_scheduler_cert=certificate_text,
                          tls_worker_key=key_text, tls_worker_cert=certificate_text)


@contextlib.contextmanager
def local_cluster(workers, dashboard=False):
    """A Dask cluster on this machine for the length of a ``with`` block.

    Its scheduler and its ``workers`` worker processes (one task at a time each) listen on
    127.0.0.1 only, and speak TLS with a certificate made for this cluster alone, so no other user
    of the machine can submit work to it. The dashboard is off unless ``dashboard`` is true (then
    on 127.0.0.1, port 8787 or the next free one). Each worker may hold its share of the
    machine's memory, as in Dask's own local clusters.

    Yields
    ------
    distributed.Client
    """
    import dask
    from distributed import Client, Nanny, Scheduler, SpecCluster
    from distributed.security import Security
    from distributed.system import MEMORY_LIMIT

    security = _temporary_security(Security)
    # Every Dask server keeps an HTTP port besides its own; it is put on 127.0.0.1 too (a worker
    # left to itself listens on every interface), and without the dashboard it serves no page.
    settings = {} if dashboard else {"distributed.scheduler.http.routes": [],
                                  "distributed.worker.http.routes": []}
    # Worker processes forked from a server process that has loaded Dask once start in a fraction
    # of the time of fresh interpreters.
    settings["distributed.worker.multiprocessing-method"] = "forkserver"
    common = {"host": "127.0.0.1", "protocol": "tls://", "security": security}
    scheduler = {"cls": Scheduler, "options": {
        **common, "dashboard": dashboard,
        "dashboard_address": "127.0.0.1:8787" if dashboard else "127.0.0.1:0"}}
    worker = {"cls": Nanny, "options": {
        **common, "nthreads": 1, "dashboard": False, "dashboard_address": "127.0.0.1:0",
        "memory_limit": MEMORY_LIMIT // workers, "silence_logs": logging.CRITICAL}}
    with dask.config.set(settings), SpecCluster(
            scheduler=scheduler, workers={n: worker for n in range(workers)}, security=security,
            silence_logs=logging.CRITICAL) as cluster, Client(cluster, security=security) as client:
        yield client


@contextlib.contextmanager
def _running_cluster(scheduler):
    from distributed import Client
    kwargs = {"scheduler_file": scheduler} if "://" not in scheduler else {"address": scheduler}
    try:
        client = Client(timeout="30s", **kwargs)
    except (OSError, TimeoutError, ValueError) as error:
        raise BatchError(f"Error: Unable to reach the Dask scheduler at {scheduler}: {error}") from None
    with client:
        yield client


# ---- The batch ----------------------------------------------------------------------------------


def default_results_path(manifest):
    """``MANIFEST.results.csv`` beside the manifest (its .csv suffix replaced)."""
    manifest = os.fspath(manifest)
    stem = manifest[:-4] if manifest.lower().endswith(".csv") else manifest
    return stem + ".results.csv"


def _earlier_saturation(results_path):
    """Saturated counts of the outputs a previous results file records as complete."""
    counts = {}
    try:
        with open(results_path, newline="", encoding="utf-8") as file:
            for record in csv.DictReader(file):
                if record.get("status") in (RENDERED, SKIPPED) and record.get("saturated"):
                    counts[record.get("output")] = int(record["saturated"])
    except (OSError, ValueError, csv.Error, UnicodeDecodeError):
        pass
    return counts


def _worker_failure(error):
    name = type(error).__name__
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
        its scheduler file; its workers must see the files under the same paths. Without it a
        local cluster is started and stopped (:func:`local_cluster`).
    workers : int, optional
        Worker processes of the local cluster (default: see :func:`cluster_size`).
    threads : int, optional
        Threads of each render (default: the CPUs divided among the workers).
    force : bool
        Render rows whose output is complete too.
    results : str or os.PathLike, optional
        The results CSV (default: MANIFEST.results.csv beside the manifest).
    dashboard : bool
        Start the local cluster's dashboard on 127.0.0.1.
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
    earlier = _earlier_saturation(batch.results_path)
    try:
        # Written now as well as at the end, so an unwritable results path stops the batch
        # before any render.
        write_results(batch.results_path, batch.rows, batch.extra_columns, batch.results)
    except OSError as error:
        raise BatchError(f"Unable to open {batch.results_path} for output ({error.strerror})") from None
    first_of_output = {}
    pending = []
    try:
        for row in batch.rows:
            fault = _manifest_fault(row, first_of_output)
            if fault is not None:
                batch.results[row.row] = RowResult(row, FAILED, fault)
            elif not force and output_is_complete(row.output_path, row.input_path, row.scene_path):
                batch.results[row.row] = RowResult(row, SKIPPED, saturated=earlier.get(row.output))
            else:
                pending.append(row)
                continue
            yield batch.results[row.row]
        if not pending:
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
            cluster = _running_cluster(scheduler)
            render_threads = threads
        with cluster as client:
            info = client.scheduler_info()
            batch.started_workers = len(info["workers"])
            if dashboard and "dashboard" in info.get("services", {}):
                batch.dashboard = f"http://127.0.0.1:{info['services']['dashboard']}/status"
            yield from _render_rows(client, pending, render_threads, batch)
    finally:
        write_results(batch.results_path, batch.rows, batch.extra_columns, batch.results)


def render_rows(rows, threads=None, workers_by_host=None):
    """Renders several rows one after the other with :func:`render_row`.

    Parameters
    ----------
    rows : list of (str, str, str)
        Input, output and scene path of each row.
    threads : int, optional
    workers_by_host : dict, optional
        As for :func:`render_row`.

    Returns
    -------
    list of dict
        The outcome of each row, as :func:`render_row` gives it.
    """
    return [render_row(input_path, output_path, scene_path, threads, workers_by_host)
            for input_path, output_path, scene_path in rows]


def rows_per_task(rows, slots):
    """How many rows one task renders: one, unless there are so many rows that the scheduler's
    work per task would weigh; never so many that a slot gets fewer than 16 tasks to balance."""
    return max(1, min(16, rows // (16 * max(1, slots))))


def _render_rows(client, rows, threads, batch):
    from distributed import as_completed
    workers = client.scheduler_info()["workers"]
    workers_by_host = {}
    for address in workers:
        host = _host_of(address)
        workers_by_host[host] = workers_by_host.get(host, 0) + 1
    size = rows_per_task(len(rows), len(workers))
    groups = [rows[first:first + size] for first in range(0, len(rows), size)]
    token = uuid.uuid4().hex[:12]
    # One message for all tasks, in manifest order; keys of this batch alone (pure=False), so a
    # row is never taken from an earlier batch's result.
    submitted = client.map(
        render_rows, [[(row.input_path, row.output_path, row.scene_path) for row in group]
                      for group in groups],
        [threads] * len(groups), [workers_by_host] * len(groups), pure=False,
        key=[f"tavrenox-render-{token}-{group[0].row}" for group in groups])
    futures = dict(zip(submitted, groups))
    try:
        # Results are fetched in the background as the renders complete (not one by one).
        for future, outcomes in as_completed(futures, with_results=True, raise_errors=False):
            group = futures[future]
            if future.status != "finished":
                # The workers died too often, or the task could not run there.
                failure = {"status": FAILED, "message": _worker_failure(future.exception())}
                outcomes = [failure] * len(group)
            for row, outcome in zip(group, outcomes):
                batch.results[row.row] = RowResult(
                    row, outcome["status"], outcome.get("message", ""), outcome.get("seconds"),
                    outcome.get("saturated"))
                yield batch.results[row.row]
    finally:
        client.cancel(list(futures))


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


def write_results(path, rows, extra_columns, results):
    """Writes the results CSV: one line per manifest row, in manifest order.

    Columns: row, input, output, scene (as the manifest writes them), the manifest's other
    columns, status, message, seconds, saturated. The file is written under a temporary name and
    renamed, so it is always whole.

    Parameters
    ----------
    path : str
    rows : list of BatchRow
    extra_columns : list of str
    results : dict
        RowResult by row number; rows without one are written as "not run".
    """
    path = os.fspath(path)
    temporary = _temporary_name(path)
    try:
        with open(temporary, "w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file)
            writer.writerow([ROW_COLUMN, *MANIFEST_COLUMNS, *extra_columns, *RESULT_COLUMNS])
            for row in rows:
                result = results.get(row.row) or RowResult(row, NOT_RUN)
                seconds = "" if result.seconds is None else f"{result.seconds:.3f}"
                saturated = "" if result.saturated is None else str(result.saturated)
                writer.writerow([row.row, row.input, row.output, row.scene,
                                 *(row.extra[name] for name in extra_columns),
                                 result.status, result.message, seconds, saturated])
        os.replace(temporary, path)
    except BaseException:
        _remove(temporary)
        raise
