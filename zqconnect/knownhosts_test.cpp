/*
 * Tests for the known_hosts format functions (parsing, pattern matching, address splitting, the
 * host-key check and line dropping) and for the KnownHosts keeper working on a real file in a
 * temporary directory. The format tests feed text straight to the free functions. The file tests
 * open a keeper, write or edit the file behind its back with writeFile, then check the result of
 * Trust, Forget, List and Callback by reading the file again. A small set of helpers builds random
 * keys in SSH wire form and whole entry lines for both kinds of test.
 */
#include "zqconnect/knownhosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "tests/testutil.h"
#include "zqconnect/random.h"

namespace zq {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Encodes `s` as an SSH wire string: a four-byte big-endian length, then the bytes. For
// "ssh-ed25519" (11 bytes) the prefix is 00 00 00 0b.
std::string wire(std::string_view s) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(s.size());
  // Shifts 24, 16, 8, 0 put the most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(s);
  return out;
}

// A key in the wire form of its type, with random key material: matching
// compares wire forms, so the bytes need not make a usable key.
PublicKey makeKey(const std::string& type = "ssh-ed25519") {
  unsigned char raw[32];
  randomBytes(raw);
  // The blob starts with the same type name that the key declares; the parser compares the two
  // (see the "does not match the key" case), so a key built here always passes that check.
  return PublicKey{type, wire(type) + wire(std::string_view(reinterpret_cast<char*>(raw), sizeof raw))};
}

// An entry line with no marker: the host field, one space, then the key as AuthorizedKey renders
// it.
std::string line(const std::string& hosts, const PublicKey& key) { return hosts + " " + key.AuthorizedKey(); }

// Only the permission bits are kept, so file-type bits do not spoil comparisons with 0600 or 0700.
// If stat fails, `st` stays zeroed and the result is 0, on top of the recorded failure.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sorted names of everything in `dir`, so a test can assert that a rewrite left nothing beside
// known_hosts.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each case is parsed as a one-line file and asked about one host and port. Unbracketed patterns
// mean port 22 only, a negated pattern vetoes a match but never matches on its own, and an empty
// pattern between commas is skipped. A hashed name covers the bracketed form when the port is not
// 22. The many-star pattern cannot match because the text has no 'b'; it must still come out
// false.
TEST(KnownHostsFormat, PatternsMatchLikeOpenSSH) {
  const PublicKey key = makeKey();
  const std::string salt = "0123456789abcdefghij";
  struct Case {
    std::string hosts, host, port;
    bool want;
  } cases[] = {
      {"example.com", "example.com", "22", true},
      {"example.com", "example.com", "2222", false},
      {"example.com", "Example.com", "22", false},  // letter case counts
      {"[example.com]:2222", "example.com", "2222", true},
      {"[example.com]:2222", "example.com", "22", false},
      {"[example.com]:2222", "example.com", "22222", false},
      {"*.example.com", "a.example.com", "22", true},
      {"*.example.com", "example.com", "22", false},
      {"*.example.com", "a.example.com", "2222", false},
      {"[*.example.com]:*", "a.example.com", "2222", true},
      {"h?st", "host", "22", true},
      {"h?st", "hst", "22", false},
      {"h?st", "hoost", "22", false},
      {"*.example.com,!bad.example.com", "good.example.com", "22", true},
      {"*.example.com,!bad.example.com", "bad.example.com", "22", false},
      {"!bad.example.com,*", "bad.example.com", "22", false},
      {"!bad.example.com", "other.example.com", "22", false},  // negation alone never matches
      {"a,b,c", "b", "22", true},
      {"a,,c", "c", "22", true},
      {"::1", "::1", "22", true},
      {"[::1]:2222", "::1", "2222", true},
      {"2001:db8::*", "2001:db8::7", "22", true},
      {"*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), "22", false},
      {hashHostName("example.com", salt), "example.com", "22", true},
      {hashHostName("example.com", salt), "example.org", "22", false},
      {hashHostName("example.com", salt), "example.com", "2222", false},
      {hashHostName("[example.com]:2222", salt), "example.com", "2222", true},
  };
  for (const auto& c : cases) {
    // The trailing newline makes each case a whole file holding exactly one entry line.
    auto lines = parseKnownHosts(line(c.hosts, key) + "\n", "kh");
    ASSERT_TRUE(lines) << c.hosts << ": " << lines.error().text();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].matches(c.host, c.port), c.want) << c.hosts << " vs " << c.host << ":" << c.port;
  }
}

