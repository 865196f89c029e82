"""Helpers of the crash tests of temporary files and locks: children stopped or killed
at a named point of the library's file code (zelvo.__loader__._file_fault)."""
import os
import time


def wait_stopped(proc, timeout=60):
    """Waits (bounded) until the child `proc` has stopped itself at its fault point."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid, status = os.waitpid(proc.pid, os.WUNTRACED | os.WNOHANG)
        if pid and os.WIFSTOPPED(status):
            return
        if pid:
            raise AssertionError("the child ended (status %d) instead of stopping" % status)
        time.sleep(0.01)
    raise AssertionError("the child did not stop within %d s" % timeout)
