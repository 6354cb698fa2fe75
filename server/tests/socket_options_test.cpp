// The server's accepted sockets send small writes at once: an answer is its
// head, then its body, and without TCP_NODELAY the body of an answer on a
// kept-alive connection waits for the client's delayed acknowledgement of
// the head (40 ms a request on Linux).
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;

// The server's end of a client socket: the descriptor of this process
// whose peer is the client's own address (the server runs in the test).
int ServerEnd(int client) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  DIR* d = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = d ? readdir(d) : nullptr) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    if (e->d_name[0] == '.' || fd == client ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || peer.sin_family != AF_INET)
      continue;
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) found = fd;
  }
  if (d) closedir(d);
  return found;
}

TEST(SocketOptions, AnswersAreNotHeldBackOnKeptConnections) {
  RunningServer server;
  int client = ConnectLoopback(server.port());
  SendAll(client, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(ReadHead(client, std::chrono::seconds(10)).find("200 OK"), std::string::npos);
  int end = ServerEnd(client);
  ASSERT_GE(end, 0) << "the server's end of the connection was not found";
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(end, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  close(client);
}

}  // namespace
}  // namespace kelvo::server
