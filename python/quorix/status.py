"""Status codes of ProcessLibCommand and their names."""

SUCCESS = 0x0000

#: Library status codes (0x8001..0x8046); firmware statuses are 1..0xFF.
LIBRARY_STATUS = {
    0x8001: "QX_ERR_NOT_INITIALIZED",
    0x8003: "QX_ERR_WMI_CONNECT_FAILED",
    0x8004: "QX_ERR_EVENT_REGISTRATION_FAILED",
    0x8005: "QX_ERR_REGISTRATION_NOT_FOUND",
    0x8006: "QX_ERR_COM_INIT_FAILED",
    0x8009: "QX_ERR_CMD_TIMEDOUT",
    0x800A: "QX_ERR_INVALID_CTRL",
    0x800B: "QX_ERR_NULL_DATA_PTR",
    0x800C: "QX_ERR_INCORRECT_DATA_SIZE",
    0x800E: "QX_ERR_INVALID_CMD",
    0x800F: "QX_ERR_FW_IMAGE_TOO_SMALL",
    0x8015: "QX_ERR_MEMORY_ALLOC_FAILED",
    0x8017: "QX_ERR_OS_IOCTL_FAILED",
    0x8018: "QX_ERR_MUTEX_INIT_FAILED",
    0x8019: "QX_ERR_INVALID_PARAM",
    0x801A: "QX_ERR_LIB_NOT_READY",
    0x801B: "QX_ERR_TOO_MANY_EVENTS",
    0x801C: "QX_ERR_OS_DRIVE_COUNT_MISMATCH",
    0x801D: "QX_ERR_THREAD_CREATE_FAILED",
    0x8023: "QX_ERR_DEVICE_READ_FAILED",
    0x8025: "QX_ERR_MUTEX_DESTROY_FAILED",
    0x8026: "QX_ERR_MUTEX_RELEASE_FAILED",
    0x8027: "QX_ERR_MUTEX_ACQUIRE_FAILED",
    0x802A: "QX_ERR_WMI_CONTEXT_FAILED",
    0x802B: "QX_ERR_ACCESS_DENIED",
    0x8030: "QX_ERR_LIB_SUSPENDED",
    0x8036: "QX_ERR_LD_IS_SSCD",
    0x8037: "QX_ERR_INVALID_FW_DATA",
    0x8046: "QX_ERR_DRIVER_BUSY",
}

#: Firmware statuses with a name of their own.
FIRMWARE_STATUS = {
    0x23: "TVI_STAT_NOT_FOUND",
}


def status_name(status: int) -> str:
    """The name of a status: the library's name, or FW_STATUS_0xNN for a firmware status."""
    if status == SUCCESS:
        return "QX_SUCCESS"
    if status in LIBRARY_STATUS:
        return LIBRARY_STATUS[status]
    if status in FIRMWARE_STATUS:
        return FIRMWARE_STATUS[status]
    if 1 <= status <= 0xFF:
        return "FW_STATUS_0x%02X" % status
    return "STATUS_0x%X" % status
