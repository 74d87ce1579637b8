// Library-wide flags that initialise, clean-up and suspend change while other
// threads read them on every command: plain fields, accessed atomically.
#pragma once

#include <atomic>

namespace qx {

template <class T>
inline T LoadFlag(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}

template <class T>
inline void StoreFlag(T& v, T x) {
    std::atomic_ref<T>(v).store(x, std::memory_order_release);
}

}  // namespace qx
