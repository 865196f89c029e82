"""Ports of 127.0.0.1 that refuse every connection.

A port found free and closed again may be taken a moment later by a server
of another test process (the suite runs in several at once): the socket
stays bound here, never listening, so that a connection to it is refused
and no other process gets the port meanwhile."""
import socket

_until_test_end = []
_until_exit = []


def refused_port(until_exit=False):
    """A port that refuses connections until the running test ends (or,
    with `until_exit`, until this process ends)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    (_until_exit if until_exit else _until_test_end).append(s)
    return s.getsockname()[1]


def release():
    """Closes the ports held for the test that has just ended."""
    while _until_test_end:
        _until_test_end.pop().close()
