"""One row of a batch: its render into a temporary file renamed when complete, and the test of a
complete output that lets a rerun skip it."""

import contextlib
import os
import re
import stat
import struct
import time
import uuid

from .batch_rows import FAILED, RENDERED

HEADER_BYTES = 44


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
    the scene, nor one of them. A placeholder (44 zero bytes), a truncated file and an output left from an earlier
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
        # An output that is the input itself (or the scene) holds no render: the row is rendered,
        # and refused as the program refuses it.
        if any(os.path.samestat(output_status, other) for other in (input_status, scene_status)):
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
    # The program writes sizes and the byte rate beyond 32 bits as the largest 32-bit value.
    return (riff_size == _size_field(length - 8) and fmt_size == 16
            and byte_rate == _size_field(rate * 2) and block_align == 2
            and data_size == _size_field(length - HEADER_BYTES)
            and length == HEADER_BYTES + 2 * input_samples)


def _size_field(value):
    """A 32-bit field of the header as the program writes it: saturated, not wrapped."""
    return min(value, 0xFFFFFFFF)


def _temporary_name(output_path):
    folder, name = os.path.split(output_path)
    # Beside the output (so the rename stays on its file system), hidden, unique to this attempt,
    # and short enough for any name the output may have.
    return os.path.join(folder, f".{name[:120]}.{uuid.uuid4().hex[:16]}.partial")


def remove_temporaries(output_path):
    """Removes the temporary files that attempts at ``output_path`` left (a killed worker, a
    batch stopped while rendering): once the row is complete, or once no attempt is running."""
    target = os.path.realpath(output_path) if os.path.islink(output_path) else output_path
    folder, name = os.path.split(target)
    pattern = re.compile(rf"\.{re.escape(name[:120])}\.[0-9a-f]{{16}}\.partial")
    try:
        entries = os.listdir(folder or ".")
    except OSError:
        return
    for entry in entries:
        if pattern.fullmatch(entry):
            _remove(os.path.join(folder, entry))


def remove_temporaries_beside(output_paths):
    """Removes what attempts left beside any of ``output_paths``, listing each folder once (as
    :func:`remove_temporaries` does for one output)."""
    names_by_folder = {}
    for output_path in output_paths:
        target = os.path.realpath(output_path) if os.path.islink(output_path) else output_path
        folder, name = os.path.split(target)
        names_by_folder.setdefault(folder, set()).add(name[:120])
    pattern = re.compile(r"\.(.+)\.[0-9a-f]{16}\.partial")
    for folder, names in names_by_folder.items():
        try:
            entries = os.listdir(folder or ".")
        except OSError:
            continue
        for entry in entries:
            found = pattern.fullmatch(entry)
            if found is not None and found.group(1) in names:
                _remove(os.path.join(folder, entry))


def host_of(address):
    from distributed.comm import get_address_host
    return get_address_host(address)


def _threads_on_this_worker(workers_by_host):
    """The allowed CPUs of this worker divided among the worker processes of its machine."""
    import tavrenox
    processes = 1
    try:
        from distributed import get_worker
        processes = (workers_by_host or {}).get(host_of(get_worker().address), 1)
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
    return (not start or start.startswith(b"RIFF")
            or (len(start) == HEADER_BYTES and not any(start)))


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


def render_row(input_path, output_path, scene_path, threads=None, workers_by_host=None, clean=True):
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
    clean : bool
        Remove what earlier attempts left beside the output once it is complete (a batch that
        does it for all its rows at once passes False: listing a folder per row costs as much as
        a short render when many workers do it at once).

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
        started = time.monotonic()
        saturated = int(tavrenox.render_file(input_path, temporary, scene_path, threads=threads))
        _publish(temporary, target)
        if clean:
            remove_temporaries(target)  # of earlier attempts, killed
    except tavrenox.Error as error:
        _remove(temporary)
        return failed_outcome(error.line.replace(temporary, output_path), started)
    except OSError as error:
        _remove(temporary)
        return failed_outcome(unable_to_complete(output_path, error), started)
    except BaseException:
        _remove(temporary)
        raise
    message = ("Warning: output samples saturated at the ends of the 16-bit range: "
               f"{saturated}") if saturated else ""
    return {"status": RENDERED, "message": message, "seconds": time.monotonic() - started,
            "saturated": saturated}


def failed_outcome(message, started):
    """The outcome of a row that failed.

    Parameters
    ----------
    message : str
        What went wrong, as the results show it.
    started : float
        When the row was begun, by :func:`time.monotonic`.

    Returns
    -------
    dict
        ``status`` failed, ``message``, ``seconds`` taken and ``saturated`` None.
    """
    return {"status": FAILED, "message": message, "seconds": time.monotonic() - started,
            "saturated": None}


def unable_to_complete(output_path, error):
    """The message for a row whose output could not be written.

    Parameters
    ----------
    output_path : str
        The row's output, as the row names it.
    error : OSError
        What the system said.

    Returns
    -------
    str
        The message.
    """
    return f"Error: Unable to complete {output_path}: {error.strerror}"


def render_rows(rows, threads=None, workers_by_host=None, clean=True):
    """Renders several rows one after the other with :func:`render_row`.

    Parameters
    ----------
    rows : list of tuple
        Input, output and scene path of each row; a row of the room model has a fourth item,
        its other columns (see :func:`tavrenox.batch_room.render_room_row`).
    threads : int, optional
    workers_by_host : dict, optional
    clean : bool
        As for :func:`render_row`.

    Returns
    -------
    list of dict
        The outcome of each row, as :func:`render_row` gives it.
    """
    from . import batch_room
    outcomes = []
    for item in rows:
        input_path, output_path, scene_path = item[:3]
        if len(item) > 3:
            if threads is None:
                threads = _threads_on_this_worker(workers_by_host)
            outcomes.append(batch_room.render_room_row(
                {**item[3], "input": input_path, "output": output_path, "scene": scene_path}, threads))
        else:
            outcomes.append(render_row(input_path, output_path, scene_path, threads, workers_by_host,
                                       clean))
    return outcomes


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
