// The one way the library holds a working buffer: zero-filled bytes from the
// platform allocator, freed when the holder goes out of scope. Every
// allocation can fail; a failed one holds nothing and tests false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "common/bytes.h"
#include "qxplat/platform.h"

namespace qx {

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(size_t size) : p_(static_cast<uint8_t*>(plat::AllocZeroed(size))), n_(p_ != nullptr ? size : 0) {}
    ~Buffer() { Reset(); }
    Buffer(Buffer&& o) noexcept : p_(o.p_), n_(o.n_), dispose_(o.dispose_) { o.Forget(); }
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            Reset();
            p_ = o.p_;
            n_ = o.n_;
            dispose_ = o.dispose_;
            o.Forget();
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    explicit operator bool() const { return p_ != nullptr; }
    void* get() const { return p_; }
    uint8_t* bytes() const { return p_; }
    size_t size() const { return n_; }
    template <class T>
    T* As() const {
        return reinterpret_cast<T*>(p_);
    }
    ByteView View() const { return ByteView(p_, n_); }

    // Builds a T in the bytes, which the caller sized for it; the T is
    // destroyed before the bytes are freed.
    template <class T>
    T* Make() {
        static_assert(alignof(T) <= alignof(std::max_align_t), "the allocator aligns for the fundamental types only");
        if (p_ == nullptr || n_ < sizeof(T)) return nullptr;
        T* t = new (p_) T();
        dispose_ = [](void* p) { static_cast<T*>(p)->~T(); };
        return t;
    }

    // Frees the bytes now.
    void Reset() {
        if (dispose_ != nullptr) dispose_(p_);
        plat::FreeBuffer(p_);
        Forget();
    }

    // A record that outlives this scope in a plain table (one that cannot
    // hold a Buffer): the table keeps the bytes and gives them back with
    // Adopt when the record goes. Not for bytes that hold a Make'd object.
    template <class T = void>
    T* Release() {
        T* p = reinterpret_cast<T*>(p_);
        Forget();
        return p;
    }
    static Buffer Adopt(void* p, size_t size) { return Buffer(static_cast<uint8_t*>(p), p != nullptr ? size : 0); }

private:
    Buffer(uint8_t* p, size_t n) : p_(p), n_(n) {}
    void Forget() {
        p_ = nullptr;
        n_ = 0;
        dispose_ = nullptr;
    }

    uint8_t* p_ = nullptr;
    size_t n_ = 0;
    void (*dispose_)(void*) = nullptr;
};

}  // namespace qx
