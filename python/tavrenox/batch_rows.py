"""The rows of a batch: the manifest read in, and the results written out.

A manifest is a CSV file with the columns ``input``, ``output`` and ``scene`` (absolute paths as
they are, relative ones against the manifest's folder); its other columns are carried into the
results, a CSV file with one line per row.
"""

import csv
import dataclasses
import os

from . import atomic_files

MANIFEST_COLUMNS = ("input", "output", "scene")

RESULT_COLUMNS = ("status", "message", "seconds", "saturated")

# The measures of a row of the room model (lists per microphone joined by spaces).
METADATA_COLUMNS = ("rt60_target", "t20", "t30", "drr_db", "c50_db", "snr_db_applied", "gain",
                    "level_db_applied")

ROW_COLUMN = "row"

RENDERED = "rendered"

SKIPPED = "skipped"

FAILED = "failed"

NOT_RUN = "not run"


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
    folder : str
        The manifest's folder, against which relative paths are taken.
    """

    row: int
    input: str
    output: str
    scene: str
    input_path: str
    output_path: str
    scene_path: str
    extra: dict
    folder: str = ""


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
        the results of the run that rendered it, when they are at hand); 0 for a row of the room
        model, which is scaled below clipping instead.
    metadata : dict or None
        A row of the room model: its measures, SNR and gain as the results CSV writes them.
    """

    row: BatchRow
    status: str
    message: str = ""
    seconds: float = None
    saturated: int = None
    metadata: dict = None

    @property
    def ok(self):
        """True when the row's output is complete (rendered now or before)."""
        return self.status in (RENDERED, SKIPPED)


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
                    scene_path=_resolve(folder, values["scene"]), extra=extra, folder=folder))
    except OSError as error:
        raise BatchError(f"Unable to open {manifest} for input ({error.strerror})") from None
    except (UnicodeDecodeError, csv.Error) as error:
        raise BatchError(f"Error: Manifest {manifest} is not a CSV file in UTF-8: {error}") from None
    return extra_columns, rows


class RealPaths(dict):
    """The real path of each path asked for, found once (the rows of a manifest name the same
    input, scene or folder over and over, and each look-up reads every folder of the path)."""

    def __missing__(self, path):
        real = self[path] = os.path.realpath(path)
        return real


def outputs_by_file(rows, real=None):
    """The first row writing each output, by the output's real path (for :func:`manifest_fault`).

    A row whose output is its own input or scene writes nothing (the render refuses it), so it is
    not counted as writing that file. ``real`` (a :class:`RealPaths`) keeps the real paths found."""
    real = RealPaths() if real is None else real
    first_of_output = {}
    for row in rows:
        if row.output.strip():
            output = real[row.output_path]
            if output not in (real[row.input_path], real[row.scene_path]):
                first_of_output.setdefault(output, row.row)
    return first_of_output


def manifest_fault(row, first_of_output, real=None):
    """The fault of a row that no render needs to find, or None.

    ``first_of_output`` is :func:`outputs_by_file` of the whole manifest: an output written by an
    earlier row is a duplicate, and an input or scene that another row writes would be read in
    whatever state that row's render (or an earlier batch) left it, so both are refused.
    ``real`` is as for :func:`outputs_by_file` (the same one, to find each real path once).
    """
    real = RealPaths() if real is None else real
    for name in MANIFEST_COLUMNS:
        if not getattr(row, name).strip():
            return f"Error: Row {row.row} of the manifest has no {name}"
    first = first_of_output.get(real[row.output_path], row.row)
    if first < row.row:
        return f"Error: Output file {row.output_path} is also the output of row {first}"
    for name, path in (("Input", row.input_path), ("Scene", row.scene_path)):
        writer = first_of_output.get(real[path])
        if writer is not None and writer != row.row:
            return (f"Error: {name} file {path} is the output of row {writer}; render the rows "
                    "that read it in a batch of their own after this one")
    return None


def results_fault(results_path, manifest, rows):
    """Why ``results_path`` may not take the results, or None: it is the manifest or a file a row
    reads or writes."""
    def same(a, b):
        try:
            return os.path.samefile(a, b)
        except OSError:
            return os.path.realpath(a) == os.path.realpath(b)

    if same(results_path, manifest):
        return f"Error: The results file {results_path} is the manifest; name another with --results"
    for row in rows:
        for name in MANIFEST_COLUMNS:
            if getattr(row, name).strip() and same(results_path, getattr(row, f"{name}_path")):
                return (f"Error: The results file {results_path} is the {name} of row {row.row}; "
                        "name another with --results")
    return None


def default_results_path(manifest):
    """``MANIFEST.results.csv`` beside the manifest (its .csv suffix replaced)."""
    manifest = os.fspath(manifest)
    stem = manifest[:-4] if manifest.lower().endswith(".csv") else manifest
    return stem + ".results.csv"


def earlier_saturation(results_path):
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


def write_results(path, rows, extra_columns, results, metadata=False):
    """Writes the results CSV: one line per manifest row, in manifest order.

    Columns: row, input, output, scene (as the manifest writes them), the manifest's other
    columns, status, message, seconds, saturated, and with ``metadata`` the measures of rows of the
    room model (:data:`tavrenox.batch_room.METADATA_COLUMNS`). The file is written under a
    temporary name and renamed, so it is always whole.

    Parameters
    ----------
    path : str
    rows : list of BatchRow
    extra_columns : list of str
    results : dict
        RowResult by row number; rows without one are written as "not run".
    """
    def write(temporary):
        with open(temporary, "w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file)
            writer.writerow([ROW_COLUMN, *MANIFEST_COLUMNS, *extra_columns, *RESULT_COLUMNS,
                             *(METADATA_COLUMNS if metadata else ())])
            for row in rows:
                result = results.get(row.row) or RowResult(row, NOT_RUN)
                seconds = "" if result.seconds is None else f"{result.seconds:.3f}"
                saturated = "" if result.saturated is None else str(result.saturated)
                measures = [(result.metadata or {}).get(name, "") for name in METADATA_COLUMNS]
                writer.writerow([row.row, row.input, row.output, row.scene,
                                 *(row.extra[name] for name in extra_columns),
                                 result.status, result.message, seconds, saturated,
                                 *(measures if metadata else ())])

    atomic_files.replace_atomically(os.fspath(path), write)
