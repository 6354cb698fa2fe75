#pragma once
// A loopback server for the exchanges that are not HTTP. On each connection
// it greets, answers each line it receives with the next scripted line, and
// records what arrives; with stopAfter set, it drops a connection once that
// many bytes came on it (a TLS hello, say).
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RawServer {
 public:
  RawServer(std::string greeting, std::vector<std::string> replies, size_t stopAfter = 0)
      : greeting_(std::move(greeting)), replies_(std::move(replies)), stopAfter_(stopAfter) {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    closesocket(listener_);
    WSACleanup();
  }
  int Port() const { return port_; }

  // Waits until at least `bytes` have arrived in all; returns what arrived.
  std::string WaitReceived(size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= bytes; });
    return received_;
  }

 private:
  bool Readable(SOCKET s) {
    while (!stop_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval tv{0, 50000};
      if (select(0, &set, nullptr, nullptr, &tv) != 0) return true;
    }
    return false;
  }
  void Run() {
    while (Readable(listener_)) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      Serve(s);
      closesocket(s);
    }
  }
  void Serve(SOCKET s) {
    if (!greeting_.empty()) send(s, greeting_.data(), static_cast<int>(greeting_.size()), 0);
    size_t next = 0, here = 0;
    std::string line;
    char buf[4096];
    while (Readable(s)) {
      int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buf, static_cast<size_t>(n));
      }
      changed_.notify_all();
      here += static_cast<size_t>(n);
      if (stopAfter_ && here >= stopAfter_) return;
      line.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = line.find("\r\n")) != std::string::npos) {
        line.erase(0, end + 2);
        const std::string& r = next < replies_.size() ? replies_[next++] : fallback_;
        send(s, r.data(), static_cast<int>(r.size()), 0);
      }
    }
  }

  std::string greeting_;
  std::vector<std::string> replies_;
  std::string fallback_ = "500 no\r\n";
  size_t stopAfter_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  std::thread thread_;
};
