// The callback record that every platform-provider interface, the manager interfaces
// and the C function tables take: three plain pointers {data, run, free}, so a
// callback can cross a library boundary with no C++ object behind it.
//
// Move-only. An empty or moved-from callback has all three pointers zero. Whether a
// given operation's callback is single-shot (RunOnce) or repeating (RunRepeating) is
// fixed by that operation. A holder that lets a callback go without running it drops
// it: |free| runs on |data|, |run| never does.
//
// Not thread-safe by itself: one holder at a time runs or drops it. A repeating
// callback's owner decides from which threads it may run.
#ifndef CONTRIB_PLATFORM_PORTABLE_CALLBACK_H_
#define CONTRIB_PLATFORM_PORTABLE_CALLBACK_H_

namespace vocari {

template <typename... Args>
struct PortableCallback {
  using RunFunction = void (*)(void* data, Args... args);
  using FreeFunction = void (*)(void* data);

  PortableCallback() = default;
  PortableCallback(void* data_in, RunFunction run_in, FreeFunction free_in)
      : data(data_in), run(run_in), free(free_in) {}
  PortableCallback(const PortableCallback&) = delete;
  PortableCallback& operator=(const PortableCallback&) = delete;
  PortableCallback(PortableCallback&& other) noexcept
      : data(other.data), run(other.run), free(other.free) {
    other.Clear();
  }
  PortableCallback& operator=(PortableCallback&& other) noexcept {
    if (this != &other) {
      Reset();
      data = other.data;
      run = other.run;
      free = other.free;
      other.Clear();
    }
    return *this;
  }
  ~PortableCallback() { Reset(); }

  bool is_null() const { return !data && !run && !free; }

  // Single-shot: runs (when |run| is set), frees |data| (when set) and empties the
  // record, so a second call does nothing.
  void RunOnce(Args... args) {
    // Cleared before calling out, so a callback that reaches its own holder sees it
    // empty instead of freeing it a second time.
    void* const d = data;
    const RunFunction r = run;
    const FreeFunction f = free;
    Clear();
    if (r) r(d, args...);
    if (d && f) f(d);
  }

  // Repeating: runs (when |run| is set) and keeps everything for the next call.
  void RunRepeating(Args... args) const {
    if (run) run(data, args...);
  }

  // Drops the callback without running it.
  void Reset() {
    void* const d = data;
    const FreeFunction f = free;
    Clear();
    if (d && f) f(d);
  }

  void* data = nullptr;
  RunFunction run = nullptr;
  FreeFunction free = nullptr;

 private:
  void Clear() {
    data = nullptr;
    run = nullptr;
    free = nullptr;
  }
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_PORTABLE_CALLBACK_H_
