// The known-hosts keeper against OpenSSH's own reading of the same files:
// `ssh-keygen -F` looks hosts up, `ssh-keygen -H` hashes a file, `-l` prints
// fingerprints and `-s` signs host certificates.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>

#include "tests/process.h"
#include "tests/testutil.h"
#include "zqconnect/knownhosts.h"
#include "zqconnect/random.h"

namespace zq::testing {
namespace {

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

Finished keygen(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/ssh-keygen");
  return runProgram(args, kEnv);
}

// A fresh key pair made by ssh-keygen; returns the public half.
PublicKey makeKey(const TempDir& dir, const std::string& name, const std::string& type) {
  std::vector<std::string> args = {"-q", "-t", type, "-N", "", "-C", "test", "-f", dir / name};
  if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
  auto made = keygen(args);
  EXPECT_EQ(made.status, 0) << made.err;
  auto key = PublicKey::FromAuthorizedKey(readFile(dir / (name + ".pub")));
  EXPECT_TRUE(key) << key.error().text();
  return key.value_or(PublicKey{});
}

std::string lookupName(const std::string& host, const std::string& port) {
  return port == "22" ? host : "[" + host + "]:" + port;
}

// The line numbers that `ssh-keygen -F` reports for a host.
std::set<int> openSSHFinds(const std::string& file, const std::string& host, const std::string& port) {
  auto found = keygen({"-F", lookupName(host, port), "-f", file});
  std::set<int> lines;
  static const std::regex kFound(R"(found: line (\d+))");
  for (std::sregex_iterator it(found.out.begin(), found.out.end(), kFound), end; it != end; ++it) {
    lines.insert(std::stoi((*it)[1]));
  }
  return lines;
}

std::set<int> weFind(const std::string& file, const std::string& host, const std::string& port) {
  auto lines = parseKnownHosts(readFile(file), file);
  EXPECT_TRUE(lines) << lines.error().text();
  std::set<int> out;
  for (const auto& l : lines.value_or(std::vector<KnownHostLine>{})) {
    if (l.matches(host, port)) out.insert(l.line);
  }
  return out;
}

// The fingerprints of the plain entries for a host, as our reader sees them.
std::multiset<std::string> keysFor(const std::string& file, const std::string& host, const std::string& port) {
  std::multiset<std::string> out;
  auto lines = parseKnownHosts(readFile(file), file);
  EXPECT_TRUE(lines) << lines.error().text();
  for (const auto& l : lines.value_or(std::vector<KnownHostLine>{})) {
    if (l.marker == Marker::None && l.matches(host, port)) out.insert(l.key.Fingerprint());
  }
  return out;
}

struct Query {
  std::string host, port;
};

const Query kQueries[] = {
    {"a.example.com", "22"},      {"b.example.com", "22"},     {"c.example.com", "22"},
    {"bad.example.com", "22"},    {"a.example.com", "2222"},   {"b.example.com", "2222"},
    {"y.example.org", "2222"},    {"x.example.org", "2222"},   {"y.example.org", "22"},
    {"host.example.net", "22"},   {"hxst.example.net", "22"},  {"hoost.example.net", "22"},
    {"203.0.113.10", "22"},       {"203.0.113.10", "2200"},    {"203.0.113.10", "2222"},
    {"2001:db8::1", "22"},        {"2001:db8::1", "2222"},     {"hashed.example.com", "22"},
    {"hashed.example.com", "2022"}, {"nothing.example", "22"},
};

class KnownHostsOpenSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    ed_ = makeKey(dir_, "ed", "ed25519");
    ec_ = makeKey(dir_, "ec", "ecdsa");
    rsa_ = makeKey(dir_, "rsa", "rsa");
    gone_ = makeKey(dir_, "gone", "ed25519");
    unsigned char salt[20];
    randomBytes(salt);
    const std::string s(reinterpret_cast<char*>(salt), sizeof salt);
    text_ = "# hand-written\n"
            "a.example.com,b.example.com " + ed_.AuthorizedKey() + " first\n" +
            "*.example.com,!bad.example.com " + ec_.AuthorizedKey() + "\n" +
            "[a.example.com]:2222 " + rsa_.AuthorizedKey() + "\n" +
            "[*.example.org]:2222,!x.example.org " + ed_.AuthorizedKey() + "\n" +
            "\n"
            "h?st.example.net " + ec_.AuthorizedKey() + "\n" +
            "203.0.113.10 " + rsa_.AuthorizedKey() + "\n" +
            "[203.0.113.10]:2200 " + ed_.AuthorizedKey() + "\n" +
            "2001:db8::1 " + ec_.AuthorizedKey() + "\n" +
            "[2001:db8::1]:2222 " + rsa_.AuthorizedKey() + "\n" +
            "@revoked bad.example.com " + gone_.AuthorizedKey() + "\n" +
            "@cert-authority *.example.com " + ed_.AuthorizedKey() + "\n" +
            hashHostName("hashed.example.com", s) + " " + ed_.AuthorizedKey() + "\n" +
            hashHostName("[hashed.example.com]:2022", s) + " " + ec_.AuthorizedKey() + "\n";
    file_ = dir_ / "known_hosts";
    writeFile(file_, text_);
  }

