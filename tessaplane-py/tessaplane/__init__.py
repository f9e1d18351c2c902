"""Focus stacking: fuse photographs of one scene taken at different focus
distances into one image that is sharp everywhere.

The engine lives in the extension module ``tessaplane._core``; this package
re-exports it.
"""

from . import _core
from ._core import *  # noqa: F401,F403

__version__ = _core.__version__
