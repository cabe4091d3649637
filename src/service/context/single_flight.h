// One fetch for callers that need the same value at once. The first caller of a key (the leader)
// runs its fetch with no lock held; callers of that key arriving meanwhile wait for the leader's
// outcome, each only as long as its own context allows. A leader's fetch cut short by the leader's
// own context (a kCanceled or kTimeout failure) does not end the waiters: one whose context still
// runs fetches again. Keeping the fetched value is the caller's business. Thread-safe.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "service/context/context.h"
#include "service/errors/error.h"

namespace rowlark::service {

template <typename Key, typename T>
class SingleFlight {
 public:
  // `fetch()` returns Result<T> and runs only when this caller leads. A waiter whose context ends
  // first gets `gaveUp(that context's error)`.
  template <typename Fetch, typename GaveUp>
  Result<T> Do(const Context& ctx, const Key& key, Fetch&& fetch, GaveUp&& gaveUp) {
    for (;;) {
      std::shared_ptr<std::promise<Result<T>>> lead;
      std::shared_future<Result<T>> flight;
      {
        std::lock_guard lock(mu_);
        if (auto it = flights_.find(key); it != flights_.end()) {
          flight = it->second;
        } else {
          lead = std::make_shared<std::promise<Result<T>>>();
          flight = lead->get_future().share();
          flights_.emplace(key, flight);
        }
      }
      if (lead) return Lead(key, *lead, fetch);
      // A context cannot wake a waiter when it ends: look at it every few milliseconds.
      while (flight.wait_for(kLook) != std::future_status::ready) {
        if (auto err = ctx.Err()) return std::unexpected(gaveUp(*err));
      }
      Result<T> shared = flight.get();
      if (!shared && CutShort(shared.error()) && !ctx.Done()) continue;
      return shared;
    }
  }

  template <typename Fetch>
  Result<T> Do(const Context& ctx, const Key& key, Fetch&& fetch) {
    return Do(ctx, key, std::forward<Fetch>(fetch), [](const Error& e) { return e; });
  }

 private:
  static constexpr std::chrono::milliseconds kLook{50};

  static bool CutShort(const Error& e) {
    return e.code() == errors::Code::kCanceled || e.code() == errors::Code::kTimeout;
  }

  template <typename Fetch>
  Result<T> Lead(const Key& key, std::promise<Result<T>>& lead, Fetch& fetch) {
    Result<T> result = Fail("fetch failed");
    try {
      result = fetch();
    } catch (const std::exception& e) {
      result = Fail(e.what());
    } catch (...) {
    }
    {
      std::lock_guard lock(mu_);
      flights_.erase(key);
    }
    lead.set_value(result);
    return result;
  }

  std::mutex mu_;
  std::map<Key, std::shared_future<Result<T>>> flights_;
};

}  // namespace rowlark::service
