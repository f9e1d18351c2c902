"""The ``tessaplane`` command: ``tessaplane FOLDER [OPTIONS]``."""

import sys

from ._core import cli_main


def main() -> int:
    return cli_main(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