// Comments, empty lines, whitespace-only lines and indented comments are all skipped but still
// counted. The entry line carries a trailing comment and ends in CRLF, a marker line starts with a
// tab, and the last line has no final newline.
TEST(KnownHostsFormat, ReadsEveryKindOfLine) {
  const PublicKey a = makeKey(), b = makeKey("ecdsa-sha2-nistp256"), c = makeKey("ssh-rsa");
  const std::string text = "# a comment\n"
                           "\n"
                           "   \t\n"
                           "  # an indented comment\n" +
                           line("one,two", a) + " a comment with  blanks\r\n" + "@cert-authority *.example.com " +
                           b.AuthorizedKey() + "\n" + "\t@revoked  *\t" + c.AuthorizedKey() + "\n" +
                           line(hashHostName("h", "saltsaltsaltsaltsalt"), a);  // no final newline
  auto lines = parseKnownHosts(text, "kh");
  ASSERT_TRUE(lines) << lines.error().text();
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ((*lines)[0].line, 5);
  EXPECT_EQ((*lines)[0].hosts, "one,two");
  EXPECT_EQ((*lines)[0].key, a);
  EXPECT_EQ((*lines)[1].marker, Marker::CertAuthority);
  EXPECT_EQ((*lines)[1].key, b);
  EXPECT_EQ((*lines)[2].marker, Marker::Revoked);
  EXPECT_EQ((*lines)[2].hosts, "*");
  EXPECT_EQ((*lines)[2].line, 7);
  EXPECT_TRUE((*lines)[3].hashed);
  EXPECT_TRUE((*lines)[3].matches("h", "22"));
}

