#include "service/flow/js/engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <libplatform/libplatform.h>
#include <v8.h>

#include "service/flow/js/allocator.h"
#include "service/flow/js/classify.h"
#include "service/flow/js/libs.h"
#include "service/flow/js/moment_native.h"
#include "service/flow/js/require.h"
#include "service/logger/logger.h"
#include "service/ops/metrics.h"

namespace rowlark::service::flow::js {
namespace {

using Clock = std::chrono::steady_clock;

// Reads of the wall clock by JavaScript on this thread (Date, and all that builds on it). A library
// call on literals that read none gives the same value every time (no listed call draws a random
// number), so its outcome can be kept.
thread_local uint64_t clock_reads = 0;

// V8's own platform, counting the clock reads that JavaScript's Date makes through it.
class ClockCountingPlatform final : public v8::Platform {
 public:
  explicit ClockCountingPlatform(std::unique_ptr<v8::Platform> inner) : inner_(std::move(inner)) {}

  double CurrentClockTimeMillis() override {
    ++clock_reads;
    return inner_->CurrentClockTimeMillis();
  }

  v8::PageAllocator* GetPageAllocator() override { return inner_->GetPageAllocator(); }
  v8::ZoneBackingAllocator* GetZoneBackingAllocator() override { return inner_->GetZoneBackingAllocator(); }
  void OnCriticalMemoryPressure() override { inner_->OnCriticalMemoryPressure(); }
  bool OnCriticalMemoryPressure(size_t length) override { return inner_->OnCriticalMemoryPressure(length); }
  int NumberOfWorkerThreads() override { return inner_->NumberOfWorkerThreads(); }
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner(v8::Isolate* iso) override {
    return inner_->GetForegroundTaskRunner(iso);
  }
  void CallOnWorkerThread(std::unique_ptr<v8::Task> task) override { inner_->CallOnWorkerThread(std::move(task)); }
  void CallBlockingTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallBlockingTaskOnWorkerThread(std::move(task));
  }
  void CallLowPriorityTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallLowPriorityTaskOnWorkerThread(std::move(task));
  }
  void CallDelayedOnWorkerThread(std::unique_ptr<v8::Task> task, double delay_in_seconds) override {
    inner_->CallDelayedOnWorkerThread(std::move(task), delay_in_seconds);
  }
  bool IdleTasksEnabled(v8::Isolate* iso) override { return inner_->IdleTasksEnabled(iso); }
  std::unique_ptr<v8::JobHandle> PostJob(v8::TaskPriority priority, std::unique_ptr<v8::JobTask> task) override {
    return inner_->PostJob(priority, std::move(task));
  }
  double MonotonicallyIncreasingTime() override { return inner_->MonotonicallyIncreasingTime(); }
  StackTracePrinter GetStackTracePrinter() override { return inner_->GetStackTracePrinter(); }
  v8::TracingController* GetTracingController() override { return inner_->GetTracingController(); }
  void DumpWithoutCrashing() override { inner_->DumpWithoutCrashing(); }
  v8::HighAllocationThroughputObserver* GetHighAllocationThroughputObserver() override {
    return inner_->GetHighAllocationThroughputObserver();
  }

 private:
  std::unique_ptr<v8::Platform> inner_;
};

// The process's platform, made by StartV8 and never freed.
ClockCountingPlatform* clock_platform = nullptr;

// The clock as JavaScript's Date.now() reads it (before flooring).
double DateNow() { return clock_platform->CurrentClockTimeMillis(); }

// V8 starts once per process and cannot start again after it is disposed, so the platform lives as
// long as the process; engines dispose their isolates themselves.
Status StartV8() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Settings strings need no WebAssembly, and its memory would escape the heap limit. Every
    // context is new, so a regular expression runs a few times at most: compiling it to machine
    // code (or optimising its bytecode) costs more than interpreting it; this halves the cost of a
    // typical Moment.js call.
    v8::V8::SetFlagsFromString("--no-expose-wasm --regexp-interpret-all --no-regexp-peephole-optimization");
    v8::V8::InitializeICU();
    clock_platform = new ClockCountingPlatform(v8::platform::NewDefaultPlatform(2));
    v8::V8::InitializePlatform(clock_platform);
    v8::V8::Initialize();
  });
  return {};
}

v8::Local<v8::String> Str(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

// "TypeError: x is not a function at <eval>:1:5".
std::string Describe(v8::Isolate* iso, v8::Local<v8::Context> ctx, const v8::TryCatch& caught) {
  std::string text;
  {
    v8::TryCatch nested(iso);  // a throwing toString must not leave an exception behind
    v8::String::Utf8Value value(iso, caught.Exception());
    text = *value != nullptr ? std::string(*value, value.length()) : "exception";
  }
  v8::Local<v8::Message> message = caught.Message();
  if (!message.IsEmpty()) {
    int line = message->GetLineNumber(ctx).FromMaybe(0);
    int column = message->GetStartColumn(ctx).FromMaybe(0) + 1;
    v8::String::Utf8Value file(iso, message->GetScriptResourceName());
    const std::string_view name = *file != nullptr ? *file : "<eval>";
    if (line > 0) text += fmt::format(" at {}:{}:{}", name, line, column);
  }
  return text;
}

}  // namespace

