/*
 * Turns stack traces into text and writes crash reports, for ordinary callers and from inside a
 * fatal signal handler. Both paths meet in `write_report`, which resolves each address through
 * `describe` and lets an `Emit` object format the result into a sink. Ordinary callers demangle
 * names, which allocates; the handler passes false and works with fixed buffers and raw system
 * calls. `catch_fatal_signals` must run first, because the handler only reads the symbol state and
 * paths it stored. After a fatal signal the report is written, old reports are trimmed, the log
 * gets a line, and the signal goes on to the earlier handling.
 */
#include "platform/crash.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/thread.h"
#include "util/utc_stamp.h"

namespace fernhold::platform {
namespace {

// ---- Text written straight to a file descriptor, without allocating.

// Decimal and hexadecimal numbers for the writers below, which allocate
// nothing (the string one aside).
template <class Self>
struct Numbers {
  // Digits come out lowest first, so they are collected and then put in reverse, padded on the
  // left with spaces: `dec(7, 4)` gives three spaces and "7". The do loop makes zero print as "0".
  // A 64-bit value has at most 20 digits, so 24 bytes are enough.
  Self& dec(uint64_t v, int width = 0) {
    char d[24];
    int count = 0;
    do {
      d[count++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = count; i < width; ++i)
      self().put(" ");
    while (count > 0)
      self().put(std::string_view(&d[--count], 1));
    return self();
  }
  Self& hex(uintptr_t v) {
    // Two digits for each byte is the longest a value can get; leading zeros are not printed, so
    // 255 gives "0xff".
    char d[2 * sizeof v];
    int count = 0;
    do {
      d[count++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    self().put("0x");
    while (count > 0)
      self().put(std::string_view(&d[--count], 1));
    return self();
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// Collects text in a fixed buffer and writes it when the buffer is full, on `flush` or on
// destruction. It does not own the descriptor: whoever opened it must close it, and only after
// this object is gone.
class Out : public Numbers<Out> {
 public:
  explicit Out(int fd) : fd_(fd) {}
  ~Out() { flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  Out& put(std::string_view s) {
    while (!s.empty()) {
      if (n_ == sizeof buf_) flush();
      size_t take = std::min(s.size(), sizeof buf_ - n_);
      std::memcpy(buf_ + n_, s.data(), take);
      n_ += take;
      s.remove_prefix(take);
    }
    return *this;
  }
  void flush() {
    size_t done = 0;
    while (fd_ >= 0 && done < n_) {
      ssize_t w = ::write(fd_, buf_ + done, n_ - done);
      // A write cut short by a signal is tried again, and a partial write goes on from where it
      // stopped. After another error the rest of the buffer is dropped, since a crash report has
      // nobody to tell.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    n_ = 0;
  }

 private:
  int fd_;
  char buf_[1024];
  size_t n_ = 0;
};

// The same, into a fixed buffer (cut when full).
class Buf : public Numbers<Buf> {
 public:
  Buf& put(std::string_view s) {
    // One byte is held back for the ending zero, so at most 1023 characters fit and `c_str` is
    // terminated even after a cut.
    size_t take = std::min(s.size(), sizeof text_ - 1 - n_);
    std::memcpy(text_ + n_, s.data(), take);
    n_ += take;
    text_[n_] = '\0';
    return *this;
  }
  void clear() {
    n_ = 0;
    text_[0] = '\0';
  }
  std::string_view view() const { return {text_, n_}; }
  const char* c_str() const { return text_; }

 private:
  char text_[1024] = {};
  size_t n_ = 0;
};

// ---- Symbols, from the executable's debug information and symbol tables.

std::atomic<backtrace_state*> symbols{nullptr};
std::once_flag symbols_once;

// Errors from libbacktrace are dropped because `describe` has a fallback for whatever could not be
// found.
void ignore_error(void*, const char*, int) {}

backtrace_state* symbol_state() {
  // The null file name lets libbacktrace find the executable itself, and the 1 says that threads
  // share the state. The pointer is also kept in an atomic so that the signal handler can read it
  // without going through `call_once`.
  std::call_once(symbols_once,
                 [] { symbols.store(backtrace_create_state(nullptr, 1, ignore_error, nullptr)); });
  return symbols.load();
}

// One frame's description, handed to `Emit` once per (inlined) call.
struct Emit {
  virtual void frame(uintptr_t pc, const char* function, const char* file, int line) = 0;
};

struct Lookup {
  Emit* emit;
  bool found = false;
};

int on_pcinfo(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* l = static_cast<Lookup*>(data);
  // With neither name nor file, `found` stays false and `describe` tries the symbol table instead.
  // Returning 0 asks for further calls, so each function inlined at this address gets a frame of
  // its own.
  if (!function && !file) return 0;
  l->found = true;
  l->emit->frame(pc, function, file, line);
  return 0;
}

void on_syminfo(void* data, uintptr_t pc, const char* name, uintptr_t, uintptr_t) {
  // `name` is null when no symbol covers the address; `put_function` then prints the address.
  static_cast<Lookup*>(data)->emit->frame(pc, name, nullptr, 0);
}

// Describes the code at `pc` through `emit`: with file and line where debug
// information has them, else the symbol's name, else the bare address.
void describe(backtrace_state* state, uintptr_t pc, Emit& emit) {
  Lookup l{&emit};
  if (state) backtrace_pcinfo(state, pc, on_pcinfo, ignore_error, &l);
  if (l.found) return;
  if (!state || !backtrace_syminfo(state, pc, on_syminfo, ignore_error, &l)) {
    emit.frame(pc, nullptr, nullptr, 0);
  }
}

// A function's name for people. Demangling allocates, so a signal handler
// shows the raw name.
template <class Sink>
void put_function(Sink& sink, const char* function, uintptr_t pc, bool demangle) {
  if (!function) {
    sink.hex(pc);
    return;
  }
  if (demangle) {
    int status = 0;
    char* plain = abi::__cxa_demangle(function, nullptr, nullptr, &status);
    // Names that are not mangled, such as "main", fail here and are printed as they are. The
    // demangled text comes from malloc, hence the `free`.
    if (status == 0 && plain) {
      sink.put(plain);
      std::free(plain);
      return;
    }
  }
  sink.put(function);
}

// The frames as "  N: function" lines, each with an "at file:line" line
// below it when known.
template <class Sink>
struct RenderFrames final : Emit {
  RenderFrames(Sink& s, bool d) : sink(s), demangle(d) {}
  void frame(uintptr_t pc, const char* function, const char* file, int line) override {
    // The loop over the trace advances `index`, not this method, so calls inlined at one address
    // share its number.
    sink.dec(index, 4).put(": ");
    put_function(sink, function, pc, demangle);
    sink.put("\n");
    if (file) {
      sink.put("             at ").put(file).put(":").dec(static_cast<uint64_t>(line)).put("\n");
    }
  }
  Sink& sink;
  bool demangle;
  uint64_t index = 0;
};

// The first file and line, else the first name, else the first address.
struct FindRaised final : Emit {
  FindRaised(Buf& o, bool d) : out(o), demangle(d) {}
  void frame(uintptr_t pc, const char* function, const char* file, int line) override {
    if (done) return;
    // A frame with a file wins over a name kept from an earlier frame. If the first frame knows
    // only "abort" and the second is main.cc:12, the result is "main.cc:12"; if no frame has a
    // file, "abort" stays.
    if (file) {
      out.clear();
      out.put(file).put(":").dec(static_cast<uint64_t>(line));
      done = true;
    } else if (out.view().empty()) {
      put_function(out, function, pc, demangle);
    }
  }
  Buf& out;
  bool demangle;
  bool done = false;
};

void raised_at_into(Buf& out, backtrace_state* state, const Trace& trace, bool demangle) {
  out.clear();
  FindRaised find(out, demangle);
  for (size_t i = 0; i < trace.size && !find.done; ++i)
    describe(state, trace.pcs[i], find);
  if (out.view().empty()) out.put("unknown");
}

// Lets RenderFrames write into a std::string too.
struct StringSink : Numbers<StringSink> {
  explicit StringSink(std::string& text) : s(text) {}
  std::string& s;
  StringSink& put(std::string_view v) {
    s += v;
    return *this;
  }
};

// ---- Report files.

int64_t now_ms() {
  struct timespec ts;
  // A clock that fails or stands before 1970 gives 0. Otherwise 5 s and 250000000 ns give 5250.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Creates `dir` and its missing parents.
void make_dirs(std::string_view dir) {
  char path[4096];
  if (dir.empty() || dir.size() >= sizeof path) return;
  std::memcpy(path, dir.data(), dir.size());
  path[dir.size()] = '\0';
  // Ends the path at each slash in turn, so "/a/b" makes "/a" and then "/a/b". Starting at 1 skips
  // a leading slash, which would leave an empty path. Results of mkdir are ignored, as folders
  // that exist make it fail too.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || path[i] == '/') {
      char saved = path[i];
      path[i] = '\0';
      ::mkdir(path, 0777);
      path[i] = saved;
    }
  }
}

void write_report(const CrashFiles& files, std::string_view thread, std::string_view at,
                  std::string_view message, const Trace& trace, backtrace_state* state,
                  bool demangle) {
  char when[util::kUtcStampMax];
  util::utc_stamp_to(when, now_ms());
  make_dirs(files.dir);
  char stamp[util::kUtcStampMax];
  size_t len = util::utc_stamp_to(stamp, now_ms());
  // The stamp holds no colon; a file name must never hold one.
  char name[util::kUtcStampMax];
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (stamp[i] != ':') name[n++] = stamp[i];
  }
  Buf path;
  path.put(files.dir).put("/crash ").put(std::string_view(name, n)).put(".txt");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  {
    // The inner block destroys `out` before the close below, so that its last buffered text still
    // reaches an open descriptor.
    Out out(fd);
    out.put(files.title).put("\n");
    out.put("when: ").put(when).put("\n");
    out.put("thread: ").put(thread).put("\n");
    out.put("at: ").put(at).put("\n");
    out.put("message: ").put(message.empty() ? "(no message)" : message).put("\n");
    out.put("\n");
    RenderFrames<Out> render(out, demangle);
    for (size_t i = 0; i < trace.size; ++i, ++render.index)
      describe(state, trace.pcs[i], render);
  }
  ::close(fd);
}

// ---- Fatal signals.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Bounds the static table in `trim_reports`; a larger `keep` counts as 32.
constexpr size_t kKeepMax = 32;

struct sigaction previous_actions[std::size(kFatalSignals)];
std::atomic<const CrashFiles*> installed{nullptr};
// Set once an uncaught exception has been reported, so that the SIGABRT that follows does not
// report it a second time.
std::atomic<bool> terminate_reported{false};
std::atomic<bool> reporting{false};
std::terminate_handler previous_terminate = nullptr;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation fault";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGFPE:
      return "SIGFPE: arithmetic error";
    case SIGABRT:
      return "SIGABRT: aborted";
  }
  return "fatal signal";
}

uintptr_t interrupted_pc(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// The layout in which the getdents64 system call returns entries. Records vary in length, and
// `d_reclen` leads to the next one.
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Calls `f` with the name of every entry of the open folder `dir` whose name
// begins with "crash ".
template <class F>
void each_report(int dir, F&& f) {
  ::lseek(dir, 0, SEEK_SET);
  // The system call fills this buffer directly, because `opendir` may allocate, which a signal
  // handler must not do. The rewind above lets `trim_reports` list one descriptor twice.
  alignas(8) char buf[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) return;
    for (long off = 0; off < got;) {
      auto* e = reinterpret_cast<Dirent64*>(buf + off);
      off += e->d_reclen;
      if (std::strncmp(e->d_name, "crash ", 6) == 0) f(e->d_name);
    }
  }
}

// Deletes all but the `keep` newest reports; names sort by their stamps.
void trim_reports(const CrashFiles& files) {
  // Sorted newest first, with `held` rows in use. It is static because its 8 KiB would weigh on
  // the alternate signal stack.
  static char newest[kKeepMax][256];
  size_t keep = std::min(files.keep, kKeepMax);
  Buf dir_path;
  dir_path.put(files.dir);
  int dir = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  size_t held = 0, total = 0;
  each_report(dir, [&](const char* name) {
    ++total;
    if (keep == 0 || std::strlen(name) >= 256) return;
    // Inserts the name in order, dropping the oldest when the table is full. With `keep` 2 and
    // names ending in 1, 3 and 2, the table goes from 1 to 3, 1 and then to 3, 2; the second pass
    // deletes 1.
    size_t at = held;
    while (at > 0 && std::strcmp(newest[at - 1], name) < 0)
      --at;
    if (at >= keep) return;
    size_t last = std::min(held, keep - 1);
    for (size_t i = last; i > at; --i)
      std::memcpy(newest[i], newest[i - 1], 256);
    std::strcpy(newest[at], name);
    if (held < keep) ++held;
  });
  if (total > keep) {
    each_report(dir, [&](const char* name) {
      // The last row is the oldest name to keep, but it is filled only when `held` equals `keep`.
      // A `keep` of 0 has no rows and deletes every report.
      if (keep == 0 || (held == keep && std::strcmp(name, newest[keep - 1]) < 0)) {
        ::unlinkat(dir, name, 0);
      }
    });
  }
  ::close(dir);
}

void append_log(const CrashFiles& files, std::string_view thread, std::string_view at,
                std::string_view message) {
  int fd = ::open(files.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  {
    char stamp[util::kUtcStampMax];
    util::utc_stamp_to(stamp, now_ms());
    Out out(fd);
    out.put(stamp).put(" crashed on thread ").put(thread).put(" at ").put(at).put(": ");
    out.put(message).put("\n");
  }
  ::close(fd);
}

void write_signal_report(int sig, siginfo_t* info, void* context) {
  const CrashFiles* files = installed.load();
  if (!files) return;
  // Reads the pointer instead of calling `symbol_state`, whose `call_once` is not allowed in a
  // signal handler.
  backtrace_state* state = symbols.load();
  uintptr_t pc = interrupted_pc(context);

  // Start the trace at the interrupted frame, leaving out the handler's own.
  Trace trace = capture_trace(0);
  // Frames handler, trampoline, pc, caller become pc, caller. If the pc is not in the trace it is
  // put in front of the whole trace, which may lose its last frame to `kMaxFrames`; with no pc
  // known the trace is used as captured.
  size_t first = trace.size;
  for (size_t i = 0; i < trace.size; ++i) {
    if (trace.pcs[i] == pc) {
      first = i;
      break;
    }
  }
  Trace from_fault;
  if (first < trace.size) {
    for (size_t i = first; i < trace.size; ++i)
      from_fault.pcs[from_fault.size++] = trace.pcs[i];
  } else if (pc != 0) {
    from_fault.pcs[from_fault.size++] = pc;
    for (size_t i = 0; i < trace.size && from_fault.size < Trace::kMaxFrames; ++i) {
      from_fault.pcs[from_fault.size++] = trace.pcs[i];
    }
  } else {
    from_fault = trace;
  }

  static Buf at;
  raised_at_into(at, state, from_fault, false);
  static Buf message;
  message.clear();
  message.put(signal_name(sig));
  // Only a positive code means that the kernel raised the signal and `si_addr` holds the address;
  // for a signal sent by a process those bytes mean something else.
  if ((sig == SIGSEGV || sig == SIGBUS) && info && info->si_code > 0) {
    message.put(" at address ").hex(reinterpret_cast<uintptr_t>(info->si_addr));
  }
  const char* thread = signal_safe_thread_name();
  // The report comes first: it creates the folder, and the trimming then counts it among the
  // newest.
  write_report(*files, thread, at.view(), message.view(), from_fault, state, false);
  trim_reports(*files);
  append_log(*files, thread, at.view(), message.view());
}

bool is_default(const struct sigaction& a) {
  // `SA_SIGINFO` tells which of the two handler fields is in use. An ignored signal counts as
  // default too, so `pass_on` lets it end the process.
  auto h = (a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(a.sa_sigaction)
                                     : reinterpret_cast<void*>(a.sa_handler);
  return h == reinterpret_cast<void*>(SIG_DFL) || h == reinterpret_cast<void*>(SIG_IGN);
}

void pass_on(int sig, siginfo_t* info, void* context) {
  size_t i = 0;
  while (i < std::size(kFatalSignals) && kFatalSignals[i] != sig)
    ++i;
  if (i == std::size(kFatalSignals)) return;
  const struct sigaction& prev = previous_actions[i];
  if (!is_default(prev)) {
    if (prev.sa_flags & SA_SIGINFO) {
      prev.sa_sigaction(sig, info, context);
    } else {
      prev.sa_handler(sig);
    }
    return;
  }
  // The default action: put it back. A fault happens again when the
  // handler returns; a signal that was sent is sent again, and arrives then.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // A code of zero or less marks a signal sent by a call such as `kill`, which would not come back
  // by itself. SIGABRT has no faulting instruction to run again, so it is raised whatever its
  // code.
  if (!info || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  // One report at a time; a second failing thread waits for the first.
  for (int waited = 0; reporting.exchange(true) && waited < 2000; ++waited) {
    // One millisecond a turn, so after about two seconds the thread goes on regardless and a stuck
    // reporter cannot hold up the process for good.
    struct timespec ms {
      0, 1000000
    };
    ::nanosleep(&ms, nullptr);
  }
  // An uncaught exception was reported with its text before it aborted.
  if (!(sig == SIGABRT && terminate_reported.load())) write_signal_report(sig, info, context);
  // Released before `pass_on`, because the earlier handler may never return and other failing
  // threads would wait in vain.
  reporting.store(false);
  pass_on(sig, info, context);
  errno = saved_errno;
}

void on_terminate() {
  // Without an exception, as when a joinable `std::thread` is destroyed, nothing is reported here
  // and the SIGABRT handler writes the report.
  if (std::current_exception()) {
    try {
      throw;
    } catch (const std::exception& e) {
      // The cast to void gives the address of the complete object, of which `e` may be only a base
      // part.
      detail::report_escape(current_thread_name(), e.what(), dynamic_cast<const void*>(&e),
                            nullptr);
    } catch (...) {
      detail::report_escape(current_thread_name(), "", nullptr,
                            abi::__cxa_current_exception_type());
    }
    terminate_reported.store(true);
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::string render_trace(const Trace& trace) {
  std::string text;
  StringSink sink(text);
  RenderFrames<StringSink> render(sink, true);
  backtrace_state* state = symbol_state();
  for (size_t i = 0; i < trace.size; ++i, ++render.index)
    describe(state, trace.pcs[i], render);
  return text;
}

std::string raised_at(const Trace& trace) {
  Buf at;
  raised_at_into(at, symbol_state(), trace, true);
  return std::string(at.view());
}

// The "at" text is worked out once, for both the report and the caller. Unlike the signal path,
// this neither trims old reports nor adds to the log.
std::string write_crash_report(const CrashFiles& files, std::string_view thread,
                               std::string_view message, const Trace& trace) {
  backtrace_state* state = symbol_state();
  Buf at;
  raised_at_into(at, state, trace, true);
  write_report(files, thread, at.view(), message, trace, state, true);
  return std::string(at.view());
}

void catch_fatal_signals(CrashFiles files) {
  // Everything the handler needs exists before a signal can arrive: the
  // symbol state, the unwinder (loaded on its first use) and the paths.
  symbol_state();
  (void)capture_trace(0);
  detail::ensure_signal_stack();
  // Never freed, as a handler on another thread may be reading it at any moment.
  const CrashFiles* fresh = new CrashFiles(std::move(files));
  // Stored before the handlers go in, so they find the paths from the start. Going on in a second
  // call would save `on_fatal_signal` as its own previous action, and `pass_on` would then call it
  // without end.
  if (installed.exchange(fresh)) return;  // already installed: new paths only
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // `SA_ONSTACK` lets the handler run after a stack overflow, when the normal stack has no room
    // left.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  }
  previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace fernhold::platform