// Each text must fail, and the message must name the path, the line counted from 1 (comments and
// blanks included) and the reason. "AAAA" is valid base64 but too short for a wire-form key, so
// its error comes from the key reader.
TEST(KnownHostsFormat, MalformedLinesNameFileLineAndReason) {
  const PublicKey key = makeKey();
  const std::string b64 = base64Encode(key.blob);
  struct Case {
    std::string text, want;
  } cases[] = {
      {"# fine\n\nhost ssh-ed25519\n", "knownhosts: /x/known_hosts:3: missing key"},
      {"host\n", "knownhosts: /x/known_hosts:1: missing key type"},
      {"@revoked\n", "knownhosts: /x/known_hosts:1: missing host patterns"},
      {"@revoked host\n", "knownhosts: /x/known_hosts:1: missing key type"},
      {"@bogus host ssh-ed25519 " + b64 + "\n", "knownhosts: /x/known_hosts:1: unknown marker @bogus"},
      {"host ssh-ed25519 !!!!\n", "knownhosts: /x/known_hosts:1: the key is not valid base64"},
      {"host ssh-ed25519 AAAA\n", "knownhosts: /x/known_hosts:1: ssh: short read"},
      {"host ssh-rsa " + b64 + "\n",
       "knownhosts: /x/known_hosts:1: the key type ssh-rsa does not match the key (ssh-ed25519)"},
      {"a,! ssh-ed25519 " + b64 + "\n", "knownhosts: /x/known_hosts:1: negation without a host name"},
      {"[host ssh-ed25519 " + b64 + "\n", "knownhosts: /x/known_hosts:1: malformed host pattern [host"},
      {"[host] ssh-ed25519 " + b64 + "\n", "knownhosts: /x/known_hosts:1: malformed host pattern [host]"},
      {"[]:22 ssh-ed25519 " + b64 + "\n", "knownhosts: /x/known_hosts:1: malformed host pattern []:22"},
      {", ssh-ed25519 " + b64 + "\n", "knownhosts: /x/known_hosts:1: missing host patterns"},
      {"|1|abc ssh-ed25519 " + b64 + "\n", "knownhosts: /x/known_hosts:1: a hashed host name must read |1|salt|hash"},
      {"|2|AAAA|AAAA ssh-ed25519 " + b64 + "\n",
       "knownhosts: /x/known_hosts:1: a hashed host name must read |1|salt|hash"},
      {"ok ssh-ed25519 " + b64 + "\n" + std::string(kMaxKnownHostsLine + 1, 'x') + "\n",
       "knownhosts: /x/known_hosts:2: the line is longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    auto lines = parseKnownHosts(c.text, "/x/known_hosts");
    ASSERT_FALSE(lines) << c.text;
    EXPECT_EQ(lines.error().text(), c.want);
  }
  // A line of exactly 64 KiB is still read.
  std::string comment = "#" + std::string(kMaxKnownHostsLine - 1, 'x') + "\n";
  EXPECT_TRUE(parseKnownHosts(comment, "kh"));
}

// Brackets or a single colon mark a port; an address with several colons and no brackets is a bare
// IPv6 host on port 22. Normalising drops ":22" and the brackets it no longer needs, and keeps
// letter case and any commas as they stand.
TEST(KnownHostsFormat, Addresses) {
  struct Case {
    std::string address, host, port, normal;
  } cases[] = {
      {"203.0.113.10:22", "203.0.113.10", "22", "203.0.113.10"},
      {"203.0.113.10:2222", "203.0.113.10", "2222", "[203.0.113.10]:2222"},
      {"203.0.113.10", "203.0.113.10", "22", "203.0.113.10"},
      {"[2001:db8::1]:22", "2001:db8::1", "22", "2001:db8::1"},
      {"[2001:db8::1]:2222", "2001:db8::1", "2222", "[2001:db8::1]:2222"},
      {"[2001:db8::1]", "2001:db8::1", "22", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1", "22", "2001:db8::1"},
      {"Example.COM:22", "Example.COM", "22", "Example.COM"},
      {"a,b", "a,b", "22", "a,b"},
  };
  for (const auto& c : cases) {
    auto hp = splitAddress(c.address);
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
    EXPECT_EQ(normalizeAddress(c.address), c.normal) << c.address;
  }
}

// The file has per-port lines for one IP, a wildcard and an exact line that both name
// host.example.com, and a @revoked line whose pattern names no case's host. The cases show that
// revocation follows the key whatever the host, that port 2223 is unknown although port 22 is on
// file, and that a third key for host.example.com lists both trusted fingerprints in file order.
// `now` is 0 because no line holds a certificate.
TEST(KnownHostsCheck, Outcomes) {
  const PublicKey rsa = makeKey("ssh-rsa"), ed = makeKey(), ed2 = makeKey(), other = makeKey(), bad = makeKey();
  const std::string text = line("203.0.113.10", rsa) + "\n" + line("[203.0.113.10]:2222", ed) + "\n" +
                           line("*.example.com", ed) + "\n" + line("host.example.com", ed2) + "\n" +
                           line("other", other) + "\n" + "@revoked nothing-matches-this " + bad.AuthorizedKey() +
                           "\n";
  auto lines = parseKnownHosts(text, "kh");
  ASSERT_TRUE(lines) << lines.error().text();

  struct Case {
    std::string address;
    PublicKey key;
    enum { Ok, Unknown, Changed, Revoked } want;
    std::vector<std::string> old;
  } cases[] = {
      {"203.0.113.10:22", rsa, Case::Ok, {}},
      {"203.0.113.10", rsa, Case::Ok, {}},
      {"203.0.113.10:2222", ed, Case::Ok, {}},
      // A key of another type than the one on file counts as changed.
      {"203.0.113.10:22", ed, Case::Changed, {rsa.Fingerprint()}},
      {"203.0.113.10:2223", ed, Case::Unknown, {}},
      {"[203.0.113.10]:2222", rsa, Case::Changed, {ed.Fingerprint()}},
      {"host.example.com:22", ed, Case::Ok, {}},
      {"host.example.com:22", ed2, Case::Ok, {}},
      {"host.example.com:22", other, Case::Changed, {ed.Fingerprint(), ed2.Fingerprint()}},
      {"OTHER:22", other, Case::Unknown, {}},  // letter case counts
      {"new.host:22", ed, Case::Unknown, {}},
      {"other:22", bad, Case::Revoked, {}},
      {"anything:22", bad, Case::Revoked, {}},
  };
  for (const auto& c : cases) {
    auto r = checkHostKey(*lines, c.address, c.key, 0);
    if (c.want == Case::Ok) {
      EXPECT_TRUE(r) << c.address << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.address;
    // A revoked key yields a plain error without a HostKeyError, so a caller finds no key in it to
    // offer for trusting.
    const HostKeyError* hk = as<HostKeyError>(r.error());
    if (c.want == Case::Revoked) {
      EXPECT_EQ(hk, nullptr);
      EXPECT_EQ(r.error().text(), "the host key of " + c.address + " is marked as revoked");
      continue;
    }
    ASSERT_NE(hk, nullptr) << r.error().text();
    EXPECT_EQ(hk->Address, c.address);
    EXPECT_EQ(hk->Key, c.key);
    EXPECT_EQ(hk->KeyType, c.key.type);
    EXPECT_EQ(hk->Fingerprint, c.key.Fingerprint());
    EXPECT_EQ(hk->Changed, c.want == Case::Changed) << c.address;
    EXPECT_EQ(hk->Old, c.old) << c.address;
    // Changed and unknown keys share the HostKeyError payload but get different texts; only the
    // unknown one names the key type.
    if (c.want == Case::Changed) {
      EXPECT_EQ(r.error().text(), "the host key of " + c.address + " has changed (now " + c.key.Fingerprint() +
                                      "): if you didn't change it, someone may be listening in");
    } else {
      EXPECT_EQ(r.error().text(),
                "the host key of " + c.address + " isn't known yet (" + c.key.type + " " + c.key.Fingerprint() + ")");
    }
  }
}

// Only unmarked, unhashed lines that hold `host` as one of their patterns are dropped. The whole
// line goes, so "a,h" disappears for "h", but "a,h" as the host name matches no single pattern and
// drops nothing. Wildcards, another letter case, bracketed ports, markers and hashed names are all
// kept. CRLF becomes LF, and dropping everything gives "".
TEST(KnownHostsFormat, DropHostLines) {
  const PublicKey k = makeKey();
  const std::string kl = k.AuthorizedKey();
  struct Case {
    std::string text, host, want;
  } cases[] = {
      {"h " + kl + "\n", "h", ""},
      {"h " + kl, "h", ""},
      {"# c\n\nh " + kl + "\r\nx " + kl + "\r\n", "h", "# c\n\nx " + kl + "\n"},
      {"a,h " + kl + "\n", "h", ""},
      {"a,h " + kl + "\n", "a,h", "a,h " + kl + "\n"},
      {"  h " + kl + "\n", "h", ""},
      {"h\n", "h", "h\n"},  // one field only: not an entry to drop
      {"@revoked h " + kl + "\n@cert-authority h " + kl + "\n", "h",
       "@revoked h " + kl + "\n@cert-authority h " + kl + "\n"},
      {"*.h " + kl + "\nH " + kl + "\n[h]:2222 " + kl + "\n", "h",
       "*.h " + kl + "\nH " + kl + "\n[h]:2222 " + kl + "\n"},
      {hashHostName("h", "saltsaltsaltsaltsalt") + " " + kl + "\n", hashHostName("h", "saltsaltsaltsaltsalt"),
       hashHostName("h", "saltsaltsaltsaltsalt") + " " + kl + "\n"},
  };
  for (const auto& c : cases) {
    auto out = dropHostLines(c.text, c.host, "kh");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.want) << c.text;
  }
  auto huge = dropHostLines("h " + kl + "\n" + std::string(kMaxRewriteLine + 1, '#') + "\n", "h", "/x/known_hosts");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "knownhosts: /x/known_hosts:2: the line is longer than 1 MiB");
}

// Open creates both missing directories with mode 0700 and an empty file with mode 0600. Opening
// again leaves existing contents alone, and a directory path that is a regular file makes Open
// fail.
TEST(KnownHostsFile, OpenCreatesPrivateFileAndKeepsExisting) {
  TempDir tmp;
  const std::string dir = tmp / "a/b";
  auto kh = OpenKnownHosts(dir);
  ASSERT_TRUE(kh) << kh.error().text();
  EXPECT_EQ((*kh)->Path(), dir + "/known_hosts");
  EXPECT_EQ(readFile((*kh)->Path()), "");
  EXPECT_EQ(modeOf((*kh)->Path()), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  const std::string text = "# mine\n" + line("h", makeKey()) + "\n";
  writeFile((*kh)->Path(), text);
  ASSERT_TRUE(OpenKnownHosts(dir));
  EXPECT_EQ(readFile((*kh)->Path()), text);

  writeFile(tmp / "file", "");
  auto blocked = OpenKnownHosts(tmp / "file");
  ASSERT_FALSE(blocked);
}

// Each Trust appends the normalised form. Port 22 is written bare, even for IPv6 once the brackets
// are gone, and any other port is bracketed. The same key trusted for two addresses gives two
// lines.
TEST(KnownHostsFile, TrustWritesNormalisedLines) {
  TempDir tmp;
  auto kh = OpenKnownHosts(tmp.path()).value();
  const PublicKey a = makeKey(), b = makeKey("ecdsa-sha2-nistp256"), c = makeKey();
  ASSERT_TRUE(kh->Trust("203.0.113.10:22", a));
  ASSERT_TRUE(kh->Trust("203.0.113.10:2222", b));
  ASSERT_TRUE(kh->Trust("[2001:db8::1]:22", c));
  ASSERT_TRUE(kh->Trust("[2001:db8::1]:2200", c));
  EXPECT_EQ(readFile(kh->Path()), "203.0.113.10 " + a.AuthorizedKey() + "\n[203.0.113.10]:2222 " +
                                      b.AuthorizedKey() + "\n2001:db8::1 " + c.AuthorizedKey() +
                                      "\n[2001:db8::1]:2200 " + c.AuthorizedKey() + "\n");
  EXPECT_EQ(modeOf(kh->Path()), 0600u);

  auto check = kh->Callback();
  ASSERT_TRUE(check) << check.error().text();
  EXPECT_TRUE((*check)("203.0.113.10:22", "", a));
  // An empty dialled address makes the check use the remote address instead.
  EXPECT_TRUE((*check)("", "203.0.113.10:22", a));  // the remote address stands in for a missing one
  EXPECT_TRUE((*check)("[203.0.113.10]:2222", "", b));
  EXPECT_TRUE((*check)("[2001:db8::1]:22", "", c));
}

// The before-file has CRLF endings, a blank line, a @revoked line and a hashed line for the same
// IP. The snapshot is taken before Trust, to show that a callback does not see later edits.
TEST(KnownHostsFile, TrustReplacesPlainLinesOnly) {
  TempDir tmp;
  auto kh = OpenKnownHosts(tmp.path()).value();
  const PublicKey old = makeKey("ssh-rsa"), fresh = makeKey(), revoked = makeKey(), other = makeKey();
  const std::string hashed = hashHostName("203.0.113.10", "saltsaltsaltsaltsalt") + " " + old.AuthorizedKey();
  const std::string before = "# keep me\r\n" + line("203.0.113.10", old) + "\r\n\n" + "@revoked 203.0.113.10 " +
                             revoked.AuthorizedKey() + "\n" + hashed + "\n" + line("other", other) + "\n";
  writeFile(kh->Path(), before);
  auto check = kh->Callback().value();  // a snapshot from before the trust

  ASSERT_TRUE(kh->Trust("203.0.113.10:22", fresh));
  // The plain line for the IP is gone and the new one is appended at the end. The comment, blank,
  // revoked and hashed lines stay, all with LF endings. The revoked key differs from `fresh`, so
  // it does not block it.
  EXPECT_EQ(readFile(kh->Path()), "# keep me\n\n@revoked 203.0.113.10 " + revoked.AuthorizedKey() + "\n" + hashed +
                                      "\n" + line("other", other) + "\n" + line("203.0.113.10", fresh) + "\n");
  EXPECT_EQ(modeOf(kh->Path()), 0600u);
  // The rewrite leaves no extra file in the directory.
  EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{"known_hosts"});

  // The old snapshot still asks; a new one accepts.
  auto r = check("203.0.113.10:22", "", fresh);
  // The old snapshot still holds the old key, both plain and hashed, so the fresh key reads as
  // Changed rather than unknown.
  ASSERT_FALSE(r);
  ASSERT_NE(as<HostKeyError>(r.error()), nullptr);
  EXPECT_TRUE(as<HostKeyError>(r.error())->Changed);
  EXPECT_TRUE(kh->Callback().value()("203.0.113.10:22", "", fresh));
}

// The first five addresses match no plain pattern exactly, whether by comma list, absent host,
// port form, letter case or a hashed name used as an address, so the file must come back byte for
// byte.
TEST(KnownHostsFile, ForgetRemovesExactlyTheNamedEntries) {
  TempDir tmp;
  auto kh = OpenKnownHosts(tmp.path()).value();
  const PublicKey k = makeKey();
  const std::string hashed = hashHostName("h", "saltsaltsaltsaltsalt") + " " + k.AuthorizedKey() + "\n";
  const std::string text = "# c\n\n" + line("a,b", k) + "\n" + line("h", k) + "\n" + line("[h]:2222", k) + "\n" +
                           hashed + line("*.h", k) + "\n";
  writeFile(kh->Path(), text);
  for (const std::string& address :
       std::vector<std::string>{"a,b", "nothere", "nothere:2222", "H", hashHostName("h", "saltsaltsaltsaltsalt")}) {
    ASSERT_TRUE(kh->Forget(address)) << address;
    EXPECT_EQ(readFile(kh->Path()), text) << address;
  }
  // "h:2222" normalises to "[h]:2222" and removes that line; "[h]" normalises to the bare "h" and
  // removes the port-22 line.
  ASSERT_TRUE(kh->Forget("h:2222"));
  ASSERT_TRUE(kh->Forget("[h]"));
  EXPECT_EQ(readFile(kh->Path()), "# c\n\n" + line("a,b", k) + "\n" + hashed + line("*.h", k) + "\n");
  // "a" is one pattern of the "a,b" line, so the whole line goes, along with its "b".
  ASSERT_TRUE(kh->Forget("a"));
  EXPECT_EQ(readFile(kh->Path()), "# c\n\n" + hashed + line("*.h", k) + "\n");
  EXPECT_EQ(modeOf(kh->Path()), 0600u);
  EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{"known_hosts"});

  // Forgetting the only entry leaves an empty file.
  writeFile(kh->Path(), line("h", k) + "\n");
  ASSERT_TRUE(kh->Forget("h:22"));
  EXPECT_EQ(readFile(kh->Path()), "");
}

