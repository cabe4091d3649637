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
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <libplatform/libplatform.h>
#include <unicode/ucal.h>
#include <unicode/ustring.h>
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

// Reads of the wall clock (Date, and all that builds on it) and draws of random numbers
// (Math.random, and all that builds on it: Lodash keeps Math.random as it finds it while loading)
// by JavaScript on this thread. A run in a new context that made neither depends only on its text
// and the zone, so its outcome can be kept.
thread_local uint64_t clock_reads = 0;
thread_local uint64_t random_draws = 0;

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
    // Settings strings need no WebAssembly, and its memory would escape the heap limit. Nearly every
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

// The libraries' part of the one program: the Moment.js text, ";" and a line break, the Lodash
// text, ";" and a line break. The string follows it on a line of its own.
struct LibraryPart {
  std::string text;
  int moment_lines = 0;  // lines of the Moment.js text and its ";"
  int lines = 0;         // lines before the string's first
};
const LibraryPart& Libraries() {
  static const LibraryPart part = [] {
    LibraryPart p;
    p.text.reserve(Moment.size() + Lodash.size() + 4);
    p.text.append(Moment).append(";\n").append(Lodash).append(";\n");
    p.moment_lines = static_cast<int>(std::count(Moment.begin(), Moment.end(), '\n')) + 1;
    p.lines = static_cast<int>(std::count(p.text.begin(), p.text.end(), '\n'));
    return p;
  }();
  return part;
}

// The name of the one program's script, in stack traces as in messages.
constexpr std::string_view kScriptName = "<eval>";

// "TypeError: x is not a function at <eval>:1:5": positions in the one program are told within
// its part, the string's lines counted from its first.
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
    std::string_view name = *file != nullptr ? *file : kScriptName;
    if (name == kScriptName) {
      const LibraryPart& libs = Libraries();
      if (line > libs.lines) {
        line -= libs.lines;
      } else if (line > libs.moment_lines) {
        name = "lodash.min.js";
        line -= libs.moment_lines;
      } else {
        name = "moment.js";
      }
    }
    if (line > 0) text += fmt::format(" at {}:{}:{}", name, line, column);
  }
  return text;
}

// Math.random of every context the engine runs strings in, defined before the libraries load: a
// uniform double in [0, 1) as V8's own gives, counted (see random_draws).
void CountedRandom(const v8::FunctionCallbackInfo<v8::Value>& info) noexcept {
  thread_local std::mt19937_64 bits{std::random_device{}()};
  ++random_draws;
  info.GetReturnValue().Set(static_cast<double>(bits() >> 11) * 0x1.0p-53);
}

// What the snapshot refers to outside itself; null-terminated.
const intptr_t kExternalReferences[] = {reinterpret_cast<intptr_t>(CountedRandom), 0};

bool InstallCountedRandom(v8::Local<v8::Context> ctx) {
  v8::Isolate* iso = ctx->GetIsolate();
  auto made = v8::FunctionTemplate::New(iso, CountedRandom, {}, {}, 0, v8::ConstructorBehavior::kThrow);
  made->RemovePrototype();
  v8::Local<v8::Function> random;
  v8::Local<v8::Value> math;
  if (!made->GetFunction(ctx).ToLocal(&random) || !ctx->Global()->Get(ctx, Str(iso, "Math")).ToLocal(&math) ||
      !math->IsObject()) {
    return false;
  }
  random->SetName(Str(iso, "random"));
  return math.As<v8::Object>()->Set(ctx, Str(iso, "random"), random).FromMaybe(false);
}

// The snapshot's context without the libraries, in which nothing ran; its default context is the
// one after the libraries.
constexpr size_t kBareContext = 0;

// An isolate is replaced after this many evaluations, whatever V8 keeps per isolate (compiled
// scripts, interned strings: both collected as garbage in any case) then goes with it.
constexpr uint64_t kRunsPerIsolate = 50000;

// How a result was reached, for people (see Engine::Eval).
constexpr std::string_view kRouteRemembered = "remembered: the outcome of the same text in a new context";
constexpr std::string_view kRouteNative = "computed natively: a Moment.js chain, run by no script";
constexpr std::string_view kRouteNotCompiled = "a syntax error, found before anything ran";
constexpr std::string_view kRouteShared = "a pure expression, in the thread's long-lived context";
constexpr std::string_view kRouteNew = "a new context, after the libraries";
constexpr std::string_view kRouteOneProgram = "the whole program text, in a new context";