  TempDir dir_;
  PublicKey ed_, ec_, rsa_, gone_;
  std::string text_, file_;
};

TEST_F(KnownHostsOpenSSH, LookupsAgreeWithSshKeygen) {
  for (const auto& q : kQueries) {
    EXPECT_EQ(weFind(file_, q.host, q.port), openSSHFinds(file_, q.host, q.port)) << q.host << " port " << q.port;
  }
  // Make sure the table exercises something.
  EXPECT_EQ(weFind(file_, "a.example.com", "22"), (std::set<int>{2, 3, 13}));
  EXPECT_EQ(weFind(file_, "hashed.example.com", "2022"), std::set<int>{15});
}

TEST_F(KnownHostsOpenSSH, FileHashedBySshKeygenMatchesTheSameHosts) {
  const std::string hashed = dir_ / "hashed";
  writeFile(hashed, text_);
  auto run = keygen({"-H", "-f", hashed});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_NE(readFile(hashed), text_);
  ASSERT_EQ(readFile(hashed).find("a.example.com"), std::string::npos);
  for (const auto& q : kQueries) {
    EXPECT_EQ(keysFor(hashed, q.host, q.port), keysFor(file_, q.host, q.port)) << q.host << " port " << q.port;
    EXPECT_EQ(weFind(hashed, q.host, q.port), openSSHFinds(hashed, q.host, q.port)) << q.host << " port " << q.port;
  }
}

TEST_F(KnownHostsOpenSSH, FingerprintsAgreeWithSshKeygen) {
  auto kh = OpenKnownHosts(dir_.path()).value();
  auto list = kh->List().value();
  auto printed = keygen({"-l", "-f", file_});
  ASSERT_EQ(printed.status, 0) << printed.err;
  std::multiset<std::string> theirs, ours;
  static const std::regex kPrint(R"((SHA256:[A-Za-z0-9+/]{43}))");
  for (std::sregex_iterator it(printed.out.begin(), printed.out.end(), kPrint), end; it != end; ++it) {
    theirs.insert((*it)[1]);
  }
  for (const auto& e : list) ours.insert(e.Fingerprint);
  // ssh-keygen leaves out the two marker lines; we list them.
  theirs.insert(gone_.Fingerprint());
  theirs.insert(ed_.Fingerprint());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(list.size(), 13u);
}

TEST_F(KnownHostsOpenSSH, TrustedLinesAreFoundBySshKeygen) {
  TempDir home;
  auto kh = OpenKnownHosts(home.path()).value();
  writeFile(kh->Path(), text_);
  struct Case {
    std::string address, host, port;
    PublicKey key;
  } cases[] = {
      {"new.example.net:22", "new.example.net", "22", ed_},
      {"new.example.net:2222", "new.example.net", "2222", rsa_},
      {"[2001:db8::2]:22", "2001:db8::2", "22", ec_},
      {"[2001:db8::2]:2022", "2001:db8::2", "2022", ed_},
      {"203.0.113.10:22", "203.0.113.10", "22", ec_},  // replaces the RSA line
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kh->Trust(c.address, c.key)) << c.address;
  }
  for (const auto& c : cases) {
    auto found = keygen({"-F", lookupName(c.host, c.port), "-f", kh->Path()});
    EXPECT_EQ(found.status, 0) << c.address;
    EXPECT_NE(found.out.find(lookupName(c.host, c.port) + " " + c.key.AuthorizedKey() + "\n"), std::string::npos)
        << found.out;
    EXPECT_EQ(weFind(kh->Path(), c.host, c.port), openSSHFinds(kh->Path(), c.host, c.port)) << c.address;
    EXPECT_TRUE(kh->Callback().value()(c.address, "", c.key)) << c.address;
  }
  EXPECT_EQ(keysFor(kh->Path(), "203.0.113.10", "22"), std::multiset<std::string>{ec_.Fingerprint()});
}

