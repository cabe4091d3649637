// The ArrayBuffer memory of one isolate, held to a budget so that buffers cannot take the memory
// the heap limit keeps from the heap; V8 turns a refused allocation into a RangeError. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include <v8.h>

namespace rowlark::service::flow::js {

// libnode is built without RTTI, so the subclass lives in a file compiled the same way.
std::unique_ptr<v8::ArrayBuffer::Allocator> NewBudgetAllocator(std::size_t budget);

}  // namespace rowlark::service::flow::js
