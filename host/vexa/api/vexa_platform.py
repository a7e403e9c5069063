"""Where the host finds its native libraries."""
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
_DEFAULT_DIR = os.path.join(os.path.dirname(_HERE), "lib")


def get_vexa_lib_path(name):
    """Path of the native library with base name `name` ("norbix", "libvexac").

    The directory is VEXA_LIB_DIR when set, else the package's own lib folder;
    VEXA_LIB_<NAME> (upper case, without a "lib" prefix) names one library's file.
    """
    base = name[3:] if name.startswith("lib") else name
    override = os.environ.get("VEXA_LIB_" + base.upper())
    if override:
        return override
    directory = os.environ.get("VEXA_LIB_DIR", _DEFAULT_DIR)
    return os.path.join(directory, "lib" + base + ".so")
