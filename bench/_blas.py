"""Which BLAS numpy and torch run their matrix products on, for the benchmarks' headers.

    from _blas import blas_line
    print(blas_line())
    # BLAS: numpy OpenBLAS 0.3.21 (.../libopenblasp-r0.3.21.so, 15 threads); torch the same; torch threads 7

The library is the one the dynamic loader binds numpy's `cblas_sgemm` and
torch's `sgemm_` to, so a BLAS chosen by the `libblas.so.3` alternative or
by LD_LIBRARY_PATH shows as it is, even when another BLAS is loaded beside
it (OpenBLAS's LAPACK brings OpenBLAS in under the reference BLAS).

Not a benchmark itself: the benchmarks import it.
"""
import ctypes
import os


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _provider(extension, symbol):
    """The file of the library that gives `symbol` to the loaded library `extension`, or None."""
    try:
        lib = ctypes.CDLL(extension)          # already loaded: its handle, searched in its load order
        address = ctypes.cast(getattr(lib, symbol), ctypes.c_void_p).value
        info = _DlInfo()
        if not ctypes.CDLL(None).dladdr(ctypes.c_void_p(address), ctypes.byref(info)) or not info.dli_fname:
            return None
        return os.path.realpath(info.dli_fname.decode())
    except (OSError, AttributeError):
        return None


def _describe(path):
    """'OpenBLAS 0.3.21 (<file>, N threads)', 'reference BLAS (<file>)' or the file alone."""
    if path is None:
        return "unknown"
    lib = ctypes.CDLL(path)
    try:
        lib.openblas_get_config.restype = ctypes.c_char_p
        version = lib.openblas_get_config().decode().split()[:2]
        threads = lib.openblas_get_num_threads()
        return "%s (%s, %d thread%s)" % (" ".join(version), path, threads, "" if threads == 1 else "s")
    except AttributeError:
        pass
    if os.sep + "blas" + os.sep in path:
        return "reference BLAS (%s)" % path
    return path


def _numpy_extension():
    import numpy
    try:
        from numpy.core import _multiarray_umath as m
    except ImportError:                       # numpy 2
        from numpy._core import _multiarray_umath as m
    del numpy
    return m.__file__


def blas_line():
    """One line naming the BLAS of numpy and of torch, with their thread counts."""
    numpy_blas = _describe(_provider(_numpy_extension(), "cblas_sgemm"))
    try:
        import torch
    except ImportError:
        return "BLAS: numpy %s" % numpy_blas
    torch_lib = os.path.join(os.path.dirname(torch.__file__), "lib", "libtorch_cpu.so")
    torch_blas = _describe(_provider(torch_lib, "sgemm_"))
    return "BLAS: numpy %s; torch %s; torch threads %d" % (
        numpy_blas, "the same" if torch_blas == numpy_blas else torch_blas, torch.get_num_threads())
