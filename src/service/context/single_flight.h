// One fetch for callers that need the same value at once. The first caller of a key (the leader)
// runs its fetch with no lock held; callers of that key arriving meanwhile wait for the leader's
// outcome, each only as long as its own context allows. A leader's fetch cut short by the leader's
// own context (a kCanceled or kTimeout failure) does not end the waiters: one whose context still
// runs fetches again. Keeping the fetched value is the caller's business. Thread-safe.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/util/mutex.h"

namespace rowlark::service {

template <typename Key, typename T>
class SingleFlight {
 public:
  // `fetch()` returns Result<T> and runs only when this caller leads. A waiter whose context ends
  // first gets `gaveUp(that context's error)`.
  template <typename Fetch, typename GaveUp>
  Result<T> Do(const Context& ctx, const Key& key, Fetch&& fetch, GaveUp&& gaveUp) EXCLUDES(mu_) {
    for (;;) {
      std::shared_ptr<Flight> flight;
      bool lead = false;
      {
        MutexLock lock(mu_);
        if (auto it = flights_.find(key); it != flights_.end()) {
          flight = it->second;
        } else {
          flight = std::make_shared<Flight>();
          flights_.emplace(key, flight);
          lead = true;
        }
      }
      if (lead) return Lead(key, *flight, fetch);
      std::optional<Result<T>> shared;
      {
        MutexLock lock(flight->mu);
        if (!WaitUntilDone(ctx, flight->landed, lock,
                           [&]() REQUIRES(flight->mu) { return flight->result.has_value(); })) {
          return std::unexpected(gaveUp(ctx.Cause()));
        }
        shared = flight->result;
      }
      if (!*shared && CutShort(shared->error()) && !ctx.Done()) continue;
      return std::move(*shared);
    }
  }

  template <typename Fetch>
  Result<T> Do(const Context& ctx, const Key& key, Fetch&& fetch) {
    return Do(ctx, key, std::forward<Fetch>(fetch), [](const Error& e) { return e; });
  }

 private:
  // One leader's fetch and, once it is over, its outcome.
  struct Flight {
    Mutex mu;
    CondVar landed;
    std::optional<Result<T>> result GUARDED_BY(mu);
  };

  static bool CutShort(const Error& e) {
    return e.code() == errors::Code::kCanceled || e.code() == errors::Code::kTimeout;
  }

  template <typename Fetch>
  Result<T> Lead(const Key& key, Flight& flight, Fetch& fetch) EXCLUDES(mu_) {
    Result<T> result = Fail("fetch failed");
    try {
      result = fetch();
    } catch (const std::exception& e) {
      result = Fail(e.what());
    } catch (...) {
    }
    {
      MutexLock lock(mu_);
      flights_.erase(key);
    }
    {
      MutexLock lock(flight.mu);
      flight.result = result;
    }
    flight.landed.NotifyAll();
    return result;
  }

  Mutex mu_;
  std::map<Key, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
};

}  // namespace rowlark::service
