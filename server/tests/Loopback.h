// A client socket to the server on loopback, and raw requests and answers
// on it, for the tests and the benches.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvo::server::test {

// A connected socket to the loopback port; throws when it cannot connect.
// `from` binds the client's end to another loopback address ("127.0.0.2":
// on Linux all of 127/8 is the loopback), as another client's would be.
inline int ConnectLoopback(int port, const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      throw std::runtime_error("cannot bind a client socket to " + std::string(from));
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

struct RawAnswer {
  std::string statusLine;
  int status = 0;
  std::string headers;
  std::string body;
};

// Writes all of bytes to a socket, or as much as the peer takes.
inline void SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// What the peer sends until it closes the connection, or until the time is
// up (then `closed` stays false).
struct Received {
  std::string bytes;
  bool closed = false;
};
inline Received ReadToClose(int fd, std::chrono::milliseconds within) {
  Received r;
  char buf[8192];
  for (auto end = std::chrono::steady_clock::now() + within;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return r;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
}

// Sends the bytes as they are and reads one answer (by Content-Length, or
// to the end of the connection); `from` as for ConnectLoopback.
inline RawAnswer SendRaw(int port, const std::string& request, const char* from = nullptr) {
  int fd = ConnectLoopback(port, from);
  SendAll(fd, request);
  std::string in;
  char buf[8192];
  size_t want = std::string::npos;
  for (;;) {
    size_t headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos && want == std::string::npos) {
      std::string head = in.substr(0, headEnd);
      size_t cl = head.find("Content-Length: ");
      if (cl != std::string::npos) want = headEnd + 4 + std::stoul(head.substr(cl + 16));
    }
    if (want != std::string::npos && in.size() >= want) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  RawAnswer a;
  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return a;
  a.statusLine = in.substr(0, in.find("\r\n"));
  a.status = std::stoi(a.statusLine.substr(9, 3));
  a.headers = in.substr(0, headEnd);
  a.body = in.substr(headEnd + 4);
  return a;
}

}  // namespace kelvo::server::test