// The ICU default zone's id, which V8's Date uses.
std::string ZoneId() {
  std::array<UChar, 128> id{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucal_getDefaultTimeZone(id.data(), static_cast<int32_t>(id.size()), &status);
  if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(id.size())) return "?";
  std::string out;
  for (int32_t i = 0; i < n; ++i) out += id[i] < 0x80 ? static_cast<char>(id[i]) : '?';
  return out;
}

}  // namespace

// One thread's isolate. The fields below `escalated` are guarded by Impl::mu.
struct Slot {
  v8::Isolate* isolate = nullptr;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  // Made from the snapshot and kept with the isolate; only pure programs (IsPure) run in it.
  v8::Global<v8::Context> shared;
  std::unique_ptr<v8::MicrotaskQueue> shared_microtasks;
  // A context of the snapshot without the libraries, kept for compiling: syntax errors are made
  // there, and nothing runs in it.
  v8::Global<v8::Context> compiling;
  uint64_t runs = 0;  // evaluations in this isolate
  // Outcomes of runs in a new context that read neither clock nor random numbers nor a module,
  // and syntax errors: functions of the text and the zone, so a text met again is answered without the
  // isolate. Keyed by text, for the zone `known_zone` (the whole table goes when the zone is
  // another). Bounded by kKnown*; used only by the slot's thread.
  struct Known {
    Result<json::Value> result;
    size_t bytes;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Known, TextHash, std::equal_to<>> known;
  size_t known_bytes = 0;
  std::string known_zone;
  // Set when a program in the shared context came to code generation from a string (a pure
  // program cannot: this only guards the grammar); it then runs again in a new context.
  bool escalated = false;
  bool running = false;
  Clock::time_point deadline;
  bool timed_out = false;
  const Context* caller = nullptr;  // the run's context
  bool caller_ended = false;         // the run was ended because `caller` was done
  // Ends the run when `caller` ends; set and cleared by the running thread, outside Impl::mu.
  std::optional<Context::OnDone> caller_watch;
  std::atomic<bool> heap_exceeded{false};
};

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
    slot.runs = 0;
    // The zone V8's Date of this isolate uses: the remembered outcomes are those of that zone.
    if (std::string zone = ZoneId(); zone != slot.known_zone) {
      slot.known.clear();
      slot.known_bytes = 0;
      slot.known_zone = std::move(zone);
    }
    return {};
  }

  // Consulted only in contexts that disallow code generation: the shared one.
  static v8::ModifyCodeGenerationFromStringsResult RefuseCodeGeneration(v8::Local<v8::Context> ctx,
                                                                        v8::Local<v8::Value>,
                                                                        bool) noexcept {
    v8::Isolate* iso = ctx->GetIsolate();
    static_cast<Slot*>(iso->GetData(0))->escalated = true;
    iso->TerminateExecution();
    return {};
  }

  static void DisposeIsolate(Slot& slot) {
    if (slot.isolate == nullptr) return;
    slot.shared.Reset();
    slot.shared_microtasks.reset();
    slot.compiling.Reset();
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


  // Bounds of Slot::known: the texts and values kept, one by one and together; a table that would
  // grow past them starts again.
  static constexpr size_t kKnownTextBytes = 4096;
  static constexpr size_t kKnownValueBytes = 4096;
  static constexpr size_t kKnownEntries = 4096;
  static constexpr size_t kKnownBytes = size_t{4} << 20;
  static void Remember(Slot& slot, std::string_view source, const Result<json::Value>& result) {
    // A run ended from outside (the caller, a limit) has no message and says nothing of the text.
    if (source.size() > kKnownTextBytes || (!result && result.error().Message().empty())) return;
    size_t value_bytes = 0;
    if (!result) {
      value_bytes = result.error().Message().size();
    } else if (result->is_string()) {
      value_bytes = result->get_ref<const std::string&>().size();
    } else if (result->is_structured()) {
      value_bytes = json::Marshal(*result).value_or(std::string(kKnownValueBytes + 1, ' ')).size();
    }
    if (value_bytes > kKnownValueBytes) return;
    const size_t bytes = source.size() + value_bytes + 64;
    if (slot.known.size() >= kKnownEntries || slot.known_bytes + bytes > kKnownBytes) {
      slot.known.clear();
      slot.known_bytes = 0;
    }
    if (slot.known.emplace(std::string(source), Slot::Known{result, bytes}).second) {
      slot.known_bytes += bytes;
    }
  }

  Result<Slot*> SlotForThisThread();
  v8::Local<v8::Context> SharedContext(Slot& slot);
  v8::Local<v8::Context> CompilingContext(Slot& slot);
  Result<json::Value> RunFresh(Slot& slot, v8::Local<v8::UnboundScript> unbound);
  Result<json::Value> RunOneProgram(Slot& slot, std::string_view source, bool counted_random);
  Result<json::Value> Evaluate(Slot& slot, std::string_view source, std::string_view& route,
                               bool tiers, bool& keep);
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
  o.tiers = settings.Tiers;
  return o;
}

