/*
 * Pins the exact strings that the provisioning helpers build or extract: names, quoted shell
 * values, the Keycloak command, tokens found in output, and random passwords. The tests call the
 * helpers directly and compare results, without running the commands they describe. Table tests
 * label each row with SCOPED_TRACE, so a failure names its input.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json.h"
#include "base/quote.h"
#include "provision/keycloak.h"
#include "provision/mas.h"
#include "provision/matrix_provision.h"
#include "provision/naming.h"
#include "provision/password.h"

namespace fenno {
namespace {

// The number is the run of digits after the last hyphen, kept as text: "fenno-slot-007" gives
// "007", while "fenno-slot-3-old" gives none because "old" follows the last hyphen. With an op the
// username ends in that number, or in the whole slot name if there is none. With an empty op it is
// the slot name plus "-bot".
TEST(SlotNaming, NumberAndUsername) {
  struct Case {
    const char* op;
    const char* slot;
    const char* number;  // nullptr: no number
    const char* username;
  } cases[] = {
      {"tmv", "fenno-slot-1", "1", "claude-tmv-1"},
      {"", "fenno-slot-1", "1", "fenno-slot-1-bot"},
      {"tmv", "fenno-slot-007", "007", "claude-tmv-007"},
      {"tmv", "scratch", nullptr, "claude-tmv-scratch"},
      {"tmv", "fenno-slot-3-old", nullptr, "claude-tmv-fenno-slot-3-old"},
      {"tmv", "slot--12", "12", "claude-tmv-12"},
      {"tmv", "12", nullptr, "claude-tmv-12"},  // no hyphen before the digits
      {"tmv", "a-", nullptr, "claude-tmv-a-"},
      {"tmv", "a-1x", nullptr, "claude-tmv-a-1x"},
      {"tmv", "a-\xd9\xa3", nullptr, "claude-tmv-a-\xd9\xa3"},  // non-ASCII digit
      {"", "", nullptr, "-bot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    auto n = slotNumber(c.slot);
    // A null pointer marks rows without a number and must not reach the string comparison. The
    // ASSERT ends the test before an empty optional is dereferenced.
    if (c.number) {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, c.number);
    } else {
      EXPECT_FALSE(n.has_value());
    }
    EXPECT_EQ(slotUsername(c.op, c.slot), c.username);
  }
}

TEST(MatrixNaming, DisplayNameAndServerName) {
  // The short form needs both an op, shown in capitals, and a slot number; if either is missing,
  // the whole slot name goes in parentheses.
  EXPECT_EQ(matrixSlotDisplayName("tmv", "fenno-slot-1"), "Claude TMV-1");
  EXPECT_EQ(matrixSlotDisplayName("", "fenno-slot-1"), "Claude (fenno-slot-1)");
  EXPECT_EQ(matrixSlotDisplayName("tmv", "scratch"), "Claude (scratch)");

  EXPECT_EQ(matrixServerName("example.org"), "example.org");
  EXPECT_EQ(matrixServerName("https://example.org"), "example.org");
  EXPECT_EQ(matrixServerName("http://example.org"), "example.org");
  EXPECT_EQ(matrixServerName("https://http://example.org"), "example.org");
  EXPECT_EQ(matrixServerName("http://https://example.org"), "https://example.org");
  EXPECT_EQ(matrixServerName("example.org/"), "example.org/");
}

// Inside single quotes the shell expands nothing, so only the quote itself needs work: it closes
// the string, adds an escaped quote and reopens, turning O'Brien into 'O'\''Brien'. An empty value
// still yields '' and so remains an argument.
TEST(ShellQuote, SingleQuotesEveryValue) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"O'Brien", "'O'\\''Brien'"},
      {"'", "''\\'''"},
      {"a b $HOME `id` \"x\" \\n", "'a b $HOME `id` \"x\" \\n'"},
      {"line1\nline2", "'line1\nline2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shellQuote(c.in), c.want);
  }
}

TEST(KeycloakScript, LoginThenCreateWithQuotedValues) {
  keycloakAddUserOptions o{"a@b.c", "", "O'Neil", "kube", "authentication", "statefulset/keycloak"};
  // The && lets the user be created only after a successful login. Option values are
  // single-quoted, but the password stays a double-quoted variable, so the shell running the
  // script expands it and the script text never contains it.
  EXPECT_EQ(keycloakAddUserScript(o),
            "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config "
            "--server http://localhost:8080 --realm master --user keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\""
            " && /opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config -r 'kube' "
            "-s email='a@b.c' -s username='a@b.c' -s enabled=true -s emailVerified=true -s firstName='' "
            "-s lastName='O'\\''Neil'");
  auto args = keycloakKubectlArgs(o);
  // Everything after "--" is the command to run in the container, and bash -c takes the whole
  // script as one argument.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[0], "kubectl");
  EXPECT_EQ(args[1], "-n");
  EXPECT_EQ(args[2], "authentication");
  EXPECT_EQ(args[3], "exec");
  EXPECT_EQ(args[4], "statefulset/keycloak");
  EXPECT_EQ(args[5], "--");
  EXPECT_EQ(args[6], "bash");
  EXPECT_EQ(args[7], "-c");
}

// A token is "mct_" plus at least one letter, digit or underscore. "mct_ alone" is therefore
// passed over, "mct_real-rest" stops at the hyphen, and "xmct_glued" matches because nothing is
// required in front. Case matters.
TEST(CompatibilityToken, FirstMatchAnywhere) {
  struct Case {
    const char* out;
    const char* want;  // nullptr: none
  } cases[] = {
      {"mct_abc123_XyZ", "mct_abc123_XyZ"},
      {"INFO issuing token\nToken: mct_AAAA_1b2c3d\ndone", "mct_AAAA_1b2c3d"},
      {"\x1b[32mmct_colour\x1b[0m", "mct_colour"},
      {"first mct_one then mct_two", "mct_one"},
      {"mct_ alone then mct_real-rest", "mct_real"},
      {"xmct_glued", "mct_glued"},
      {"mat_access_token only", nullptr},
      {"MCT_upper", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = parseCompatibilityToken(c.out);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(RandomPassword, ThirtyTwoAlphanumericsAndFresh) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    auto p = randomPassword();
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_EQ(p->size(), 32u);
    for (char c : *p) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << c;
      chars.insert(c);
    }
    seen.insert(*p);
  }
  // The set drops duplicates, so 200 entries mean that no password came up twice.
  EXPECT_EQ(seen.size(), 200u);
  // 6,400 draws reach every one of the 62 characters (a biased or truncated
  // alphabet would not).
  EXPECT_EQ(chars.size(), 62u);
}

}  // namespace
}  // namespace fenno
