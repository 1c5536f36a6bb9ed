/*
 * Serves canned replies from a background thread that starts in the constructor and is joined in
 * the destructor. Tests fill the table with serve() or redirect(), hand the address from url() to
 * the code under test, and check hits() afterwards. One mutex guards both the table and the
 * counters, so replies can be changed while the server runs. A path without an entry gets a 404
 * and is counted too.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests: it answers
// GET requests from a table of paths, one connection at a time, and counts
// the requests per path. It stops with the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace fernhold::testing {

class LoopbackHttp {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  LoopbackHttp() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads back which one, so tests
    // running side by side don't collide.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = platform::start_thread("test http", [this] { loop(); });
  }

  ~LoopbackHttp() {
    // The order matters: the loop notices the flag within its 50 ms poll or after the current
    // answer, and the socket is closed only once no thread uses it.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  void serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }

  // A redirect from `path` to `location`.
  void redirect(const std::string& path, const std::string& location) {
    serve(path, Reply{302, "moved", {{"Location", location}}});
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      answer(conn);
      ::close(conn);
    }
  }

  void answer(int conn) {
    // A client that connects and then goes silent is dropped after five seconds, since it would
    // otherwise block every later request and the destructor's join.
    timeval limit{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    // In "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from 4.
    // A query string stays part of it.
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{404, "not found", {}};
    {
      // The reply is copied under the lock and sent after it is released, so a slow client doesn't
      // hold up serve() or hits().
      std::lock_guard lock(mu_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [k, v] : reply.headers)
      out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace fernhold::testing