// One thread's isolate. The fields below `escalated` are guarded by Impl::mu.
struct Slot {
  v8::Isolate* isolate = nullptr;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  // Made from the full snapshot context and kept with the isolate; only pure programs run in it.
  v8::Global<v8::Context> shared;
  std::unique_ptr<v8::MicrotaskQueue> shared_microtasks;
  // Also from the full snapshot context and kept: only library calls free of effects run in it.
  v8::Global<v8::Context> library;
  std::unique_ptr<v8::MicrotaskQueue> library_microtasks;
  // Outcomes by text of pure programs, syntax errors, and the primitive values of library calls
  // that read no clock. None depends on anything but the text (what a pure program or such a call
  // sees of its long-lived context never changes), so a text met again is answered without the
  // isolate. Used only by the slot's thread.
  struct Known {
    Result<json::Value> result;
    Tier tier;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Known, TextHash, std::equal_to<>> known;
  // Set when a program in a lean (or the shared) context came to what sets it apart from a full
  // one: the value of a global it lacks, code from a string, a stack trace.
  bool escalated = false;
  // True while a lean context runs for a choosing evaluation: its stand-ins for the missing globals
  // then escalate (see StandInGet).
  bool watching = false;
  bool running = false;
  Clock::time_point deadline;
  bool timed_out = false;
  const Context* caller = nullptr;  // the run's context
  bool caller_ended = false;         // the run was ended because `caller` was done
  // Ends the run when `caller` ends; set and cleared by the running thread, outside Impl::mu.
  std::optional<Context::OnDone> caller_watch;
  std::atomic<bool> heap_exceeded{false};
};

namespace {

// Ends the run of `iso` and has the evaluation run again in a full context.
void Escalate(v8::Isolate* iso) noexcept {
  static_cast<Slot*>(iso->GetData(0))->escalated = true;
  iso->TerminateExecution();
}

// As Escalate, but only while the isolate is watching: not while the snapshot is built, nor when a
// test forces the tier (the stand-ins then read as undefined).
void EscalateIfWatching(v8::Isolate* iso) noexcept {
  auto* slot = static_cast<Slot*>(iso->GetData(0));
  if (slot != nullptr && slot->watching) Escalate(iso);
}

// The global object of a lean context holds, for each global of the full context it lacks, a
// stand-in that JavaScript sees as the same plain data property (writable, enumerable,
// configurable) in the same place among the global object's names. Whoever reads or writes its
// value, by any route (a free name, `typeof`, the global object reached through a getter or a
// built-in that returns its receiver, a property descriptor, Object.values), escalates; listing
// the names, `in`, hasOwnProperty, `delete`, freezing and redefining it need no value and end as
// in the full context. Being an own property, it also hides whatever a program puts under the
// same name on Object.prototype, which a library's free names (Moment.js's locale loader reads
// `require`) would otherwise find. The lookups of the globals a lean context has cost nothing more.
// (An interceptor on the whole global object would be visible: V8 refuses to freeze, seal or make
// non-extensible an object that has one.)
void StandInGet(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) noexcept {
  EscalateIfWatching(info.GetIsolate());
}
void StandInSet(v8::Local<v8::Name>, v8::Local<v8::Value>,
                const v8::PropertyCallbackInfo<void>& info) noexcept {
  EscalateIfWatching(info.GetIsolate());
}

// What a snapshot holding stand-ins refers to outside itself; null-terminated.
const intptr_t kExternalReferences[] = {reinterpret_cast<intptr_t>(StandInGet),
                                        reinterpret_cast<intptr_t>(StandInSet), 0};

// Adds the stand-ins for `names`, in this order, to the global object of `ctx`.
bool AddStandIns(v8::Local<v8::Context> ctx, std::initializer_list<std::string_view> names) {
  v8::Isolate* iso = ctx->GetIsolate();
  for (std::string_view name : names) {
    v8::Local<v8::String> key;
    if (!v8::String::NewFromUtf8(iso, name.data(), v8::NewStringType::kInternalized,
                                 static_cast<int>(name.size()))
             .ToLocal(&key) ||
        !ctx->Global()->SetNativeDataProperty(ctx, key, StandInGet, StandInSet).FromMaybe(false)) {
      return false;
    }
  }
  return true;
}

}  // namespace

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  Options options;
  std::string module_root;  // the real path of options.moduleDir
  v8::StartupData blob{nullptr, 0};

  Mutex mu;
  CondVar wake;
  std::vector<std::unique_ptr<Slot>> slots GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::atomic<bool> closed{false};  // `stopping`, readable without the lock
  bool watchdog_idle GUARDED_BY(mu) = false;  // waiting without a deadline: an Arm must wake it
  std::thread watchdog;
  // V8's local time zone, asked once: where its offset is fixed over a chain's dates, the common
  // Moment.js calls on literals are answered without running them (MomentCallNative). Written
  // once under `zone_checked`, read only after it.
  std::once_flag zone_checked;
  std::shared_ptr<const LocalZone> local_zone;

  ~Impl() NO_THREAD_SAFETY_ANALYSIS {  // the watchdog is joined: nothing else sees `slots`
    Stop();
    for (auto& slot : slots) DisposeIsolate(*slot);
    delete[] blob.data;
  }

