/*
 * Checks the error model through its free functions: text composition by wrap, identity matching
 * with is, typed payload lookup with as, the shared sentinel texts and system-error formatting.
 */
#include "zqconnect/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zq {
namespace {

struct HostKeyProblem {
  std::string address;
  std::string text() const { return "unknown key of " + address; }
};

TEST(Error, WrappingKeepsTheCauseAndItsIdentity) {
  Error inner = wrap("open /tmp/x", ErrNotFound);
  Error outer = wrap("Can't load the site", inner);
  // Each wrap puts its context and ": " in front, so two levels give two prefixes, outermost
  // first.
  EXPECT_EQ(outer.text(), "Can't load the site: open /tmp/x: not found");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "open /tmp/x: not found");
  EXPECT_TRUE(is(outer, ErrNotFound));
  // is matches any node in the chain, not only the innermost sentinel.
  EXPECT_TRUE(is(outer, inner));
  EXPECT_FALSE(is(outer, ErrNeedsPassword));
}

TEST(Error, IdentityIsNotText) {
  Error lookalike("not found");
  EXPECT_FALSE(is(lookalike, ErrNotFound));
  EXPECT_FALSE(is(wrap("x", lookalike), ErrNotFound));
  EXPECT_TRUE(is(ErrNotFound, ErrNotFound));
  Error copy = ErrNotFound;  // copies share the identity
  EXPECT_TRUE(is(copy, ErrNotFound));
}

TEST(Error, TypedErrorsAreFoundThroughTheChain) {
  Error typed = Error::typed(HostKeyProblem{"203.0.113.10:22"});
  EXPECT_EQ(typed.text(), "unknown key of 203.0.113.10:22");
  // The payload sits two links below the outer error: the wrap node, then the "hop 2" node, then
  // the typed one.
  Error wrapped = wrap("Can't connect to “web”", Error("hop 2", typed));
  const HostKeyProblem* found = as<HostKeyProblem>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->address, "203.0.113.10:22");
  EXPECT_EQ(as<HostKeyProblem>(Error("plain")), nullptr);
  // Lookup compares type_info, so asking for another type finds nothing even when a node carries a
  // payload.
  EXPECT_EQ(as<std::string>(wrapped), nullptr);

  // A typed error may wrap a reason of its own, found like any other cause.
  Error withCause = Error::typed(HostKeyProblem{"[::1]:2222"}, wrap("tls", ErrNotFound));
  EXPECT_TRUE(is(withCause, ErrNotFound));
  EXPECT_EQ(as<HostKeyProblem>(withCause)->address, "[::1]:2222");
  EXPECT_EQ(withCause.cause()->text(), "tls: not found");
}

TEST(Error, SentinelTexts) {
  EXPECT_EQ(ErrNotFound.text(), "not found");
  EXPECT_EQ(ErrNothingSaved.text(), "nothing saved");
  EXPECT_EQ(ErrNeedsPassphrase.text(), "this key needs its passphrase");
  EXPECT_EQ(ErrBadPassphrase.text(), "the passphrase is not right");
  EXPECT_EQ(ErrNeedsPassword.text(), "this host needs its password");
}

TEST(Error, SystemErrors) {
  // The expected wording is the system's strerror text for ENOENT.
  EXPECT_EQ(sysError("open", "/nope", ENOENT).text(), "open /nope: No such file or directory");
  Result<int> r = fail("boom");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "boom");
}

}  // namespace
}  // namespace zq
