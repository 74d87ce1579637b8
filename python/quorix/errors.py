"""Exceptions of the binding."""

from .status import status_name


class Error(Exception):
    """Base of every error the binding raises."""


class QuorixError(Error):
    """A command answered with a status other than success.

    ``status`` is the 32-bit status, ``name`` its name (for example
    ``QX_ERR_INVALID_CTRL``, or ``TVI_STAT_NOT_FOUND`` for firmware status
    0x23), ``command`` what was asked.
    """

    def __init__(self, status: int, command: str):
        self.status = status
        self.name = status_name(status)
        self.command = command
        super().__init__("%s: %s (0x%X)" % (command, self.name, status))


class RecordError(Error):
    """A record came back shorter than its own header or count says, or
    with a count beyond what it can hold: the answer cannot be trusted."""