  void Stop() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      stopping = true;
      closed = true;
    }
    wake.NotifyAll();
    if (watchdog.joinable()) watchdog.join();
  }

  static size_t NearHeapLimit(void* data, size_t current_limit, size_t initial_limit) noexcept {
    auto* slot = static_cast<Slot*>(data);
    slot->heap_exceeded = true;
    slot->isolate->TerminateExecution();
    // Without more room V8 ends the process; the evaluation stops at its next interrupt check and
    // the isolate is replaced afterwards. The room must hold the allocation under way, which one
    // object (a flat string, an array's elements) can make as large as 1 GB: held only until the
    // run stops, it costs address space and a short peak, where too little room costs the process.
    return current_limit + std::max<size_t>(initial_limit / 2, (size_t{1} << 30) + (size_t{64} << 20));
  }

  Status NewIsolate(Slot& slot) {
    const std::size_t heap = options.heapLimitMb << 20;
    slot.allocator = NewBudgetAllocator(heap);
    v8::Isolate::CreateParams params;
    params.snapshot_blob = &blob;
    params.external_references = kExternalReferences;
    params.array_buffer_allocator = slot.allocator.get();
    params.constraints.ConfigureDefaultsFromHeapSize(0, heap);
    // Each evaluation leaves its context behind as garbage. A small first old-generation limit
    // collects it early, so freed pages are reused instead of new ones mapped (and the process
    // stays small); V8 raises the limit itself when live data needs it.
    params.constraints.set_initial_old_generation_size_in_bytes(std::min(heap / 2, size_t{16} << 20));
    slot.isolate = v8::Isolate::New(params);
    if (slot.isolate == nullptr) return Fail("js: cannot create an isolate", errors::Code::kInternal);
    slot.isolate->AddNearHeapLimitCallback(NearHeapLimit, &slot);
    slot.isolate->SetData(0, &slot);
    slot.isolate->SetModifyCodeGenerationFromStringsCallback(RefuseCodeGeneration);
    slot.heap_exceeded = false;
    return {};
  }

  // Consulted only in contexts that disallow code generation: the lean and the shared ones.
  static v8::ModifyCodeGenerationFromStringsResult RefuseCodeGeneration(v8::Local<v8::Context> ctx,
                                                                        v8::Local<v8::Value>,
                                                                        bool) noexcept {
    Escalate(ctx->GetIsolate());
    return {};
  }
  // Installed only while a lean context runs: a stack trace can hand out the global object.
  static v8::MaybeLocal<v8::Value> RefuseStackTrace(v8::Local<v8::Context> ctx,
                                                    v8::Local<v8::Value>,
                                                    v8::Local<v8::Array>) noexcept {
    v8::Isolate* iso = ctx->GetIsolate();
    Escalate(iso);
    // V8 expects an exception here; the termination that follows ends the run anyway.
    iso->ThrowException(v8::Exception::Error(Str(iso, "stack trace needs the libraries")));
    return {};
  }

  static void DisposeIsolate(Slot& slot) {
    if (slot.isolate == nullptr) return;
    slot.shared.Reset();
    slot.shared_microtasks.reset();
    slot.library.Reset();
    slot.library_microtasks.reset();
    slot.isolate->Dispose();
    slot.isolate = nullptr;
    slot.allocator.reset();
  }

  // Ends runs that pass their time limit. A caller's context that ends ends its run through
  // the slot's caller_watch instead.
  void Watch() EXCLUDES(mu) {
    MutexLock lock(mu);
    while (!stopping) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto& slot : slots) {
        if (!slot->running || slot->timed_out || slot->caller_ended) continue;
        if (slot->deadline <= now) {
          slot->timed_out = true;
          slot->isolate->TerminateExecution();
        } else {
          next = std::min(next, slot->deadline);
        }
      }
      if (next == Clock::time_point::max()) {
        watchdog_idle = true;
        wake.Wait(lock);
        watchdog_idle = false;
      } else {
        (void)wake.WaitUntil(lock, next);
      }
    }
  }

  // Called once when the context of the run in `slot` ends (at once, on the running thread, when
  // it already has).
  void EndForCaller(Slot& slot) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (!slot.running || slot.timed_out || slot.caller_ended) return;
    slot.caller_ended = true;
    slot.isolate->TerminateExecution();
  }

  // Deadlines only grow, so a watchdog that sleeps until an earlier one needs no wake-up: it
  // finds this run when it wakes. That keeps a context switch off every evaluation.
  // False once the engine is closed: nothing would bound the run.
  bool Arm(Slot& slot, const Context* caller) EXCLUDES(mu) {
    bool notify;
    {
      MutexLock lock(mu);
      if (stopping) return false;
      slot.running = true;
      slot.timed_out = false;
      slot.caller_ended = false;
      slot.caller = caller;
      slot.deadline = Clock::now() + options.timeout;
      notify = watchdog_idle;
    }
    if (notify) wake.NotifyOne();
    if (caller != nullptr) slot.caller_watch.emplace(*caller, [this, &slot] { EndForCaller(slot); });
    return true;
  }

  // Lets another run follow one that ended early (an escalation, or an object value from the
  // shared context), with a time budget of its own: the termination that ended the first is
  // cleared, the time limit counted afresh. False when the caller's context ended the run or the
  // engine is closing (that must stand).
  bool Rearm(Slot& slot) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (slot.caller_ended || stopping) return false;
    slot.timed_out = false;
    slot.deadline = Clock::now() + options.timeout;
    slot.isolate->CancelTerminateExecution();
    return true;
  }

  // Why the watchdog ended the run, if it did.
  enum class Ended { kNo, kTimeLimit, kCaller };
  Ended Disarm(Slot& slot) EXCLUDES(mu) {
    // First, and outside the lock: a callback under way (it takes the lock) is waited for, and
    // none runs after this.
    slot.caller_watch.reset();
    Ended ended;
    {
      MutexLock lock(mu);
      slot.running = false;
      ended = slot.timed_out ? Ended::kTimeLimit : slot.caller_ended ? Ended::kCaller : Ended::kNo;
      slot.caller = nullptr;
    }
    // The watchdog only terminates a running slot, so after this no stale termination is pending.
    slot.isolate->CancelTerminateExecution();
    return ended;
  }

  // Bounds of Slot::known: short texts with primitive values of no more than as many bytes, and
  // a full table starts again.
  static constexpr size_t kKnownBytes = 256;
  static constexpr size_t kKnownEntries = 1024;
  static void Remember(Slot& slot, std::string_view source, const Result<json::Value>& result, Tier tier) {
    // A run ended from outside (the caller, a limit) has no message and says nothing of the text.
    if (source.size() > kKnownBytes || slot.heap_exceeded || (!result && result.error().Message().empty())) {
      return;
    }
    if (result && (result->is_structured() ||
                   (result->is_string() && result->get_ref<const std::string&>().size() > kKnownBytes))) {
      return;
    }
    if (slot.known.size() >= kKnownEntries) slot.known.clear();
    slot.known.emplace(std::string(source), Slot::Known{result, tier});
  }

  Result<Slot*> SlotForThisThread();
  v8::Local<v8::Context> SharedContext(Slot& slot);
  v8::Local<v8::Context> LibraryContext(Slot& slot);
  v8::Local<v8::Context> LongLivedContext(Slot& slot, v8::Global<v8::Context>& kept,
                                          std::unique_ptr<v8::MicrotaskQueue>& microtasks);
  Result<json::Value> RunFresh(Slot& slot, v8::Local<v8::UnboundScript> unbound, Tier tier);
  Result<json::Value> Evaluate(Slot& slot, std::string_view source, Tier& tier,
                               std::optional<Tier> forced);
  void ReleaseSlot(Slot* slot) EXCLUDES(mu) {
    MutexLock lock(mu);
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->get() == slot) {
        DisposeIsolate(*slot);
        slots.erase(it);
        return;
      }
    }
  }
};

