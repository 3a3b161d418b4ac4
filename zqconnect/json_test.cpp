/*
 * Tests the JSON layer and its time type: encoding a struct through its field list, escaping on
 * output, decoding by the wire rules with exact error texts, whole versus first-value parsing, and
 * RFC 3339 parsing and formatting of Time. Sample and describe give the field list that encode and
 * decode are checked against. InZone switches the process time zone for the length of a scope, so
 * the local offsets that Time writes come out the same on every machine.
 */
#include "zqconnect/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/testutil.h"
#include "zqconnect/model.h"

namespace zq {
namespace {

// Has one field of each kind that the wire rules treat differently: text, whole number, bool,
// list, time, and an optional list where null and [] differ.
struct Sample {
  std::string Name;
  int64_t Port = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  std::string Note;
  Time When;
  std::optional<std::vector<int64_t>> Maybe;
};

// The constraint admits both Sample and const Sample, so one list serves writing from a const
// object and reading into a mutable one. The expected output below follows this order and leaves
// out the fields marked WhenEmpty only while they are empty.
template <class S, class F>
  requires std::same_as<std::remove_const_t<S>, Sample>
void describe(S& s, F&& field) {
  field("name", s.Name);
  field("port", s.Port);
  field("flag", s.Flag, Omit::WhenEmpty);
  field("tags", s.Tags, Omit::WhenEmpty);
  field("note", s.Note, Omit::WhenEmpty);
  field("when", s.When);
  field("maybe", s.Maybe);
}

// A fixed time zone given as a POSIX rule, which needs no zone files.
class InZone {
 public:
  // env_ is built first and sets TZ; the body's tzset then makes the C library read the new zone.
  explicit InZone(const char* tz) : env_("TZ", tz) { tzset(); }

