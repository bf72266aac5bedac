"""The clusters a batch runs on: a local one it starts and stops, sized to the allowed CPUs, or a
running one reached through its scheduler."""

import contextlib
import dataclasses
import logging
import shutil
import tempfile

from .batch_rows import BatchError, BatchUsageError

@dataclasses.dataclass(frozen=True)
class ClusterSize:
    """Worker processes of a local cluster and the threads of each render."""

    workers: int
    threads: int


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
    # Dask's own scratch folder is shared by every user and run on the machine and never removed:
    # this cluster keeps its scratch files in a folder of its own, removed when it stops.
    scratch = tempfile.mkdtemp(prefix="tavrenox-batch-")
    settings["temporary-directory"] = scratch
    common = {"host": "127.0.0.1", "protocol": "tls://", "security": security}
    scheduler = {"cls": Scheduler, "options": {
        **common, "dashboard": dashboard,
        "dashboard_address": "127.0.0.1:8787" if dashboard else "127.0.0.1:0"}}
    worker = {"cls": Nanny, "options": {
        **common, "nthreads": 1, "dashboard": False, "dashboard_address": "127.0.0.1:0",
        "local_directory": scratch,
        "memory_limit": MEMORY_LIMIT // workers, "silence_logs": logging.CRITICAL}}
    try:
        with dask.config.set(settings), SpecCluster(
                scheduler=scheduler, workers={n: worker for n in range(workers)}, security=security,
                silence_logs=logging.CRITICAL) as cluster, Client(cluster, security=security) as client:
            yield client
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


@contextlib.contextmanager
def running_cluster(scheduler):
    """A client of the running scheduler at ``scheduler`` (an address, or the path of the file the
    scheduler wrote), for the length of a ``with`` block.

    Every way of not reaching it is a BatchError of one line, within the connect timeout: a
    scheduler file that is missing or not one, a ``tls://`` address without Dask's TLS settings,
    a scheduler that does not answer.
    """
    import dask
    from distributed import Client
    address = scheduler if "://" in scheduler else _address_in_scheduler_file(scheduler)
    if address.startswith("tls://") and not dask.config.get("distributed.comm.tls.client.cert",
                                                            None):
        raise BatchError(f"Error: The Dask scheduler at {address} speaks TLS, but no client "
                         "certificate is configured (Dask's distributed.comm.tls settings)")
    try:
        client = Client(address=address, timeout="30s")
    except (OSError, TimeoutError, ValueError, TypeError) as error:
        raise BatchError(f"Error: Unable to reach the Dask scheduler at {scheduler}: {error}") from None
    # A scheduler that goes away makes the client log tracebacks while it tries to reconnect; the
    # batch says it in one line (its rows are recorded from what is on the disk).
    # (Those come from Dask's, tornado's and asyncio's loggers alike, so all but critical records
    # are held back while the batch is on the cluster.)
    held_back = logging.root.manager.disable
    logging.disable(logging.ERROR)
    try:
        yield client
    finally:
        # Closing a client whose scheduler went away may fail in any way; it is gone either way.
        with contextlib.suppress(Exception):
            client.close()
        logging.disable(held_back)


def _address_in_scheduler_file(path):
    """The address a scheduler wrote into its scheduler file (Dask's JSON with an "address")."""
    import json
    try:
        with open(path, encoding="utf-8") as file:
            address = json.load(file).get("address")
    except OSError as error:
        raise BatchError(f"Error: Unable to open the scheduler file {path} ({error.strerror}); "
                         "--scheduler takes a scheduler's address (tcp://HOST:PORT) or the file "
                         "it wrote") from None
    except (ValueError, AttributeError, UnicodeDecodeError):
        address = None
    if not isinstance(address, str) or "://" not in address:
        raise BatchError(f"Error: {path} is not a Dask scheduler file (JSON with the scheduler's "
                         "address)")
    return address
