import tessaplane
from tessaplane import _core


def test_version():
    assert _core.__version__ == "2.0.0"
    assert tessaplane.__version__ == "2.0.0"
