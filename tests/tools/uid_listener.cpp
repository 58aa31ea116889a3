// A parent that listens as another user: binds `path` as root, switches to `uid`, then
// listens (the peer credentials a client sees are taken at listen time) and waits to be
// killed. Writes "listening" to standard error when ready.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[2], sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 4;
  if (::listen(fd, 4) != 0) return 5;
  std::fputs("listening\n", stderr);
  for (;;)
    ::pause();
}