namespace {


// What Warm runs, each in a new context that is then dropped: the paths the common settings take
// through both libraries, reading no clock.
constexpr std::string_view kWarmUpCalls[] = {
    "moment('2000-01-02 03:04:05').subtract(1, 'days').startOf('day').format('YYYY-MM-DD HH:mm:ss')",
    "moment('2000-01-02', 'YYYY-MM-DD').add(1, 'months').endOf('month').valueOf()",
    "_.max([1, 2])",
};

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

// The snapshot: its default context is a new context in which `require` was defined (a stand-in,
// replaced by the real one in every context made from it, in the same place among the global
// object's names) and Math.random replaced (see CountedRandom), and then the libraries' part of the
// one program ran as one script, as the one program runs it: their globals, the RegExp statics
// their last match left, the compiled code of what they ran. Beside it, a context in which nothing
// ran, for the one program itself.
Result<v8::StartupData> BuildSnapshot() {
  v8::SnapshotCreator creator(kExternalReferences);
  v8::Isolate* iso = creator.GetIsolate();
  {
    v8::HandleScope scope(iso);
    v8::Local<v8::Context> bare = v8::Context::New(iso);
    v8::Local<v8::Context> full = v8::Context::New(iso);
    {
      v8::Context::Scope context_scope(full);
      v8::TryCatch caught(iso);
      v8::ScriptOrigin origin(iso, Str(iso, kScriptName));
      v8::Local<v8::Script> script;
      if (!full->Global()->Set(full, Str(iso, "require"), v8::Undefined(iso)).FromMaybe(false) ||
          !InstallCountedRandom(full)) {
        return Fail("js: cannot prepare the snapshot's context", errors::Code::kInternal);
      }
      if (!v8::Script::Compile(full, Str(iso, Libraries().text), &origin).ToLocal(&script) ||
          script->Run(full).IsEmpty()) {
        return Fail(fmt::format("js: loading the libraries: {}", Describe(iso, full, caught)),
                    errors::Code::kInternal);
      }
    }
    creator.SetDefaultContext(full);
    if (creator.AddContext(bare) != kBareContext) {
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
  Slot& slot = **got;
  v8::Isolate::Scope isolate_scope(slot.isolate);
  v8::HandleScope scope(slot.isolate);
  if (impl_->CompilingContext(slot).IsEmpty() ||
      (impl_->options.tiers && impl_->SharedContext(slot).IsEmpty())) {
    return Fail("js: cannot create a context", errors::Code::kInternal);
  }
  if (!impl_->Arm(slot, nullptr)) return Fail("js: the engine is closed", errors::Code::kUnavailable);
  Status warmed;
  for (std::string_view call : kWarmUpCalls) {
    std::string_view route;
    bool keep = false;
    if (auto ran = impl_->Evaluate(slot, call, route, false, keep); !ran) {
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
  v8::Isolate* iso = slot.isolate;
  if (!slot.shared.IsEmpty()) return slot.shared.Get(iso);
  auto microtasks = v8::MicrotaskQueue::New(iso, v8::MicrotasksPolicy::kExplicit);
  v8::Local<v8::Context> ctx = v8::Context::New(iso, nullptr, {}, {}, {}, microtasks.get());
  if (ctx.IsEmpty()) return ctx;
  // What runs here cannot reach code generation; should it, it runs again in a new context.
  ctx->AllowCodeGenerationFromStrings(false);
  {
    v8::Context::Scope context_scope(ctx);
    InstallRequire(ctx, module_root);
  }
  slot.shared.Reset(iso, ctx);
  slot.shared_microtasks = std::move(microtasks);
  return ctx;
}

v8::Local<v8::Context> Engine::Impl::CompilingContext(Slot& slot) {
  v8::Isolate* iso = slot.isolate;
  if (!slot.compiling.IsEmpty()) return slot.compiling.Get(iso);
  v8::Local<v8::Context> ctx;
  if (!v8::Context::FromSnapshot(iso, kBareContext).ToLocal(&ctx)) return ctx;
  ctx->AllowCodeGenerationFromStrings(false);
  slot.compiling.Reset(iso, ctx);
  return ctx;
}

namespace {

// V8 puts the globals it adds to every context it makes from a snapshot (SharedArrayBuffer,
// Atomics) after those the snapshot holds; in the one program they come before `require`. The
// libraries' globals go last again, in the program's order, as they are.
bool PutLibraryGlobalsLast(v8::Local<v8::Context> ctx) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::Object> global = ctx->Global();
  for (std::string_view name : {"require", "moment", "_"}) {
    v8::Local<v8::String> key = Str(iso, name);
    v8::Local<v8::Value> value;
    if (!global->Get(ctx, key).ToLocal(&value) || !global->Delete(ctx, key).FromMaybe(false) ||
        !global->Set(ctx, key, value).FromMaybe(false)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<json::Value> Engine::Impl::RunFresh(Slot& slot, v8::Local<v8::UnboundScript> unbound) {
  v8::Isolate* iso = slot.isolate;
  // The run's handles (its context and all it holds) go with it, before any run that follows.
  v8::HandleScope handles(iso);
  // Promise jobs of an evaluation die with it instead of running in the next one.
  auto microtasks = v8::MicrotaskQueue::New(iso, v8::MicrotasksPolicy::kExplicit);
  v8::Local<v8::Context> ctx = v8::Context::New(iso, nullptr, {}, {}, {}, microtasks.get());
  if (ctx.IsEmpty()) return Fail("js: cannot create a context", errors::Code::kInternal);
  v8::Context::Scope context_scope(ctx);
  InstallRequire(ctx, module_root);
  if (!PutLibraryGlobalsLast(ctx)) return Fail("js: cannot create a context", errors::Code::kInternal);
  return RunIn(iso, ctx, unbound, nullptr);
}

Result<json::Value> Engine::Impl::RunOneProgram(Slot& slot, std::string_view source, bool counted_random) {
  v8::Isolate* iso = slot.isolate;
  v8::HandleScope handles(iso);
  auto microtasks = v8::MicrotaskQueue::New(iso, v8::MicrotasksPolicy::kExplicit);
  v8::Local<v8::Context> ctx;
  if (!v8::Context::FromSnapshot(iso, kBareContext, {}, nullptr, {}, microtasks.get()).ToLocal(&ctx)) {
    return Fail("js: cannot create a context", errors::Code::kInternal);
  }
  v8::Context::Scope context_scope(ctx);
  InstallRequire(ctx, module_root);
  if (counted_random && !InstallCountedRandom(ctx)) return Fail("js: cannot create a context", errors::Code::kInternal);
  std::string program;
  program.reserve(Libraries().text.size() + source.size());
  program.append(Libraries().text).append(source);
  v8::TryCatch caught(iso);
  v8::ScriptCompiler::Source code(Str(iso, program), v8::ScriptOrigin(iso, Str(iso, kScriptName)));
  v8::Local<v8::UnboundScript> unbound;
  if (!v8::ScriptCompiler::CompileUnboundScript(iso, &code).ToLocal(&unbound)) {
    return Fail(caught.HasTerminated() ? "" : Describe(iso, ctx, caught));
  }
  return RunIn(iso, ctx, unbound, nullptr);
}

Result<json::Value> Engine::Impl::Evaluate(Slot& slot, std::string_view source, std::string_view& route,
                                           bool tiers, bool& keep) {
  v8::Isolate* iso = slot.isolate;
  keep = false;
  if (source.size() >= INT_MAX - Libraries().text.size()) {
    return Fail("js: program too long", errors::Code::kInvalidArgument);
  }
  v8::Local<v8::Context> compiling = CompilingContext(slot);
  if (compiling.IsEmpty()) return Fail("js: cannot create a context", errors::Code::kInternal);

  // The string as the script that follows the libraries' part of the one program: ";" and a line
  // break before it keep a string literal at its start from being a directive and let "-->" there
  // open a comment, as they do after the libraries; the line offset puts every position where the
  // one program has it (stack traces tell the same lines).
  std::string program;
  program.reserve(source.size() + 2);
  program.append(";\n").append(source);
  v8::Local<v8::UnboundScript> unbound;
  {
    v8::Context::Scope context_scope(compiling);
    v8::TryCatch caught(iso);
    v8::ScriptCompiler::Source code(Str(iso, program),
                                    v8::ScriptOrigin(iso, Str(iso, kScriptName), Libraries().lines - 1));
    if (!v8::ScriptCompiler::CompileUnboundScript(iso, &code).ToLocal(&unbound)) {
      route = kRouteNotCompiled;
      // A syntax error is the text's alone: the one program fails before anything runs.
      keep = !caught.HasTerminated();
      return Fail(caught.HasTerminated() ? "" : Describe(iso, compiling, caught));
    }
  }
  slot.escalated = false;
  if (tiers && IsPure(source)) {
    route = kRouteShared;
    v8::Local<v8::Context> shared = SharedContext(slot);
    if (shared.IsEmpty()) return Fail("js: cannot create a context", errors::Code::kInternal);
    bool object = false;
    auto result = RunIn(iso, shared, unbound, &object);
    if (slot.escalated) {
      slot.shared.Reset();  // it may no longer be as it was made
      if (slot.heap_exceeded || !Rearm(slot)) return result;
    } else if (!object) {
      return result;
    } else if (!Rearm(slot)) {
      return result;
    }
    // An object is converted where it can run what it holds, as every other program runs.
  }
  if (MayDeclare(source)) {
    // The one script would hoist its declarations above the libraries and bind its names before
    // they run; nothing else gives that.
    route = kRouteOneProgram;
    return RunOneProgram(slot, source, true);
  }
  route = kRouteNew;
  const uint64_t clock_before = clock_reads, random_before = random_draws;
  const uint64_t require_before = RequireCallsOnThisThread();
  auto result = RunFresh(slot, unbound);
  keep = clock_reads == clock_before && random_draws == random_before &&
         RequireCallsOnThisThread() == require_before;
  return result;
}

Result<json::Value> Engine::Eval(std::string_view source, std::string_view* route, const Context* ctx) {
  if (ctx != nullptr && ctx->Done()) return Fail(*ctx->Err());
  return Run(source, route, false, ctx);
}

Result<json::Value> Engine::OneProgramForTest(std::string_view source) {
  return Run(source, nullptr, true, nullptr);
}

Result<json::Value> Engine::Run(std::string_view source, std::string_view* route_out, bool one_program,
                                const Context* ctx) {
  auto got = impl_->SlotForThisThread();
  if (!got) return std::unexpected(got.error());
  Slot& slot = **got;

  const auto started = Clock::now();
  const bool tiers = impl_->options.tiers && !one_program;
  // A text whose outcome is known, or a Moment.js chain computed here, needs neither the isolate
  // nor the watchdog.
  if (tiers && !impl_->closed.load()) {
    if (auto it = slot.known.find(source); it != slot.known.end()) {
      if (route_out != nullptr) *route_out = kRouteRemembered;
      ops::metrics::Evaluation(it->second.result ? "value" : "failed",
                               std::chrono::duration<double>(Clock::now() - started).count());
      return it->second.result;
    }
    std::call_once(impl_->zone_checked, [&] { impl_->local_zone = LocalZoneOfDates(slot.isolate); });
    if (impl_->local_zone != nullptr) {
      if (auto value = MomentCallNative(source, DateNow, *impl_->local_zone); value && IsLibraryCall(source)) {
        if (route_out != nullptr) *route_out = kRouteNative;
        ops::metrics::Evaluation("value", std::chrono::duration<double>(Clock::now() - started).count());
        return *std::move(value);
      }
    }
  }
  if (slot.runs >= kRunsPerIsolate) {
    Impl::DisposeIsolate(slot);
    if (auto made = impl_->NewIsolate(slot); !made) return std::unexpected(made.error());
  }
  ++slot.runs;
  Result<json::Value> result;
  std::string_view route = kRouteNew;
  bool keep = false;
  Impl::Ended ended;
  {
    v8::Isolate::Scope isolate_scope(slot.isolate);
    v8::HandleScope scope(slot.isolate);
    if (!impl_->Arm(slot, ctx)) return Fail("js: the engine is closed", errors::Code::kUnavailable);
    if (one_program) {
      route = kRouteOneProgram;
      result = impl_->RunOneProgram(slot, source, false);
    } else {
      result = impl_->Evaluate(slot, source, route, tiers, keep);
    }
    ended = impl_->Disarm(slot);
  }
  const bool heap_limit = slot.heap_exceeded;
  if (heap_limit) {
    // The limit was raised to let V8 unwind; a fresh isolate restores it.
    Impl::DisposeIsolate(slot);
    if (auto made = impl_->NewIsolate(slot); !made) logger::Errorf("{}", made.error().Message());
  }
  if (tiers && keep && !heap_limit && ended == Impl::Ended::kNo) Impl::Remember(slot, source, result);
  if (route_out != nullptr) *route_out = route;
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

Result<Component<std::shared_ptr<Engine>>> NewEngine(const config::Script& settings) {
  auto engine = Engine::Create(Options::From(settings));
  if (!engine) return std::unexpected(engine.error());
  Cleanup cleanup = [raw = engine->get()] { raw->Close(); };
  return Component<std::shared_ptr<Engine>>{std::move(*engine), std::move(cleanup)};
}

}  // namespace rowlark::service::flow::js