namespace {

// The slots of the calling thread, one per live engine; released when the thread ends.
struct ThreadSlots {
  std::vector<std::pair<std::weak_ptr<Engine::Impl>, Slot*>> entries;
  ~ThreadSlots() {
    for (auto& [owner, slot] : entries) {
      if (auto impl = owner.lock()) impl->ReleaseSlot(slot);
    }
  }
};
thread_local ThreadSlots thread_slots;

}  // namespace

Result<Slot*> Engine::Impl::SlotForThisThread() {
  auto& entries = thread_slots.entries;
  for (auto it = entries.begin(); it != entries.end();) {
    auto owner = it->first.lock();
    if (!owner) {
      it = entries.erase(it);
      continue;
    }
    if (owner.get() == this) {
      Slot* slot = it->second;
      // A replacement after a heap overrun may have failed; try again rather than fail forever.
      if (slot->isolate == nullptr) {
        if (auto made = NewIsolate(*slot); !made) return std::unexpected(made.error());
      }
      return slot;
    }
    ++it;
  }
  auto slot = std::make_unique<Slot>();
  if (auto made = NewIsolate(*slot); !made) return std::unexpected(made.error());
  Slot* raw = slot.get();
  {
    MutexLock lock(mu);
    slots.push_back(std::move(slot));
  }
  entries.emplace_back(weak_from_this(), raw);
  return raw;
}

Options Options::From(const config::Script& settings) {
  Options o;
  if (settings.Timeout > 0) o.timeout = std::chrono::milliseconds(settings.Timeout);
  if (settings.HeapLimit > 0) o.heapLimitMb = static_cast<std::size_t>(settings.HeapLimit);
  o.moduleDir = settings.ModuleDir;
  return o;
}

