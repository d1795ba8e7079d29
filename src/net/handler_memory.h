#pragma once

// Memory for the operations one connection has in flight. A connection
// has at most a read, a write and a posted step waiting at a time, each
// the same size every time: they take a slot of their own instead of the
// allocator (Asio keeps only two blocks a thread, and a loop with a batch
// of connections in flight misses them). A bigger one, or one more, falls
// back to operator new. Used by one thread only: the connection's loop.

#include <array>
#include <cstddef>
#include <new>

namespace fenno::http_server_detail {

class HandlerMemory {
 public:
  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* allocate(std::size_t size) {
    for (Slot& s : slots_) {
      if (!s.used && size <= sizeof s.bytes) {
        s.used = true;
        return s.bytes;
      }
    }
    return ::operator new(size);
  }

  void deallocate(void* p) {
    for (Slot& s : slots_) {
      if (p == s.bytes) {
        s.used = false;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  struct Slot {
    alignas(std::max_align_t) unsigned char bytes[256];
    bool used = false;
  };
  std::array<Slot, 3> slots_;
};

// The allocator an operation's handler names (asio::bind_allocator), so
// that Asio takes the operation's memory from its connection.
template <class T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& other) : memory_(other.memory_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { memory_->deallocate(p); }

  template <class U>
  bool operator==(const HandlerAllocator<U>& other) const {
    return memory_ == other.memory_;
  }

 private:
  template <class>
  friend class HandlerAllocator;
  HandlerMemory* memory_;
};

}  // namespace fenno::http_server_detail
