"""The signals that interrupt the host's work from outside: SIGINT (Ctrl-C), SIGTERM and SIGHUP.

The conversion tool ends on each of them with one line and 128 + the signal's number, and writing a
model file holds them off until the file is whole (`vexa.api.model_file`).  The module imports
nothing but `signal`, so that the tool can take the signals over before its other imports, which
take most of a second.
"""
import signal

INTERRUPTIONS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
