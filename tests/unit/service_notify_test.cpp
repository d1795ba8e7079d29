#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/service_notify.h"
#include "support/temp_dir.h"

namespace fenno {
namespace {

// A datagram socket bound at `address` ("@name": abstract), as the service
// manager listens.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (address[0] == '@') sa.sun_path[0] = '\0';
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
  }
  ~NotifyListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotify, SendsEachStateAsOneDatagram) {
  test::TempDir dir;
  const std::string abstract = "@fenno-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {dir.file("notify.sock"), abstract}) {
    NotifyListener listener(address);
    ASSERT_TRUE(listener.bound()) << address;
    ASSERT_FALSE(notifySocket(address, "READY=1")) << address;
    ASSERT_FALSE(notifySocket(address, "STOPPING=1")) << address;
    EXPECT_EQ(listener.receive(), "READY=1");
    EXPECT_EQ(listener.receive(), "STOPPING=1");
  }
}

TEST(ServiceNotify, BadAddressesFailAndNoSocketIsNoError) {
  test::TempDir dir;
  EXPECT_EQ(notifySocket("relative.sock", "READY=1").message(),
            "notify socket \"relative.sock\": not a socket path");
  Error missing = notifySocket(dir.file("none.sock"), "READY=1");
  EXPECT_EQ(missing.message(), "notify socket " + dir.file("none.sock") + ": no such file or directory");
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notifyServiceManager("READY=1"));
}

}  // namespace
}  // namespace fenno
