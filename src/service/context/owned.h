// The owner of a C library's handle: the handle's type and the function that releases it, named
// once where the handle is made.
//   Owned<mongoc_cursor_t, mongoc_cursor_destroy> cursor(mongoc_collection_find_with_opts(...));
#pragma once

#include <memory>

namespace rowlark::service {

template <auto Release>
struct ReleaseWith {
  template <typename P>
  void operator()(P* handle) const noexcept {
    Release(handle);
  }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace rowlark::service
