/*
 * Runs one background thread that accepts a connection, reads one request, records it, then takes
 * the next scripted response and sends it, hangs up or stays silent. The test thread fills the
 * script and reads the record under the same mutex. Connections are handled one after another, so
 * a hanging one holds up those behind it. Each wait for input lasts at most 50 ms before the stop
 * flag is looked at again, which lets the destructor join the thread.
 */
#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for tests of what a client sends
// and how it takes failures: it records every request and answers them in
// turn from a script (one connection per request), then with 200 and an
// empty body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fernhold::testing {

class StubHttp {
 public:
  // Drop closes the connection without a byte of reply; Hang keeps it open and silent until the
  // client closes or the stub is destroyed. Either way the request is recorded first.
  enum class Act { Answer, Drop, Hang };
  struct Response {
    int status = 200;
    std::string body;
    Act act = Act::Answer;
  };
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // lowercase names
  };

  StubHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in `addr` lets the system pick a free port, which getsockname then writes back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("stub server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "stub-http");
      serve();
    });
  }
  ~StubHttp() {
    // The thread must have ended before the socket it polls is closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script(std::vector<Response> responses) {
    std::lock_guard lock(mu_);
    // Replaces what is left of an earlier script; recorded requests stay.
    script_.assign(responses.begin(), responses.end());
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  // Reads until `pred` holds for the buffer, the peer closes, or we stop.
  template <class Pred>
  bool read_until(int conn, std::string& buf, Pred pred) {
    char chunk[65536];
    while (!pred(buf)) {
      pollfd p{conn, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void handle(int conn) {
    std::string buf;
    if (!read_until(conn, buf, [](const std::string& b) { return b.find("\r\n\r\n") != b.npos; }))
      return;
    size_t head_end = buf.find("\r\n\r\n");
    Request req;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // For "GET /a HTTP/1.1" the method has 3 characters and the last space is at 6, so the target
    // is the 6 - 3 - 1 = 2 characters from 4, "/a".
    req.target = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
    // `pos` stands on the line break before a header. The last header has none after it, so `next`
    // is npos and ends the loop.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    size_t length =
        req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // Part of the body may have come with the head. If the peer closes early, the shorter body is
    // still recorded.
    read_until(conn, buf, [&](const std::string& b) { return b.size() >= head_end + 4 + length; });
    req.body = buf.substr(head_end + 4, length);

    Response resp;
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // `requests`.
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      if (!script_.empty()) {
        resp = script_.front();
        script_.pop_front();
      }
    }
    if (resp.act == Act::Drop) return;
    if (resp.act == Act::Hang) {
      std::string ignored;
      read_until(conn, ignored, [](const std::string&) { return false; });
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) +
                      " Stub\r\nContent-Length: " + std::to_string(resp.body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    // A HEAD reply keeps the body's Content-Length but not the body.
    if (req.method != "HEAD") out += resp.body;
    for (size_t sent = 0; sent < out.size();) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
      // the test process.
      ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::deque<Response> script_;
  std::vector<Request> seen_;
  std::thread thread_;
};

}  // namespace fernhold::testing
