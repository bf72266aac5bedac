"""Graceful stops of a command: SIGTERM and SIGHUP (a scheduler's or a terminal's request to stop)
raise KeyboardInterrupt as Ctrl-C does, so that the command's cleanup runs (temporary files
removed, results written) before it ends. SIGKILL leaves no chance; what it leaves behind is
removed by the next run that completes the same output."""

import contextlib
import signal
import threading

_STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def _interrupt(number, frame):
    raise KeyboardInterrupt(signal.Signals(number).name)


@contextlib.contextmanager
def stopping_gracefully():
    """For the length of a ``with`` block, SIGTERM and SIGHUP raise KeyboardInterrupt (in the main
    thread only, where Python runs signal handlers)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    earlier = {number: signal.signal(number, _interrupt) for number in _STOP_SIGNALS}
    try:
        yield
    finally:
        for number, handler in earlier.items():
            signal.signal(number, handler)