 private:
  // Destroyed after env_ has put the old value back, so the old zone returns.
  struct Reset {
    ~Reset() { tzset(); }
  } reset_;
  testing::ScopedEnv env_;
};

TEST(Json, EncodesFieldsInOrderAndLeavesOutEmptyOnes) {
  Sample s;
  s.Name = "web";
  // Port 0, the zero Time and an empty optional are written as 0, the zero date and null because
  // they carry no Omit flag. Flag, tags and note are left out.
  EXPECT_EQ(dumpJSON(encode(s)), R"({"name":"web","port":0,"when":"0001-01-01T00:00:00Z","maybe":null})");
  s.Flag = true;
  s.Tags = {"a"};
  s.Note = "n";
  // emplace makes Maybe hold an empty vector, which is written as [] rather than null.
  s.Maybe.emplace();
  EXPECT_EQ(dumpJSON(encode(s)),
            R"({"name":"web","port":0,"flag":true,"tags":["a"],"note":"n","when":"0001-01-01T00:00:00Z","maybe":[]})");
}

TEST(Json, EscapesMarkupCharactersAndLineSeparators) {
  Json j = {{"a<b>&c", "x\u2028y\u2029z</script>"}, {"tab", "\t\x01"}};
  EXPECT_EQ(dumpJSON(j),
            R"({"a\u003cb\u003e\u0026c":"x\u2028y\u2029z\u003c/script\u003e","tab":"\t\u0001"})");
  // Indented form: two blanks per level and no line end after the last brace.
  EXPECT_EQ(dumpJSON(Json{{"k", Json::array()}, {"o", {{"x", 1}}}}, 2),
            "{\n  \"k\": [],\n  \"o\": {\n    \"x\": 1\n  }\n}");
}

TEST(Json, DecodingFollowsTheWireRules) {
  Sample s;
  // The unknown key is skipped even though it holds nested values. Keys that are absent, such as
  // note, keep their defaults.
  auto j = parseJSON(R"({"name":"db","unknown":{"deep":[1,2]},"port":null,"tags":["x","y"],"maybe":[]})");
  ASSERT_TRUE(j);
  ASSERT_TRUE(decode(*j, s));
  EXPECT_EQ(s.Name, "db");
  EXPECT_EQ(s.Port, 0);  // null keeps the zero value
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(s.Maybe.has_value());  // [] is kept apart from null
  EXPECT_TRUE(s.Maybe->empty());

  Sample n;
  // A top-level null is accepted and leaves every field at its default.
  ASSERT_TRUE(decode(Json(nullptr), n));
  EXPECT_FALSE(n.Maybe.has_value());
}

TEST(Json, WrongShapesAreClearErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // 1e3 and the 20-digit literal are both refused as non-whole. Numbers written with an exponent,
  // or too large for int64, are held as floating point, so 1e3 is reported as 1000.0 and the other
  // as 1e+20.
  const Case cases[] = {
      {R"({"port":"22"})", R"("port": expected a whole number, got a text)"},
      {R"({"port":22.5})", R"("port": expected a whole number, got the number 22.5)"},
      {R"({"port":1e3})", R"("port": expected a whole number, got the number 1000.0)"},
      {R"({"port":99999999999999999999})", R"("port": expected a whole number, got the number 1e+20)"},
      {R"({"name":5})", R"("name": expected a text, got a number)"},
      {R"({"flag":"yes"})", R"("flag": expected true or false, got a text)"},
      {R"({"tags":"a,b"})", R"("tags": expected a list, got a text)"},
      {R"({"tags":[1]})", R"("tags": expected a text, got a number)"},
      {R"({"when":"yesterday"})", R"("when": cannot parse "yesterday" as an RFC 3339 time)"},
      {R"([1,2])", "expected an object, got a list"},
  };
  // Each input must be valid JSON but fail to decode with exactly the listed text. A field error
  // is prefixed with the quoted key, and the non-object top level has no prefix.
  for (const auto& c : cases) {
    auto j = parseJSON(c.json);
    ASSERT_TRUE(j) << c.json;
    Sample s;
    auto r = decode(*j, s);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
  // 40000 is above int16's maximum of 32767. It is decoded directly rather than as a field, so the
  // message has no key prefix.
  int16_t small = 0;
  auto r = decode(Json(40000), small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the number 40000 is out of range");
  uint16_t unsignedSmall = 0;
  EXPECT_FALSE(decode(Json(-1), unsignedSmall));
}

// parseJSON accepts surrounding whitespace but nothing else after the value. parseFirstJSON stops
// after the first value and ignores what follows.
TEST(Json, ParsingWholeAndFirstValue) {
  EXPECT_TRUE(parseJSON(" {\"a\":1} "));
  auto trailing = parseJSON("{\"a\":1} x");
  ASSERT_FALSE(trailing);
  // The error text must not carry the parser library's own exception tag.
  EXPECT_EQ(trailing.error().text().find("[json.exception"), std::string::npos);
  auto first = parseFirstJSON("{\"a\":1} trailing words");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(parseFirstJSON(""));
  EXPECT_FALSE(parseJSON("\"\xff\""));  // not UTF-8
}

TEST(Time, FormatsWithTheLocalOffset) {
  // In POSIX TZ rules the offset sign is inverted, so "-1" means one hour east of UTC. The M rules
  // switch to summer time on the last Sunday of March and back on the last Sunday of October.
  InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2026-03-07T13:05:09Z, in winter: one hour east.
  EXPECT_EQ(Time::fromUnix(1772888709).format(), "2026-03-07T14:05:09+01:00");
  // Summer time: two hours east.
  EXPECT_EQ(Time::fromUnix(1783425909).format(), "2026-07-07T14:05:09+02:00");
  // The zero Time is written in UTC with Z whatever the current zone is.
  EXPECT_EQ(Time().format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().isZero());

  // These zones stack on the earlier one. At the end of the test they unwind in reverse order,
  // each putting back the TZ it found.
  InZone west("EST+5");
  EXPECT_EQ(Time::fromUnix(0).format(), "1969-12-31T19:00:00-05:00");
  InZone utc("UTC0");
  // A zero offset is written as Z, not as +00:00.
  EXPECT_EQ(Time::fromUnix(0).format(), "1970-01-01T00:00:00Z");
}

// now() drops the fraction, and the test allows two seconds of drift against time().
TEST(Time, NowIsWholeSeconds) {
  Time t = Time::now();
  EXPECT_EQ(t.nanos(), 0);
  EXPECT_NEAR(static_cast<double>(t.unix()), static_cast<double>(std::time(nullptr)), 2);
}

TEST(Time, ParsesRfc3339) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    const char* formatted;
  };
  // The -04:30 case traces as 08:35:09 plus 4h30 = 13:05:09 UTC, the same Unix second as the first
  // case. Its nine fraction digits become nanos. ".5" is kept as 500000000 nanos and written back
  // with only the digits it needs.
  const Case cases[] = {
      {"2026-03-07T14:05:09+01:00", 1772888709, 0, "2026-03-07T14:05:09+01:00"},
      {"2026-03-07T13:05:09Z", 1772888709, 0, "2026-03-07T13:05:09Z"},
      {"2026-03-07T13:05:09.5Z", 1772888709, 500000000, "2026-03-07T13:05:09.5Z"},
      {"2026-03-07T08:35:09.123456789-04:30", 1772888709, 123456789, "2026-03-07T08:35:09.123456789-04:30"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, "0001-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->unix(), c.unix) << c.text;
    EXPECT_EQ(t->nanos(), c.nanos) << c.text;
    // A parsed time is written back as it was read.
    EXPECT_EQ(t->format(), c.formatted);
  }
  // Midnight of year 1 in UTC is the zero Time.
  EXPECT_TRUE(Time::parse("0001-01-01T00:00:00Z")->isZero());
  // Refused, in order: empty; date only; a space for T; month 13; Feb 29 in a non-leap year; hour
  // 24; no offset; an offset without a colon; a dot with no digits; text after the offset.
  for (const char* bad : {"", "2026-03-07", "2026-03-07 14:05:09Z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-03-07T24:00:00Z", "2026-03-07T14:05:09", "2026-03-07T14:05:09+0100",
                          "2026-03-07T14:05:09.Z", "2026-03-07T14:05:09Zjunk"}) {
    EXPECT_FALSE(Time::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace zq