namespace {

// What a handler warms its library context with: calls on literals, free of effects outside the
// objects they make (each passes IsLibraryCall), reading no clock.
constexpr std::string_view kWarmUpCalls[] = {
    "moment('2000-01-02 03:04:05').subtract(1, 'days').startOf('day').format('YYYY-MM-DD HH:mm:ss')",
    "moment('2000-01-02', 'YYYY-MM-DD').add(1, 'months').endOf('month').valueOf()",
    "_.max([1, 2])",
};

// Indices of the lean contexts in the snapshot; the default context holds both libraries.
constexpr size_t kBareContext = 0;
constexpr size_t kMomentContext = 1;

// The zone of V8's local time: ICU's default zone, which V8's Date uses, when V8's own offsets at
// a few dates agree with it (Intl would name it, but loads megabytes of locale data).
std::shared_ptr<const LocalZone> LocalZoneOfDates(v8::Isolate* iso) {
  auto zone = LocalZone::Default();
  if (zone == nullptr) return nullptr;
  // Winter and summer now, in the 1980s and in the 1950s.
  std::string instants, expected;
  for (const int64_t t : {1767225600000LL, 1782864000000LL, 583718400000LL, -315532800000LL}) {
    const auto offset = zone->FixedOffsetMs(t, t);
    if (!offset) return nullptr;
    instants += (instants.empty() ? "" : ",") + std::to_string(t);
    expected += (expected.empty() ? "" : ",") + std::to_string(*offset);
  }
  const std::string offsets = "[" + instants + "].map(t => -new Date(t).getTimezoneOffset() * 60000).join()";
  v8::Isolate::Scope isolate_scope(iso);
  v8::HandleScope handles(iso);
  v8::Local<v8::Context> ctx;
  if (!v8::Context::FromSnapshot(iso, kBareContext).ToLocal(&ctx)) return nullptr;
  v8::Context::Scope context_scope(ctx);
  v8::TryCatch caught(iso);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> value;
  if (!v8::Script::Compile(ctx, Str(iso, offsets)).ToLocal(&script) || !script->Run(ctx).ToLocal(&value)) {
    return nullptr;
  }
  const v8::String::Utf8Value got(iso, value);
  if (*got == nullptr || std::string_view(*got, static_cast<size_t>(got.length())) != expected) return nullptr;
  return zone;
}

Status LoadInto(v8::Isolate* iso, v8::Local<v8::Context> ctx, bool moment, bool lodash) {
  v8::Context::Scope context_scope(ctx);
  // Loading runs regular expressions, whose last match the legacy RegExp statics show; one match
  // of nothing leaves every context alike.
  std::pair<const char*, std::string_view> parts[] = {{"moment.js", moment ? Moment : ""},
                                                      {"lodash.min.js", lodash ? Lodash : ""},
                                                      {"<init>", "/(?:)/.exec('')"}};
  for (auto [name, text] : parts) {
    if (text.empty()) continue;
    v8::TryCatch caught(iso);
    v8::ScriptOrigin origin(iso, Str(iso, name));
    v8::Local<v8::Script> script;
    if (!v8::Script::Compile(ctx, Str(iso, text), &origin).ToLocal(&script) ||
        script->Run(ctx).IsEmpty()) {
      return Fail(fmt::format("js: loading {}: {}", name, Describe(iso, ctx, caught)),
                  errors::Code::kInternal);
    }
  }
  return {};
}

Result<v8::StartupData> BuildSnapshot() {
  v8::SnapshotCreator creator(kExternalReferences);
  v8::Isolate* iso = creator.GetIsolate();
  {
    v8::HandleScope scope(iso);
    v8::Local<v8::Context> full = v8::Context::New(iso);
    v8::Local<v8::Context> bare = v8::Context::New(iso);
    v8::Local<v8::Context> moment = v8::Context::New(iso);
    for (auto [ctx, with_moment, with_lodash] :
         {std::tuple{full, true, true}, std::tuple{bare, false, false},
          std::tuple{moment, true, false}}) {
      if (auto loaded = LoadInto(iso, ctx, with_moment, with_lodash); !loaded)
        return std::unexpected(loaded.error());
    }
    // Where the libraries' globals would be; `require` follows each new context (see RunFresh).
    if (!AddStandIns(bare, {"moment", "_"}) || !AddStandIns(moment, {"_"})) {
      return Fail("js: cannot define the lean contexts' globals", errors::Code::kInternal);
    }
    creator.SetDefaultContext(full);
    if (creator.AddContext(bare) != kBareContext || creator.AddContext(moment) != kMomentContext) {
      return Fail("js: unexpected snapshot context index", errors::Code::kInternal);
    }
  }
  // Keeping the compiled library code saves compiling it again in every evaluation.
  v8::StartupData blob = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
  if (blob.data == nullptr) return Fail("js: cannot create the startup snapshot", errors::Code::kInternal);
  return blob;
}

// The BigInt as a number when it converts without loss.
std::optional<double> BigIntToNumber(v8::Local<v8::Context> ctx, v8::Local<v8::BigInt> big) {
  bool lossless = false;
  const int64_t small = big->Int64Value(&lossless);
  constexpr int64_t kExact = int64_t{1} << 53;
  if (lossless && small >= -kExact && small <= kExact) return static_cast<double>(small);
  v8::Local<v8::String> text;
  if (!big->ToString(ctx).ToLocal(&text)) return std::nullopt;
  const std::string digits = *v8::String::Utf8Value(ctx->GetIsolate(), text);
  const double d = std::strtod(digits.c_str(), nullptr);
  if (!std::isfinite(d) || fmt::format("{:.0f}", d) != digits) return std::nullopt;
  return d;
}

std::string BigIntLoss(v8::Isolate* iso, v8::Local<v8::Value> big) {
  return fmt::format("RangeError: the BigInt {}n has no exact number value",
                     *v8::String::Utf8Value(iso, big));
}

// JSON.stringify's replacer: undefined members become null like every other undefined value,
// and BigInts numbers when they can.
void Replace(const v8::FunctionCallbackInfo<v8::Value>& info) noexcept {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Value> v = info[1];
  if (v->IsUndefined()) return info.GetReturnValue().SetNull();
  if (!v->IsBigInt()) return info.GetReturnValue().Set(v);
  try {
    auto d = BigIntToNumber(iso->GetCurrentContext(), v.As<v8::BigInt>());
    if (!d) {
      iso->ThrowException(v8::Exception::RangeError(Str(iso, BigIntLoss(iso, v).substr(12))));
      return;
    }
    info.GetReturnValue().Set(*d);
  } catch (...) {
    iso->ThrowException(v8::Exception::RangeError(Str(iso, "BigInt conversion failed")));
  }
}

// The completion value as a JSON value; runs JavaScript (toJSON, getters), so it stays bounded.
// `stringify` is the context's JSON.stringify as it was before the program ran.
Result<json::Value> ToJson(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v,
                           v8::Local<v8::Function> stringify) {
  if (v->IsUndefined() || v->IsNull() || v->IsFunction() || v->IsSymbol()) return json::Value(nullptr);
  if (v->IsBoolean()) return json::Value(v->BooleanValue(iso));
  if (v->IsBigInt()) {
    auto d = BigIntToNumber(ctx, v.As<v8::BigInt>());
    if (!d) return Fail(BigIntLoss(iso, v));
    return json::Value(*d);
  }
  if (v->IsNumber()) {
    const double d = v.As<v8::Number>()->Value();
    if (!std::isfinite(d)) return json::Value(nullptr);
    return json::Value(d);
  }
  if (v->IsString()) {
    v8::String::Utf8Value s(iso, v);
    return json::Value(std::string(*s, s.length()));
  }
  v8::Local<v8::Function> replacer;
  v8::Local<v8::Value> text;
  if (stringify.IsEmpty() || !v8::Function::New(ctx, Replace).ToLocal(&replacer)) {
    return Fail("js: JSON.stringify is not available", errors::Code::kInternal);
  }
  v8::Local<v8::Value> args[] = {v, replacer};
  if (!stringify->Call(ctx, v8::Undefined(iso), 2, args).ToLocal(&text)) {
    return Fail("", errors::Code::kInvalidArgument);
  }
  if (!text->IsString()) return json::Value(nullptr);
  v8::String::Utf8Value s(iso, text);
  if (*s == nullptr) return json::Value(nullptr);
  return json::Unmarshal(std::string_view(*s, s.length()));
}

// Runs the program in `ctx`: its completion value converted, or the failure. With `object` given,
// an object value is not converted and `*object` is set instead.
Result<json::Value> RunIn(v8::Isolate* iso, v8::Local<v8::Context> ctx,
                          v8::Local<v8::UnboundScript> unbound, bool* object) {
  v8::HandleScope handles(iso);
  v8::Context::Scope context_scope(ctx);
  v8::TryCatch caught(iso);
  v8::Local<v8::Function> stringify;
  if (object == nullptr) {
    v8::Local<v8::Value> json, fn;
    if (ctx->Global()->Get(ctx, Str(iso, "JSON")).ToLocal(&json) && json->IsObject() &&
        json.As<v8::Object>()->Get(ctx, Str(iso, "stringify")).ToLocal(&fn) && fn->IsFunction()) {
      stringify = fn.As<v8::Function>();
    }
  }
  v8::Local<v8::Value> value;
  if (!unbound->BindToCurrentContext()->Run(ctx).ToLocal(&value)) {
    return Fail(caught.HasTerminated() ? "" : Describe(iso, ctx, caught));
  }
  if (object != nullptr && value->IsObject()) {
    *object = true;
    return json::Value(nullptr);
  }
  auto result = ToJson(iso, ctx, value, stringify);
  if (!result && !caught.HasTerminated() && caught.HasCaught())
    result = Fail(Describe(iso, ctx, caught));
  return result;
}

}  // namespace

