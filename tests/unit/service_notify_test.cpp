/*
 * Checks that service states reach a notify socket as separate datagrams, and which addresses
 * count as errors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "os/service_notify.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace fenno {
namespace {

TEST(ServiceNotify, SendsEachStateAsOneDatagram) {
  test::TempDir dir;
  // A leading @ selects Linux's abstract namespace, which has no file in the temporary directory
  // to keep runs apart, so the process id makes the name unique.
  const std::string abstract = "@fenno-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {dir.file("notify.sock"), abstract}) {
    test::NotifySocket listener(address);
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
  // Not running under a service manager is normal, so an unset variable must not be an error.
  EXPECT_FALSE(notifyServiceManager("READY=1"));
}

}  // namespace
}  // namespace fenno
