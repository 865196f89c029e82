# Loaded by scripts/asan-pytest.sh only. The kontocheck package frees the
# memory its library hands out through its own handle on the C library, past
# the sanitizer's allocator; here it frees through the process's `free`
# (the sanitizer's) instead. Everything else about finding and importing
# kontocheck stays as it is.
import ctypes
import importlib.machinery
import sys


class _SanitizedKontocheck:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "kontocheck":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is None or spec.loader is None:
            return spec
        exec_module = spec.loader.exec_module

        def exec_patched(module):
            exec_module(module)
            free = ctypes.CDLL(None).free
            free.restype = None
            free.argtypes = (ctypes.c_void_p,)
            module.libc.free = free

        spec.loader.exec_module = exec_patched
        return spec


sys.meta_path.insert(0, _SanitizedKontocheck)
