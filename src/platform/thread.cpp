#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

namespace fernhold::platform {
namespace {

void default_escape(std::string_view thread, std::string_view what) {
  std::fprintf(stderr, "thread %.*s ended on an uncaught exception: %.*s\n",
               static_cast<int>(thread.size()), thread.data(), static_cast<int>(what.size()),
               what.data());
}

std::atomic<EscapeHandler> escape_handler{default_escape};

thread_local std::string thread_name = "main";

}  // namespace

void run_guarded(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    escape_handler.load()(name, e.what());
  } catch (...) {
    escape_handler.load()(name, "unknown exception");
  }
}

std::thread start_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    thread_name = name;
    // The kernel refuses names over 15 bytes; keep their start.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run_guarded(name, body);
  });
}

const std::string& current_thread_name() { return thread_name; }

void set_escape_handler(EscapeHandler handler) {
  escape_handler.store(handler ? handler : default_escape);
}

}  // namespace fernhold::platform
