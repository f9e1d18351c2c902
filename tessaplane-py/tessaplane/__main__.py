"""The ``tessaplane`` command: ``tessaplane FOLDER [OPTIONS]``."""

import signal
import sys

from ._core import cli_main

# cli_main's status for a run that SIGINT or SIGTERM stopped: 128 + the
# signal's number.
_STOPPED_BY = {128 + s: s for s in (signal.SIGINT, signal.SIGTERM)}


def _fail(message: str) -> None:
    sys.stdout.flush()
    print(f"Error: {message}", file=sys.stderr, flush=True)


def _end_by_signal(signum: int) -> int:
    """Ends the process by the signal that stopped the run, with the signal's
    default action, so that a calling shell sees the command killed by it (a
    shell running a loop of commands stops at Ctrl-C only then). Returns the
    shell's status for it should the signal be blocked."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    signal.raise_signal(signum)
    return 128 + signum


def main() -> int:
    # Whatever reaches this level ends the command with one "Error:" line,
    # never a traceback.
    try:
        status = cli_main(sys.argv[1:])
    except KeyboardInterrupt:
        # SIGINT outside the engine's own handling (while the command starts
        # or ends).
        _fail("Interrupted")
        return _end_by_signal(signal.SIGINT)
    except SystemExit:
        raise
    except BaseException as error:  # the engine's internal error is no Exception
        text = " ".join(line.strip() for line in str(error).strip().splitlines())
        if not text:
            text = "out of memory" if isinstance(error, MemoryError) else type(error).__name__
        _fail(text)
        return 1
    if status in _STOPPED_BY:
        return _end_by_signal(_STOPPED_BY[status])
    return status


if __name__ == "__main__":
    sys.exit(main())