Result<std::shared_ptr<Engine>> Engine::Create(Options options) {
  if (auto started = StartV8(); !started) return std::unexpected(started.error());
  auto impl = std::make_shared<Impl>();
  if (!options.moduleDir.empty()) {
    char real[PATH_MAX];
    if (realpath(options.moduleDir.c_str(), real) == nullptr) {
      return Fail(
          fmt::format("js: module directory {}: {}", options.moduleDir, std::strerror(errno)),
          errors::Code::kInvalidArgument);
    }
    impl->module_root = real;
  }
  impl->options = std::move(options);
  auto blob = BuildSnapshot();
  if (!blob) return std::unexpected(blob.error());
  impl->blob = *blob;
  impl->watchdog = std::thread([raw = impl.get()] { raw->Watch(); });
  return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::~Engine() = default;

void Engine::Close() { impl_->Stop(); }

Status Engine::Warm() {
  if (impl_->closed.load()) return Fail("js: the engine is closed", errors::Code::kUnavailable);
  auto got = impl_->SlotForThisThread();
  if (!got) return std::unexpected(got.error());
  if (!impl_->options.tiers) return {};
  Slot& slot = **got;
  v8::Isolate::Scope isolate_scope(slot.isolate);
  v8::HandleScope scope(slot.isolate);
  if (impl_->SharedContext(slot).IsEmpty() || impl_->LibraryContext(slot).IsEmpty())
    return Fail("js: cannot create a context", errors::Code::kInternal);
  if (!impl_->Arm(slot, nullptr)) return Fail("js: the engine is closed", errors::Code::kUnavailable);
  Status warmed;
  for (std::string_view call : kWarmUpCalls) {
    if (!IsLibraryCall(call)) {
      warmed = Fail(fmt::format("js: warm-up call {} is not a library call", call), errors::Code::kInternal);
      break;
    }
    // The path a job's library call takes: the library context, renewed after a failure.
    Tier tier;
    if (auto ran = impl_->Evaluate(slot, call, tier, std::nullopt); !ran) {
      warmed = Fail(fmt::format("js: warm-up call {} failed: {}", call, ran.error().Message()),
                    errors::Code::kInternal);
      break;
    }
  }
  (void)impl_->Disarm(slot);
  return warmed;
}

const Options& Engine::options() const { return impl_->options; }

bool Engine::AnswersMomentCallsForTest() const {
  // Only after the first evaluation, which sets the zone under the once flag.
  return impl_->local_zone != nullptr;
}

v8::Local<v8::Context> Engine::Impl::SharedContext(Slot& slot) {
  return LongLivedContext(slot, slot.shared, slot.shared_microtasks);
}

v8::Local<v8::Context> Engine::Impl::LibraryContext(Slot& slot) {
  return LongLivedContext(slot, slot.library, slot.library_microtasks);
}

v8::Local<v8::Context> Engine::Impl::LongLivedContext(Slot& slot, v8::Global<v8::Context>& kept,
                                                      std::unique_ptr<v8::MicrotaskQueue>& queue) {
  v8::Isolate* iso = slot.isolate;
  if (!kept.IsEmpty()) return kept.Get(iso);
  auto microtasks = v8::MicrotaskQueue::New(iso, v8::MicrotasksPolicy::kExplicit);
  v8::Local<v8::Context> ctx = v8::Context::New(iso, nullptr, {}, {}, {}, microtasks.get());
  if (ctx.IsEmpty()) return ctx;
  // What runs here cannot reach code generation; should it, it is run again elsewhere.
  ctx->AllowCodeGenerationFromStrings(false);
  {
    v8::Context::Scope context_scope(ctx);
    InstallRequire(ctx, module_root);
  }
  kept.Reset(iso, ctx);
  queue = std::move(microtasks);
  return ctx;
}

Result<json::Value> Engine::Impl::RunFresh(Slot& slot, v8::Local<v8::UnboundScript> unbound,
                                           Tier tier) {
  v8::Isolate* iso = slot.isolate;
  // The run's handles (its context and all it holds) go with it, before any run that follows.
  v8::HandleScope handles(iso);
  // Promise jobs of an evaluation die with it instead of running in the next one.
  auto microtasks = v8::MicrotaskQueue::New(iso, v8::MicrotasksPolicy::kExplicit);
  const bool lean = tier != Tier::kFull;
  v8::Local<v8::Context> ctx;
  if (lean) {
    const size_t index = tier == Tier::kBare ? kBareContext : kMomentContext;
    ctx = v8::Context::FromSnapshot(iso, index, {}, nullptr, {}, microtasks.get()).FromMaybe(ctx);
  } else {
    ctx = v8::Context::New(iso, nullptr, {}, {}, {}, microtasks.get());
  }
  if (ctx.IsEmpty()) return Fail("js: cannot create a context", errors::Code::kInternal);
  if (!lean) {
    v8::Context::Scope context_scope(ctx);
    InstallRequire(ctx, module_root);
    return RunIn(iso, ctx, unbound, nullptr);
  }
  // A lean context lacks globals of the full one, which their stand-ins (see StandInGet), code
  // from a string or a stack trace could tell: each makes the program run again with the
  // libraries. `require` is the last global of a full context, so its stand-in comes last too.
  if (!AddStandIns(ctx, {"require"})) return Fail("js: cannot create a context", errors::Code::kInternal);
  ctx->AllowCodeGenerationFromStrings(false);
  iso->SetPrepareStackTraceCallback(RefuseStackTrace);
  auto result = RunIn(iso, ctx, unbound, nullptr);
  iso->SetPrepareStackTraceCallback(nullptr);
  return result;
}

Result<json::Value> Engine::Impl::Evaluate(Slot& slot, std::string_view source, Tier& tier,
                                           std::optional<Tier> forced) {
  v8::Isolate* iso = slot.isolate;
  if (source.size() >= INT_MAX - 2) return Fail("js: program too long", errors::Code::kInvalidArgument);
  const bool choosing = options.tiers && !forced;
  v8::Local<v8::Context> shared = SharedContext(slot);
  if (shared.IsEmpty()) return Fail("js: cannot create a context", errors::Code::kInternal);

  // The string follows ";" and a line break, as it follows the libraries' texts: a string literal
  // at its start is no directive ("use strict"), and "-->" at its start opens a comment. The line
  // offset makes the string's first line line 1, its columns its own.
  std::string program;
  program.reserve(source.size() + 2);
  program.append(";\n").append(source);
  v8::Local<v8::UnboundScript> unbound;
  {
    // Compiling needs a context only for the SyntaxError it may make; the script binds to any.
    v8::Context::Scope context_scope(shared);
    v8::TryCatch caught(iso);
    v8::ScriptCompiler::Source code(Str(iso, program), v8::ScriptOrigin(iso, Str(iso, "<eval>"), -1));
    if (!v8::ScriptCompiler::CompileUnboundScript(iso, &code).ToLocal(&unbound)) {
      tier = Tier::kNotCompiled;
      Result<json::Value> failed = Fail(caught.HasTerminated() ? "" : Describe(iso, shared, caught));
      if (choosing) Remember(slot, source, failed, tier);
      return failed;
    }
  }
  slot.escalated = false;
  if (forced) {
    tier = *forced;
    if (tier == Tier::kShared) return RunIn(iso, shared, unbound, nullptr);
    return RunFresh(slot, unbound, tier);
  }
  bool escalated = false;
  if (options.tiers && IsLibraryCall(source)) {
    // Reported as the new context it stands for, whose result it gives.
    tier = LibrariesNamed(source) == Reach::kMoment ? Tier::kMoment : Tier::kFull;
    v8::Local<v8::Context> library = LibraryContext(slot);
    if (library.IsEmpty()) return Fail("js: cannot create a context", errors::Code::kInternal);
    const uint64_t clock_before = clock_reads;
    auto result = RunIn(iso, library, unbound, nullptr);
    // A run ended half-way (an exception, a limit, the caller) may have left a library's cache
    // half-made: the next call gets a new context.
    if (!result) slot.library.Reset();
    if (!slot.escalated) {
      // A call that read the clock may give another value next time.
      if (choosing && result && clock_reads == clock_before) Remember(slot, source, result, tier);
      return result;
    }
    if (slot.heap_exceeded || !Rearm(slot)) return result;
    escalated = true;
  } else if (options.tiers && IsPure(source)) {
    tier = Tier::kShared;
    bool object = false;
    auto result = RunIn(iso, shared, unbound, &object);
    if (slot.escalated) {
      slot.shared.Reset();  // it may no longer be as new
      if (slot.heap_exceeded || !Rearm(slot)) return result;
      escalated = true;
    } else if (!object) {
      if (choosing) Remember(slot, source, result, tier);
      return result;
    } else if (!Rearm(slot)) {
      return result;
    }
  }
  const Reach reach = options.tiers ? LibrariesNamed(source) : Reach::kBoth;
  if (reach != Reach::kBoth && !escalated) {
    tier = reach == Reach::kNone ? Tier::kBare : Tier::kMoment;
    slot.watching = true;
    auto result = RunFresh(slot, unbound, tier);
    slot.watching = false;
    // An escalated run that outgrew the heap is run again in a new isolate (see Run).
    if (!slot.escalated || slot.heap_exceeded || !Rearm(slot)) return result;
  }
  tier = Tier::kFull;
  slot.escalated = false;
  return RunFresh(slot, unbound, tier);
}

Result<json::Value> Engine::EvalInForTest(std::string_view source, Tier tier) {
  if (tier == Tier::kNotCompiled)
    return Fail("js: not a place to run", errors::Code::kInvalidArgument);
  return Run(source, nullptr, tier, nullptr);
}

Result<json::Value> Engine::Eval(std::string_view source, Tier* tier_out, const Context* ctx) {
  if (ctx != nullptr && ctx->Done()) return Fail(*ctx->Err());
  return Run(source, tier_out, {}, ctx);
}

Result<json::Value> Engine::Run(std::string_view source, Tier* tier_out,
                                std::optional<Tier> forced, const Context* ctx) {
  auto got = impl_->SlotForThisThread();
  if (!got) return std::unexpected(got.error());
  Slot& slot = **got;

  const auto started = Clock::now();
  // A text whose outcome is known, or a Moment.js chain computed here, needs neither the isolate
  // nor the watchdog.
  if (impl_->options.tiers && !forced && !impl_->closed.load()) {
    if (auto it = slot.known.find(source); it != slot.known.end()) {
      if (tier_out != nullptr) *tier_out = it->second.tier;
      ops::metrics::Evaluation(it->second.result ? "value" : "failed",
                               std::chrono::duration<double>(Clock::now() - started).count());
      return it->second.result;
    }
    std::call_once(impl_->zone_checked, [&] { impl_->local_zone = LocalZoneOfDates(slot.isolate); });
    if (impl_->local_zone != nullptr) {
      if (auto value = MomentCallNative(source, DateNow, *impl_->local_zone); value && IsLibraryCall(source)) {
        if (tier_out != nullptr) {
          *tier_out = LibrariesNamed(source) == Reach::kMoment ? Tier::kMoment : Tier::kFull;
        }
        ops::metrics::Evaluation("value", std::chrono::duration<double>(Clock::now() - started).count());
        return *std::move(value);
      }
    }
  }
  Result<json::Value> result;
  Tier tier = Tier::kFull;
  Impl::Ended ended;
  bool heap_limit = false;
  for (std::optional<Tier> place = forced;;) {
    {
      v8::Isolate::Scope isolate_scope(slot.isolate);
      v8::HandleScope scope(slot.isolate);
      if (!impl_->Arm(slot, ctx)) return Fail("js: the engine is closed", errors::Code::kUnavailable);
      result = impl_->Evaluate(slot, source, tier, place);
      ended = impl_->Disarm(slot);
    }
    heap_limit = slot.heap_exceeded;
    if (!heap_limit) break;
    // A lean run that escalated and then outgrew the heap tells nothing of a full one, which runs
    // next with a heap of its own.
    const bool again = slot.escalated && !place && ended != Impl::Ended::kCaller;
    // The limit was raised to let V8 unwind; a fresh isolate restores it.
    Impl::DisposeIsolate(slot);
    if (auto made = impl_->NewIsolate(slot); !made) {
      logger::Errorf("{}", made.error().Message());
      break;
    }
    if (!again) break;
    place = Tier::kFull;
  }
  if (tier_out != nullptr) *tier_out = tier;
  std::string_view outcome = "failed";
  if (heap_limit) {
    result = Fail(fmt::format("heap limit of {} MB reached", impl_->options.heapLimitMb));
    outcome = "heap_limit";
  } else if (ended == Impl::Ended::kTimeLimit) {
    result = Fail(fmt::format("time limit of {} ms exceeded", impl_->options.timeout.count()),
                  errors::Code::kTimeout);
    outcome = "time_limit";
  } else if (ended == Impl::Ended::kCaller) {
    result = Fail(*ctx->Err());
  } else if (!result && result.error().Message().empty()) {
    result = Fail("execution terminated");
  } else if (result) {
    outcome = "value";
  }
  ops::metrics::Evaluation(outcome, std::chrono::duration<double>(Clock::now() - started).count());
  return result;
}

std::string_view TierName(Tier tier) {
  switch (tier) {
    case Tier::kNotCompiled:
      return "not-compiled";
    case Tier::kShared:
      return "shared";
    case Tier::kBare:
      return "bare";
    case Tier::kMoment:
      return "moment";
    case Tier::kFull:
      return "full";
  }
  return "?";
}

Result<Component<std::shared_ptr<Engine>>> NewEngine(const config::Script& settings) {
  auto engine = Engine::Create(Options::From(settings));
  if (!engine) return std::unexpected(engine.error());
  Cleanup cleanup = [raw = engine->get()] { raw->Close(); };
  return Component<std::shared_ptr<Engine>>{std::move(*engine), std::move(cleanup)};
}

}  // namespace rowlark::service::flow::js