// Once the file is deleted, Trust and Forget fail on opening it and do not create it again; List
// and Callback fail too.
TEST(KnownHostsFile, UnreadableFileFailsAndWritesNothing) {
  TempDir tmp;
  auto kh = OpenKnownHosts(tmp.path()).value();
  ASSERT_EQ(::unlink(kh->Path().c_str()), 0);
  for (auto r : {kh->Trust("h:22", makeKey()), kh->Forget("h:22")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open " + kh->Path() + ": No such file or directory");
  }
  EXPECT_FALSE(std::filesystem::exists(kh->Path()));
  EXPECT_FALSE(kh->List());
  EXPECT_FALSE(kh->Callback());

  // A line beyond what the rewrite reads stops it before anything is lost.
  const std::string text = line("h", makeKey()) + "\n" + std::string(kMaxRewriteLine + 10, '#') + "\nlast x\n";
  writeFile(kh->Path(), text);
  auto r = kh->Forget("h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "knownhosts: " + kh->Path() + ":2: the line is longer than 1 MiB");
  EXPECT_EQ(readFile(kh->Path()), text);
}

// Each refused address would mean something else once written as a host field: an empty field, a
// wildcard, a pattern list, an injected second line, a negation, a marker, a comment or an extra
// field. A key whose declared type differs from its blob is refused too, and the file stays empty.
TEST(KnownHostsFile, TrustRefusesWhatWouldChangeTheFileSMeaning) {
  TempDir tmp;
  auto kh = OpenKnownHosts(tmp.path()).value();
  for (std::string address : {"", "*:22", "a,b:22", "h\nevil ssh-ed25519 AAAA:22", "!h", "@revoked", "#h", "h ost"}) {
    auto r = kh->Trust(address, makeKey());
    ASSERT_FALSE(r) << address;
  }
  PublicKey mismatched = makeKey();
  mismatched.type = "ssh-rsa";
  EXPECT_FALSE(kh->Trust("h", mismatched));
  EXPECT_EQ(readFile(kh->Path()), "");
}

TEST(KnownHostsFile, CallbackFailsOnMalformedLine) {
  TempDir tmp;
  auto kh = OpenKnownHosts(tmp.path()).value();
  writeFile(kh->Path(), line("h", makeKey()) + "\n# c\nh ssh-ed25519\n");
  auto check = kh->Callback();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().text(), "knownhosts: " + kh->Path() + ":3: missing key");
}

// An empty file lists as an empty vector. In the second file, "garbage here" has no key type, so
// listing stops there and "c" is not shown. The @revoked line is listed with its hosts as written.
// The JSON keys follow the order in `describe`.
TEST(KnownHostsFile, ListStopsAtFirstUnreadableLine) {
  TempDir tmp;
  auto kh = OpenKnownHosts(tmp.path()).value();
  auto empty = kh->List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const PublicKey a = makeKey(), b = makeKey("ssh-rsa"), c = makeKey();
  writeFile(kh->Path(), "# c\n" + line("a,[b]:2222", a) + "\n@revoked x " + b.AuthorizedKey() +
                            "\ngarbage here\n" + line("c", c) + "\n");
  auto list = kh->List();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(dumpJSON(encode(*list)), "[{\"hosts\":\"a,[b]:2222\",\"keyType\":\"ssh-ed25519\",\"fingerprint\":\"" +
                                         a.Fingerprint() + "\"},{\"hosts\":\"x\",\"keyType\":\"ssh-rsa\"," +
                                         "\"fingerprint\":\"" + b.Fingerprint() + "\"}]");
}

// Six threads each trust fifteen hosts, forget every third one (i = 0, 3, 6, 9, 12, so five per
// thread) and read the file between edits. That should leave 6 × 10 = 60 lines if no rewrite
// overwrites another's.
TEST(KnownHostsFile, ConcurrentTrustAndForgetLoseNothing) {
  TempDir tmp;
  auto kh = OpenKnownHosts(tmp.path()).value();
  writeFile(kh->Path(), "# header\n");
  constexpr int kThreads = 6, kHosts = 15;
  std::vector<std::vector<PublicKey>> keys(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread's keys are made before the thread starts, and `keys` is sized up front, so
      // threads only read vectors that no longer change.
      for (int i = 0; i < kHosts; ++i) keys[static_cast<size_t>(t)].push_back(makeKey());
      threads.emplace_back([&, t] {
        for (int i = 0; i < kHosts; ++i) {
          const std::string host = "t" + std::to_string(t) + "h" + std::to_string(i);
          EXPECT_TRUE(kh->Trust(host + ":22", keys[static_cast<size_t>(t)][static_cast<size_t>(i)]));
          if (i % 3 == 0) {
            // The bare host normalises to the same form as "host:22", so it removes the line just
            // trusted.
            EXPECT_TRUE(kh->Forget(host));
          }
          EXPECT_TRUE(kh->Callback());
          EXPECT_TRUE(kh->List());
        }
      });
    }
  }
  // Leaving the block joined every jthread, so the file is final here and must still parse and
  // keep its header.
  auto lines = parseKnownHosts(readFile(kh->Path()), "kh").value();
  EXPECT_TRUE(readFile(kh->Path()).starts_with("# header\n"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * (kHosts - 5)));
  auto check = kh->Callback().value();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kHosts; ++i) {
      auto r = check("t" + std::to_string(t) + "h" + std::to_string(i), "",
                     keys[static_cast<size_t>(t)][static_cast<size_t>(i)]);
      // Forgotten hosts have no line left, so their check fails as unknown; all others are
      // accepted with their own key.
      EXPECT_EQ(r.has_value(), i % 3 != 0) << t << " " << i;
    }
  }
  EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{"known_hosts"});
}

}  // namespace
}  // namespace zq