// Signs `hostKey` with the CA `ca` and returns the certificate.
PublicKey certify(const TempDir& dir, const std::string& ca, const std::string& hostKey,
                  std::vector<std::string> options) {
  std::vector<std::string> args = {"-q", "-s", dir / ca, "-I", "test-host"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(dir / (hostKey + ".pub"));
  auto run = keygen(args);
  EXPECT_EQ(run.status, 0) << run.err;
  auto cert = PublicKey::FromAuthorizedKey(readFile(dir / (hostKey + "-cert.pub")));
  EXPECT_TRUE(cert) << cert.error().text();
  return cert.value_or(PublicKey{});
}

TEST(KnownHostsCertificates, HostCertificatesFromTrustedAuthorities) {
  TempDir dir;
  for (std::string caType : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(caType);
    const PublicKey ca = makeKey(dir, "ca-" + caType, caType);
    const PublicKey hostKey = makeKey(dir, "host-" + caType, "ed25519");
    const std::string lines = "@cert-authority *.example.com " + ca.AuthorizedKey() + "\n";
    auto file = parseKnownHosts(lines, "kh").value();
    const std::string hk = "host-" + caType, cak = "ca-" + caType;

    const PublicKey good = certify(dir, cak, hk, {"-h", "-n", "a.example.com,b.example.com", "-V", "-5m:+1h"});
    ASSERT_TRUE(good.type.ends_with("-cert-v01@openssh.com")) << good.type;
    EXPECT_TRUE(checkHostKey(file, "a.example.com:22", good, std::time(nullptr)));
    EXPECT_TRUE(checkHostKey(file, "b.example.com", good, std::time(nullptr)));

    struct Case {
      std::string address;
      PublicKey cert;
      int64_t now;
      std::string want;  // "" for a host-key question
    } cases[] = {
        {"c.example.com:22", good, std::time(nullptr),
         "the host certificate of c.example.com:22 is not valid: it is not valid for c.example.com"},
        {"a.example.com:22", good, std::time(nullptr) + 7200,
         "the host certificate of a.example.com:22 is not valid: it has expired"},
        {"a.example.com:22", good, std::time(nullptr) - 3600,
         "the host certificate of a.example.com:22 is not valid: it is not valid yet"},
        {"a.example.com:22", certify(dir, cak, hk, {"-n", "a.example.com"}), std::time(nullptr),
         "the host certificate of a.example.com:22 is not valid: it is not a host certificate"},
        {"a.example.org:22", good, std::time(nullptr), ""},  // no authority for this host
    };
    for (const auto& c : cases) {
      auto r = checkHostKey(file, c.address, c.cert, c.now);
      ASSERT_FALSE(r) << c.address;
      if (c.want.empty()) {
        ASSERT_NE(as<HostKeyError>(r.error()), nullptr) << r.error().text();
      } else {
        EXPECT_EQ(as<HostKeyError>(r.error()), nullptr);
        EXPECT_EQ(r.error().text(), c.want);
      }
    }

    // A certificate whose nonce was altered after signing.
    PublicKey forged = good;
    forged.blob[4 + forged.type.size() + 4 + 2] ^= 0x01;
    auto r = checkHostKey(file, "a.example.com:22", forged, std::time(nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(as<HostKeyError>(r.error()), nullptr);
    EXPECT_EQ(r.error().text(), "the host certificate of a.example.com:22 is not valid: the signature is not valid");

    // A revoked authority revokes what it signed.
    auto revoked = parseKnownHosts(lines + "@revoked * " + ca.AuthorizedKey() + "\n", "kh").value();
    r = checkHostKey(revoked, "a.example.com:22", good, std::time(nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the host key of a.example.com:22 is marked as revoked");
  }
}

}  // namespace
}  // namespace zq::testing
