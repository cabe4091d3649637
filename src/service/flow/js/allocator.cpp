/*
 * Reserves bytes against a fixed budget before asking the C heap for them, and returns them on
 * free or when the heap has none.
 */
#include "service/flow/js/allocator.h"

#include <atomic>
#include <cstdlib>

namespace rowlark::service::flow::js {
namespace {

class BudgetAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit BudgetAllocator(std::size_t budget) : budget_(budget) {}
  void* Allocate(std::size_t length) override {
    if (!Reserve(length)) return nullptr;
    // One byte for a zero length, as calloc(0) may return null, which would read as a refusal.
    void* p = std::calloc(length == 0 ? 1 : length, 1);
    if (p == nullptr) used_ -= length;
    return p;
  }
  void* AllocateUninitialized(std::size_t length) override {
    if (!Reserve(length)) return nullptr;
    void* p = std::malloc(length == 0 ? 1 : length);
    if (p == nullptr) used_ -= length;
    return p;
  }
  void Free(void* data, std::size_t length) override {
    std::free(data);
    // Must equal the length reserved, or the count drifts.
    used_ -= length;
  }

 private:
  bool Reserve(std::size_t length) {
    std::size_t now = used_.load();
    do {
      // Comparing with the remainder avoids overflow in now + length: with budget 100 and 70 used,
      // 40 > 30 refuses. A failed exchange reloads now, so this check repeats.
      if (length > budget_ - now) return false;
    } while (!used_.compare_exchange_weak(now, now + length));
    return true;
  }
  const std::size_t budget_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace

std::unique_ptr<v8::ArrayBuffer::Allocator> NewBudgetAllocator(std::size_t budget) {
  return std::make_unique<BudgetAllocator>(budget);
}

}  // namespace rowlark::service::flow::js
