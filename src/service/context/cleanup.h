// What every component constructor hands back: the component and the function that releases it.
// A cleanup takes nothing, returns nothing and logs its own failures; it never fails its caller.
#pragma once

#include <functional>
#include <utility>

namespace rowlark::service {

using Cleanup = std::function<void()>;

template <typename T>
struct Component {
  T component;
  Cleanup cleanup;
};

}  // namespace rowlark::service
