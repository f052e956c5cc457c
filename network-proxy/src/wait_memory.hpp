#pragma once
// Memory kept for a coroutine's own waits, one at a time. Asio destroys a
// coroutine whose operation cannot be started (the allocation of the
// operation throws out of the initiation, not into the coroutine), and a
// coroutine that must outlive any shortage of memory (the listener's) keeps
// the memory its waits need with it: bind its waits' tokens to a
// WaitAllocator over a WaitMemory that lives in its frame.
//
// Thread-safety: none; one coroutine's waits, one after the other.

#include <cstddef>
#include <new>

namespace qv::network_proxy {

class WaitMemory {
public:
    void* allocate(std::size_t size) {
        if (!in_use_ && size <= sizeof storage_) {
            in_use_ = true;
            return storage_;
        }
        return ::operator new(size);
    }
    void deallocate(void* pointer) {
        if (pointer == storage_) {
            in_use_ = false;
        } else {
            ::operator delete(pointer);
        }
    }

private:
    alignas(std::max_align_t) unsigned char storage_[512];
    bool in_use_ = false;
};

template <class T>
class WaitAllocator {
public:
    using value_type = T;
    explicit WaitAllocator(WaitMemory& memory) : memory_(&memory) {}
    template <class U>
    WaitAllocator(const WaitAllocator<U>& other) noexcept : memory_(other.memory_) {}
    T* allocate(std::size_t n) const { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
    void deallocate(T* pointer, std::size_t) const { memory_->deallocate(pointer); }
    template <class U>
    bool operator==(const WaitAllocator<U>& other) const noexcept {
        return memory_ == other.memory_;
    }

private:
    template <class>
    friend class WaitAllocator;
    WaitMemory* memory_;
};

}  // namespace qv::network_proxy
