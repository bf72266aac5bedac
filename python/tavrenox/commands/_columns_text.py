"""Tables and JSON lists written from columns of numbers, a block of rows at a time: what ``info``
prints of a path of a million points, with memory for the numbers and one block of text.

The text is the same, byte for byte, as formatting each row on its own (a table of padded cells;
``json.dumps(..., indent=2)`` of a list of dicts).
"""

import json
from itertools import repeat

import numpy as np

# Rows formatted at a time.
BLOCK_ROWS = 1 << 15


def blocks(count):
    """The (start, end) row ranges of the blocks of `count` rows."""
    return [(start, min(count, start + BLOCK_ROWS)) for start in range(0, count, BLOCK_ROWS)]


def table_lines(cells_of, count, right, indent=""):
    """The lines of a table of `count` rows, `indent` before each line, as blocks of text.

    `cells_of(start, end)` gives the cells of rows start .. end − 1 as one list of strings per
    column; the columns in `right` are aligned to the right, the others to the left, the columns
    two spaces apart and each line without trailing spaces. The cells are formatted once: the
    first walk keeps each block's column as one string (its cells on lines of their own) and the
    widths; the second pads and joins them. Yields one text per block, each line ending in a
    newline except the last line of the table.
    """
    widths = None
    kept = []
    for start, end in blocks(count):
        columns = cells_of(start, end)
        if widths is None:
            widths = [0] * len(columns)
        widths = [max(width, max(map(len, column))) for width, column in zip(widths, columns)]
        kept.append(["\n".join(column) for column in columns])
    for number, block in enumerate(kept):
        padded = []
        for column, (text, width) in enumerate(zip(block, widths)):
            pad = str.rjust if column in right else str.ljust
            padded.append(map(pad, text.split("\n"), repeat(width)))
        lines = map(str.rstrip, map("  ".join, zip(*padded)))
        if indent:
            lines = map(str.__add__, repeat(indent), lines)
        kept[number] = None
        yield "\n".join(lines) + ("\n" if number + 1 < len(kept) else "")


def json_cells(values):
    """The JSON texts of the values of an array, as ``json.dumps`` writes numbers (a value that is
    not finite as null)."""
    if values.dtype.kind == "f":
        cells = list(map(float.__repr__, values.tolist()))
        finite = np.isfinite(values)
        if not finite.all():
            for index in np.nonzero(~finite)[0].tolist():
                cells[index] = "null"
        return cells
    return list(map(int.__repr__, values.tolist()))


def _row_template(columns, level):
    """The %-template of one dict of a list at nesting `level` of ``json.dumps(indent=2)``, and the
    number of values a row gives to it."""
    inner = "  " * (level + 1)
    parts = []
    for key, column in columns.items():
        name = json.dumps(key)
        if column.ndim == 2:
            items = ",\n".join([inner + "  %s"] * column.shape[1])
            parts.append(f"{inner}{name}: [\n{items}\n{inner}]")
        else:
            parts.append(f"{inner}{name}: %s")
    return "  " * level + "{\n" + ",\n".join(parts) + "\n" + "  " * level + "}"


def json_list(columns, level):
    """The text of ``json.dumps(rows, indent=2)`` for the list of dicts these columns hold (one
    dict per row, keys in the columns' order; a 2-D column a list per row), placed at nesting
    `level` of the enclosing value, as blocks of text.

    The values are numbers: floats as Python writes them, ints, and null for a float that is not
    finite.
    """
    count = len(next(iter(columns.values()))) if columns else 0
    if count == 0:
        yield "[]"
        return
    template = _row_template(columns, level + 1)
    yield "[\n"
    for start, end in blocks(count):
        cells = []
        for column in columns.values():
            part = column[start:end]
            if part.ndim == 2:
                cells += [json_cells(part[:, k]) for k in range(part.shape[1])]
            else:
                cells.append(json_cells(part))
        text = ",\n".join(map(template.__mod__, zip(*cells)))
        yield text + (",\n" if end < count else "\n" + "  " * level + "]")


def json_text(value, lists):
    """The text of ``json.dumps(value, indent=2)`` with the lists of dicts given as columns:
    `lists` maps a key of the dict `value` to its columns, written by `json_list`. Yields blocks
    of text."""
    marker = "\0{}\0"
    shown = dict(value)
    for key in lists:
        shown[key] = marker.format(key)
    text = json.dumps(shown, indent=2)
    for key, columns in lists.items():
        placeholder = json.dumps(marker.format(key))
        before, text = text.split(placeholder, 1)
        yield before
        yield from json_list(columns, 1)
    yield text

