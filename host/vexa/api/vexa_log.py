"""The host's logger.

`VEXALog` has class-level methods, one message string each.  Errors and
warnings go to standard error; information and debug messages only when the
environment variable VEXA_LOG_LEVEL asks for them ("i" or "d").  Tests capture
what was logged with `VEXALog.capture()`.
"""
import contextlib
import os
import sys

_LEVELS = {"e": 0, "w": 1, "i": 2, "d": 3}


class VEXALog:
    _sinks = []
    emitted = 0      # messages logged so far, whatever their level (the rule driver watches it)

    @classmethod
    def _emit(cls, level, msg):
        VEXALog.emitted += 1
        msg = str(msg)
        for sink in cls._sinks:
            sink.append((level, msg))
        limit = _LEVELS.get(os.environ.get("VEXA_LOG_LEVEL", "w"), 1)
        if _LEVELS[level] <= limit and not cls._sinks:
            print("%s %s" % (level.upper(), msg), file=sys.stderr)

    @classmethod
    def e(cls, msg):
        cls._emit("e", msg)

    @classmethod
    def error(cls, msg):
        cls._emit("e", msg)

    @classmethod
    def w(cls, msg):
        cls._emit("w", msg)

    @classmethod
    def i(cls, msg):
        cls._emit("i", msg)

    @classmethod
    def d(cls, msg):
        cls._emit("d", msg)

    @classmethod
    @contextlib.contextmanager
    def capture(cls):
        """Collect (level, message) pairs logged inside the block."""
        records = []
        cls._sinks.append(records)
        try:
            yield records
        finally:
            cls._sinks.remove(records)
