"""Exceptions and warnings of the binding."""

from .status import status_name

#: The status an argument the binding refuses stands for: the library
#: answers QX_ERR_INVALID_PARAM for a parameter it cannot use.
INVALID_PARAM = 0x8019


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


class ArgumentError(QuorixError, ValueError):
    """An argument of the wrong type or outside its field's range, refused
    before anything is sent: ``status`` is QX_ERR_INVALID_PARAM, ``argument``
    the parameter's name. Also a ValueError."""

    def __init__(self, command: str, argument: str, why: str):
        self.argument = argument
        self.why = why
        super().__init__(INVALID_PARAM, command)
        self.args = ("%s: %s %s (%s, not sent)" % (command, argument, why, self.name),)

    def __str__(self) -> str:
        return self.args[0]


class RecordError(Error):
    """A record came back shorter than its own header or count says, or
    with a count beyond what it can hold: the answer cannot be trusted."""


class EventsGoneWarning(UserWarning):
    """Events asked for are no longer kept by the firmware: ``gone`` is the
    :class:`~quorix.records.GoneRange` of their sequence numbers."""

    def __init__(self, ctrl_id: int, gone):
        self.ctrl_id = ctrl_id
        self.gone = gone
        super().__init__("controller %d: events %d..%d are gone (%d no longer kept by the firmware)"
                         % (ctrl_id & 0xFFFFFF, gone.first, gone.last, gone.count))
