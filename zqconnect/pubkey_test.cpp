#include "zqconnect/pubkey.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(PublicKey, FingerprintAndAuthorizedForm) {
  // An Ed25519 key and the fingerprint ssh-keygen -lf prints for it.
  const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOQhS1PatfBEPzq35ByxQMBFvH545hJhQJ9bkjCNCUxn";
  auto key = PublicKey::FromAuthorizedKey(line + " user@host");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->type, "ssh-ed25519");
  EXPECT_EQ(key->AuthorizedKey(), line);
  EXPECT_EQ(key->Fingerprint(), "SHA256:DyMEWa+C3VyNl2gZkRpB8sgp3CN4lGlr6NQ3quRuiTI");
  EXPECT_FALSE(PublicKey::FromAuthorizedKey("ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIOQhS1PatfBEPzq35ByxQMBFvH545hJhQJ9bkjCNCUxn"));
  EXPECT_FALSE(PublicKey::FromAuthorizedKey("ssh-ed25519 not-base64!"));
  EXPECT_FALSE(PublicKey::FromAuthorizedKey("ssh-ed25519"));
  EXPECT_FALSE(PublicKey::FromBlob(std::string("\x00\x00\x00\x09short", 9)));
}

TEST(PublicKey, Base64) {
  const std::pair<std::string, std::string> cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                                       {std::string("\x00\xff", 2), "AP8="}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64Encode(raw), text);
    auto back = base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, raw);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zm 9v"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace zq
