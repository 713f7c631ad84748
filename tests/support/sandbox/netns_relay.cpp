// kelvora_netns_relay NETNS HOST PORT: joins the network namespace NETNS (a
// namespace file such as /proc/PID/ns/net), connects to HOST:PORT there and
// relays standard input to the connection and the connection to standard
// output until both sides are done. It is ssh's ProxyCommand for a sandbox:
// the ssh client runs outside, the server listens on the sandbox's own
// loopback, which nothing outside can reach.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "kelvora_netns_relay: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Copies what `from` has to `to`; false at its end or on an error.
bool pass(int from, int to) {
  char buf[65536];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t done = 0; done < n;) {
    ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += w;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kelvora_netns_relay NETNS HOST PORT\n");
    return 2;
  }
  int ns = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (ns < 0) return fail("open the namespace");
  if (::setns(ns, CLONE_NEWNET) != 0) return fail("join the namespace");
  ::close(ns);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (::inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1) {
    std::fprintf(stderr, "kelvora_netns_relay: not an IPv4 address: %s\n", argv[2]);
    return 2;
  }
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket");
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");

  bool inputOpen = true;
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {STDIN_FILENO, static_cast<short>(inputOpen ? POLLIN : 0), 0}};
    if (::poll(fds, inputOpen ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    if (fds[0].revents != 0 && !pass(sock, STDOUT_FILENO)) return 0;
    if (inputOpen && fds[1].revents != 0 && !pass(STDIN_FILENO, sock)) {
      // The client is done sending; the server may still answer.
      inputOpen = false;
      ::shutdown(sock, SHUT_WR);
    }
  }
}
