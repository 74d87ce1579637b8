// Terminated copies into fixed-size text members.
#pragma once

#include <cstddef>

namespace qx {

// Copies at most size-1 characters of src and terminates; size must be >= 1.
inline void CopyText(char* dst, size_t size, const char* src) {
    size_t n = 0;
    while (n + 1 < size && src[n] != '\0') {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
}

template <size_t N>
inline void CopyText(char (&dst)[N], const char* src) {
    CopyText(dst, N, src);
}

}  // namespace qx
