// errno to the Windows error number the library would see from the same
// failure on Windows. Private to platform/posix.
#pragma once

#include <cerrno>
#include <cstdint>

#include "qxplat/platform.h"

namespace qx::plat::posix {

// Supplies the Windows numbers that platform.h lacks and maps errno values onto both sets with one
// switch; files.cpp stores the result through SetLastError.
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorFilenameTooLong = 206;

// Takes errno by value, so save it before any cleanup call can overwrite it, as
// FileRenameNoReplace does before unlink(to).
inline uint32_t WinErrorFromErrno(int e) {
    switch (e) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    // A link() onto an existing name fails with EEXIST and so reports 183.
    case EEXIST:
    case ENOTEMPTY: return kErrorAlreadyExists;
    case EXDEV: return kErrorNotSameDevice;
    case ENOSPC: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case EBUSY: return kErrorBusy;
    case EAGAIN: return kErrorNoSystemResources;
    case EINVAL: return kErrorInvalidParameter;
    // An unlisted errno such as EIO becomes 31, so only 0 maps to success.
    default: return kErrorGenFailure;
    }
}

}  // namespace qx::plat::posix
