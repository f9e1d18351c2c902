"""The ``tessaplane`` command: ``tessaplane FOLDER [OPTIONS]``."""

import os
import signal
import sys
from types import ModuleType

# The engine links a BLAS it never calls (OpenCV's LAPACK brings it). OpenBLAS
# starts a thread per core as it loads, sized by this variable, which it reads
# only then; in the command those threads would only cost start-up time and
# spin, and under an address-space limit they were seen to keep the process
# from exiting.
_BLAS_THREADS = "OPENBLAS_NUM_THREADS"


def _load_engine() -> ModuleType:
    """The engine module, loaded (where this process has not loaded it yet)
    with a BLAS of one thread. The environment is left as it was."""
    saved = os.environ.get(_BLAS_THREADS)
    os.environ[_BLAS_THREADS] = "1"
    try:
        from . import _core
    finally:
        if saved is None:
            del os.environ[_BLAS_THREADS]
        else:
            os.environ[_BLAS_THREADS] = saved
    return _core


def cli_main(argv: list[str]) -> int:
    """The engine's cli_main, the engine loaded as the command loads it."""
    status: int = _load_engine().cli_main(argv)
    return status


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
        # SIGINT outside the engine's own handling (while the engine loads, or
        # the command starts or ends).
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
