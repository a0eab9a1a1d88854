#include "text/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lumora::text {
namespace {

struct Case {
  const char* input;
  const char* base;      // nullptr: parsed as an absolute URL
  const char* expected;  // the serialization, or nullptr when parsing must fail
};

std::optional<std::string> href_of(const Case& c) {
  std::optional<Url> base;
  if (c.base) {
    base = parse_url(c.base);
    if (!base) ADD_FAILURE() << "base does not parse: " << c.base;
  }
  auto url = parse_url(c.input, base ? &*base : nullptr);
  if (!url) return std::nullopt;
  return url->href();
}

void check_table(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto got = href_of(c);
    if (c.expected) {
      EXPECT_EQ(got, std::optional<std::string>(c.expected)) << "input: " << c.input;
    } else {
      EXPECT_EQ(got, std::nullopt) << "input: " << c.input << " should fail";
    }
  }
}

TEST(Url, SchemesCredentialsAndPorts) {
  check_table({
      {"https://example.com/", nullptr, "https://example.com/"},
      {"HTTPS://EXAMPLE.COM", nullptr, "https://example.com/"},
      {"  \t https://exa\nmple.com/ \n", nullptr, "https://example.com/"},
      {"https:example.org", nullptr, "https://example.org/"},
      {"https://////example.com///", nullptr, "https://example.com///"},
      {"https:\\\\example.com\\a\\b", nullptr, "https://example.com/a/b"},
      {"https://example.com:443/", nullptr, "https://example.com/"},
      {"https://example.com:0443/", nullptr, "https://example.com/"},
      {"http://example.com:80/x", nullptr, "http://example.com/x"},
      {"http://example.com:443/", nullptr, "http://example.com:443/"},
      {"https://example.com:8443", nullptr, "https://example.com:8443/"},
      {"ws://x:80/", nullptr, "ws://x/"},
      {"wss://x:443", nullptr, "wss://x/"},
      {"ftp://x:21/", nullptr, "ftp://x/"},
      {"https://x:/", nullptr, "https://x/"},
      {"https://x:65535/", nullptr, "https://x:65535/"},
      {"https://x:65536/", nullptr, nullptr},
      {"https://example.org:70000", nullptr, nullptr},
      {"https://example.org:7z", nullptr, nullptr},
      {"https://user:pass@example.com/", nullptr, "https://user:pass@example.com/"},
      {"https://user:@example.com/", nullptr, "https://user@example.com/"},
      {"https://:pass@example.com/", nullptr, "https://:pass@example.com/"},
      {"https://@example.com", nullptr, "https://example.com/"},
      {"https://a@b@c/", nullptr, "https://a%40b@c/"},
      {"https://user:p@ss:w@x/", nullptr, "https://user:p%40ss%3Aw@x/"},
      {"https://us er:p{w}@x/", nullptr, "https://us%20er:p%7Bw%7D@x/"},
      {"http://user@/www.example.com", nullptr, nullptr},
      {"http://@/x", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"http:///", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"x", nullptr, nullptr},
      {"/x", nullptr, nullptr},
      {"1http://x/", nullptr, nullptr},
      {"ssh://git@host.example:22/x", nullptr, "ssh://git@host.example:22/x"},
      {"foo://h:0", nullptr, "foo://h:0"},
      {"foo://h:/", nullptr, "foo://h/"},
  });
}

TEST(Url, Hosts) {
  check_table({
      {"https://%41.com", nullptr, "https://a.com/"},
      {"https://exa%23mple.org", nullptr, nullptr},
      {"http://%zz.com", nullptr, nullptr},
      {"http://a%00b", nullptr, nullptr},
      {"https://ex ample.org/", nullptr, nullptr},
      {"https://a<b/", nullptr, nullptr},
      {"https://a^b/", nullptr, nullptr},
      {"https://a|b/", nullptr, nullptr},
      {"https://a%7Fb/", nullptr, nullptr},
      {"https://a.b.c./", nullptr, "https://a.b.c./"},
      {"https://b\xC3\xBC" "cher.de/", nullptr, "https://xn--bcher-kva.de/"},
      {"https://fa\xC3\x9F.de/", nullptr, "https://xn--fa-hia.de/"},
      {"https://\xEF\xBC\xA7\xEF\xBD\x8F.com", nullptr, "https://go.com/"},
      {"https://xn--bcher-kva.de/", nullptr, "https://xn--bcher-kva.de/"},
      {"https://XN--BCHER-KVA.de/", nullptr, "https://xn--bcher-kva.de/"},
      {"https://xn--/", nullptr, nullptr},
      {"https://\xC2\xAD/", nullptr, nullptr},
      {"https://\xEF\xBF\xBD.com/", nullptr, nullptr},
      {"https://b%C3%BCcher.de/", nullptr, "https://xn--bcher-kva.de/"},
      {"https://%FF.com/", nullptr, nullptr},
      // IPv4 in its number forms.
      {"http://192.168.0.1/", nullptr, "http://192.168.0.1/"},
      {"https://0x7f.1/", nullptr, "https://127.0.0.1/"},
      {"http://0300.0250.0.1", nullptr, "http://192.168.0.1/"},
      {"http://127.1", nullptr, "http://127.0.0.1/"},
      {"http://0x7F000001", nullptr, "http://127.0.0.1/"},
      {"http://0x", nullptr, "http://0.0.0.0/"},
      {"http://1.2.3.4.", nullptr, "http://1.2.3.4/"},
      {"http://4294967295", nullptr, "http://255.255.255.255/"},
      {"http://4294967296", nullptr, nullptr},
      {"http://0x100000000", nullptr, nullptr},
      {"http://0xffffffff1", nullptr, nullptr},
      {"http://99999999999999999999999", nullptr, nullptr},
      {"http://256.0.0.1", nullptr, nullptr},
      {"http://1.2.3.4.5", nullptr, nullptr},
      {"http://1.2.3.09", nullptr, nullptr},
      {"http://foo.09", nullptr, nullptr},
      {"http://foo.0x4", nullptr, nullptr},
      {"http://foo.1.2.3.4", nullptr, nullptr},
      {"http://09.com", nullptr, "http://09.com/"},
      {"http://1.2.3.4x", nullptr, "http://1.2.3.4x/"},
      // IPv6, serialized with the first longest run of zeros compressed.
      {"http://[::1]", nullptr, "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/"},
      {"http://[1:0::]", nullptr, "http://[1::]/"},
      {"http://[::]", nullptr, "http://[::]/"},
      {"http://[1:0:2:0:3:0:4:0]", nullptr, "http://[1:0:2:0:3:0:4:0]/"},
      {"http://[2001:DB8::FF]", nullptr, "http://[2001:db8::ff]/"},
      {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:7:8:9]", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7]", nullptr, nullptr},
      {"http://[::1", nullptr, nullptr},
      {"http://[1::2::3]", nullptr, nullptr},
      {"http://[:1]", nullptr, nullptr},
      {"http://[1:]", nullptr, nullptr},
      {"http://[12345::]", nullptr, nullptr},
      {"http://[::1.2.3.]", nullptr, nullptr},
      {"http://[::1.2.3.4.5]", nullptr, nullptr},
      {"http://[::01.2.3.4]", nullptr, nullptr},
      {"http://[::256.2.3.4]", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]", nullptr, nullptr},
      {"http://[g::1]", nullptr, nullptr},
      // Opaque hosts of other schemes keep case and percent signs.
      {"lumora://SETTINGS/x", nullptr, "lumora://SETTINGS/x"},
      {"foo://exa%mple", nullptr, "foo://exa%mple"},
      {"foo://b\xC3\xBC" "cher", nullptr, "foo://b%C3%BCcher"},
      {"foo://ex ample", nullptr, nullptr},
      {"foo://a<b", nullptr, nullptr},
      {"foo://[::1]:9/", nullptr, "foo://[::1]:9/"},
      {"foo://", nullptr, "foo://"},
      {"foo:///x", nullptr, "foo:///x"},
  });
}

// Hosts go through UTS #46 with the URL Standard's settings, so that they
// come out as the web view computes them.
TEST(Url, InternationalHosts) {
  check_table({
      // Joiners stay where their context allows them (Sinhala, Persian).
      {"https://\u0DC1\u0DCA\u200D\u0DBB\u0DD3.lk/", nullptr, "https://xn--10cl1a0b660p.lk/"},
      {"https://\u0646\u0627\u0645\u0647\u200C\u0627\u06CC.ir/", nullptr, "https://xn--mgba3gch31f060k.ir/"},
      {"https://a\u200Db.com/", nullptr, nullptr},
      {"https://a\u200Cb.com/", nullptr, nullptr},
      {"http://xn--1ug.com/", nullptr, nullptr},  // a lone joiner, in Punycode
      // Nontransitional: sharp s and final sigma are kept.
      {"http://\u00DF.de/", nullptr, "http://xn--zca.de/"},
      {"http://\u03C2.gr/", nullptr, "http://xn--3xa.gr/"},
      // Punycode labels must decode to a valid label that needed encoding.
      {"https://xn--ls8h.la/", nullptr, "https://xn--ls8h.la/"},
      {"https://XN--55QX5D.COM/", nullptr, "https://xn--55qx5d.com/"},
      {"https://xn--a/", nullptr, nullptr},
      {"https://xn--a.com/", nullptr, nullptr},
      {"https://xn--0.com/", nullptr, nullptr},
      {"https://xn--ab--cd.com/", nullptr, nullptr},
      {"https://xn--abc-/", nullptr, nullptr},  // decodes to plain "abc"
      {"http://xn--a-ecp.ru/", nullptr, nullptr},
      {"http://xn--4db-/", nullptr, nullptr},
      // Right-to-left labels follow the bidi rule, across the whole name.
      {"https://\u05D0.com/", nullptr, "https://xn--4db.com/"},
      {"https://\u05D01/", nullptr, "https://xn--1-zhc/"},
      {"https://a.\u05D0/", nullptr, "https://a.xn--4db/"},
      {"https://\u0627\u0661.com/", nullptr, "https://xn--mgb0j.com/"},
      {"https://\u05D0a/", nullptr, nullptr},
      {"https://a\u05D0/", nullptr, nullptr},
      {"https://1\u05D0.com/", nullptr, nullptr},
      {"https://\u05D0.1a/", nullptr, nullptr},
      {"https://xn--4db.1a/", nullptr, nullptr},
      {"https://\u0627\u06F1\u0661/", nullptr, nullptr},
      {"http://\u0661\u0662\u0663/", nullptr, nullptr},
      // A trailing dot (and empty labels) are kept.
      {"https://b\u00FCcher.de./", nullptr, "https://xn--bcher-kva.de./"},
      {"https://\u00E4../", nullptr, "https://xn--4ca../"},
      {"https://.\u00E4/", nullptr, "https://.xn--4ca/"},
      {"http://\u00E4%2e/", nullptr, "http://xn--4ca./"},
      // No hyphen, length or STD3 rules.
      {"https://-\u00E4-.com/", nullptr, "https://xn-----via.com/"},
      {"https://ab--\u00E4.com/", nullptr, "https://xn--ab---ooa.com/"},
      {"http://a_b.xn--nxasmq6b/", nullptr, "http://a_b.xn--nxasmq6b/"},
      {"http://*.xn--nxasmq6b/", nullptr, "http://*.xn--nxasmq6b/"},
      // Mapping: full stops, full-width forms, ignored code points.
      {"http://a\u3002b\uFF0Ec/", nullptr, "http://a.b.c/"},
      {"http://GOO\u200B\u2060\uFEFFgoo.com", nullptr, "http://googoo.com/"},
      {"http://a%C2%ADb/", nullptr, "http://ab/"},
      {"http://\u00B9.com", nullptr, "http://1.com/"},
      {"http://\uFF10\uFF38\uFF43\uFF10\uFF0E\uFF10\uFF12\uFF15\uFF10\uFF0E\uFF10\uFF11", nullptr,
       "http://192.168.0.1/"},
      {"http://\u0300a.com/", nullptr, nullptr},  // a combining mark cannot start a label
      {"http://\uFDD0zyx.com", nullptr, nullptr},
      {"http://\u2488/", nullptr, nullptr},  // maps to "1." and then a number
      {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com", nullptr, nullptr},  // becomes "%41"
      {"http://\u00E4%00/", nullptr, nullptr},
  });
}

// Hosts past DNS limits (63 bytes a label, 253 a name) are still hosts, and
// the parser must take back what it wrote.
TEST(Url, LongHostsRoundTrip) {
  std::string long_label = "\u00FC" + std::string(70, 'a');
  std::string long_name;
  for (int i = 0; i < 6; ++i) long_name += "\u00FC" + std::string(55, 'a' + i) + ".";
  for (const std::string& host : {long_label, long_name, long_name + long_label, std::string(300, 'a')}) {
    auto first = parse_url("https://" + host + "/p");
    ASSERT_TRUE(first) << host;
    ASSERT_TRUE(first->host);
    EXPECT_GT(first->host->size(), 63u);
    auto second = parse_url(first->href());
    ASSERT_TRUE(second) << first->href();
    EXPECT_EQ(second->href(), first->href());
  }
  auto url = parse_url("https://" + long_name);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->host->ends_with('.')) << *url->host;
}

// NUL is a code point like any other: percent-encoded where code points are
// encoded, refused in hosts, stripped only at either end of the input.
TEST(Url, NulCodePoints) {
  using namespace std::string_literals;
  struct NulCase {
    std::string input;
    const char* expected;
  };
  const NulCase cases[] = {
      {"https://x/a\0b?c\0d#e\0f"s, "https://x/a%00b?c%00d#e%00f"},
      {"foo://x/a\0b?c\0d#e\0f"s, "foo://x/a%00b?c%00d#e%00f"},
      {"foo:/a\0b"s, "foo:/a%00b"},
      {"mailto:a\0b"s, "mailto:a%00b"},
      {"https://u\0:p\0@x/"s, "https://u%00:p%00@x/"},
      {"\0https://x/\0"s, "https://x/"},
      {"https://x/\xFF\0\xFF"s, "https://x/%EF%BF%BD%00%EF%BF%BD"},
      {"https://x/\xEF\xBF\xBE\0"s, "https://x/%EF%BF%BE"},
      {"https://a\0b/"s, nullptr},
      {"https://\xC3\xA4\0/"s, nullptr},
      {"foo://a\0b/"s, nullptr},
      {"https://x:8\0/"s, nullptr},
      {"ht\0tps://x/"s, nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.expected) {
      ASSERT_TRUE(url) << c.input;
      EXPECT_EQ(url->href(), c.expected) << c.input;
    } else {
      EXPECT_FALSE(url) << c.input << " gave " << url->href();
    }
  }
}

// Cases in the form of the shared web-platform URL test data.
TEST(Url, WebPlatformCases) {
  check_table({
      {"non-spec:/..", nullptr, "non-spec:/"},
      {"http://example.com/foo/%2e%2", nullptr, "http://example.com/foo/%2e%2"},
      {"http://[www.google.com]/", nullptr, nullptr},
      {"http://%30%78%63%30%2e%30%32%35%30.01", nullptr, "http://192.168.0.1/"},
      {"http://[::127.0.0.1]", nullptr, "http://[::7f00:1]/"},
      {"sc://\u00F1", nullptr, "sc://%C3%B1"},
      {"sc://\x1F!\"$&'()*+,-.;=_`{}~/", nullptr, "sc://%1F!\"$&'()*+,-.;=_`{}~/"},
      {"https://fa\u00DF.ExAmPlE/", nullptr, "https://xn--fa-hia.example/"},
      {"http://www.foo\u3002bar.com", nullptr, "http://www.foo.bar.com/"},
      {"http://\uFFFD", nullptr, nullptr},
      {"http://a:b@c:29/d", nullptr, "http://a:b@c:29/d"},
  });
}

TEST(Url, PathsQueriesAndFragments) {
  check_table({
      {"https://x/../../y", nullptr, "https://x/y"},
      {"https://x/a/./b/../c", nullptr, "https://x/a/c"},
      {"https://x/a/%2e%2E/b", nullptr, "https://x/b"},
      {"https://x/a/.%2e", nullptr, "https://x/"},
      {"https://x/a/%2e", nullptr, "https://x/a/"},
      {"https://x/a/..", nullptr, "https://x/"},
      {"https://x/a/...", nullptr, "https://x/a/..."},
      {"https://x/a b", nullptr, "https://x/a%20b"},
      {"https://x/\xC3\xA9", nullptr, "https://x/%C3%A9"},
      {"https://x/{}`\"<>", nullptr, "https://x/%7B%7D%60%22%3C%3E"},
      {"https://x/%zz%41", nullptr, "https://x/%zz%41"},
      {"https://x/a\\b", nullptr, "https://x/a/b"},
      {"foo://x/a\\b", nullptr, "foo://x/a\\b"},
      {"https://x/?q=a b'c\"", nullptr, "https://x/?q=a%20b%27c%22"},
      {"foo://x/?q=a b'c", nullptr, "foo://x/?q=a%20b'c"},
      {"https://x/?a?b/c", nullptr, "https://x/?a?b/c"},
      {"https://x/?\xC3\xA9", nullptr, "https://x/?%C3%A9"},
      {"https://x/#a b`<>\"", nullptr, "https://x/#a%20b%60%3C%3E%22"},
      {"https://x/#a#b", nullptr, "https://x/#a#b"},
      {"https://x/?", nullptr, "https://x/?"},
      {"https://x/#", nullptr, "https://x/#"},
      {"foo:/a/../b", nullptr, "foo:/b"},
      {"foo:/.//p", nullptr, "foo:/.//p"},
      {"foo:/..//p", nullptr, "foo:/.//p"},
      // Opaque paths.
      {"mailto:someone@example.com", nullptr, "mailto:someone@example.com"},
      {"MAILTO:Someone@Example.COM?subject=Hi there", nullptr, "mailto:Someone@Example.COM?subject=Hi%20there"},
      {"mailto:a\xC3\xA9%20b", nullptr, "mailto:a%C3%A9%20b"},
      {"mailto:a\x01" "b", nullptr, "mailto:a%01b"},
      {"data:text/plain,hi", nullptr, "data:text/plain,hi"},
      {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
      {"about:blank", nullptr, "about:blank"},
      {"blob:https://example.com/6f1a", nullptr, "blob:https://example.com/6f1a"},
      // file: URLs and their drive letters.
      {"file:///C:/Windows/../..", nullptr, "file:///C:/"},
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file:c:\\foo\\bar.html", nullptr, "file:///c:/foo/bar.html"},
      {"file://localhost/etc/passwd", nullptr, "file:///etc/passwd"},
      {"file://LOCALHOST/x", nullptr, "file:///x"},
      {"file://host/share", nullptr, "file://host/share"},
      {"file://C|/x", nullptr, "file:///C:/x"},
      {"file:", nullptr, "file:///"},
      {"file://ex ample/", nullptr, nullptr},
  });
}

TEST(Url, RelativeReferences) {
  check_table({
      {"baz", "http://example.org/foo/bar", "http://example.org/foo/baz"},
      {"../x", "http://example.org/foo/bar", "http://example.org/x"},
      {"/x?y", "http://example.org/foo/bar", "http://example.org/x?y"},
      {"?q", "http://example.org/foo/bar", "http://example.org/foo/bar?q"},
      {"#f", "http://example.org/foo/bar?q", "http://example.org/foo/bar?q#f"},
      {"", "http://example.org/foo/bar#f", "http://example.org/foo/bar"},
      {"//other.com/p", "http://example.org/foo/bar", "http://other.com/p"},
      {"\\\\server\\p", "http://example.org/foo/bar", "http://server/p"},
      {"http:x", "http://user:pw@example.org:81/foo/bar", "http://user:pw@example.org:81/foo/x"},
      {"https:x", "http://example.org/foo/bar", "https://x/"},
      {"foo:x", "http://example.org/foo/bar", "foo:x"},
      {"#x", "mailto:a@b", "mailto:a@b#x"},
      {"x", "mailto:a@b", nullptr},
      {"/x", "file:///C:/a/b", "file:///C:/x"},
      {"/d:/y", "file:///C:/a/b", "file:///d:/y"},
      {"d:/y", "file:///C:/a/b", "d:/y"},
      {"x", "file:///C:/a/b", "file:///C:/a/x"},
      {"..", "file:///C:/", "file:///C:/"},
      {"?q", "file:///a", "file:///a?q"},
      {"b", "foo://h/a/", "foo://h/a/b"},
  });
}

TEST(Url, Components) {
  auto url = parse_url("https://user:pw@Host.Example:8080/a/b?c=d#e");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "host.example");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->query, "c=d");
  EXPECT_EQ(url->fragment, "e");
  EXPECT_TRUE(url->is_special());

  auto mail = parse_url("mailto:x@y.example");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->host);
  EXPECT_EQ(mail->opaque_path, "x@y.example");
  EXPECT_EQ(mail->pathname(), "x@y.example");
  EXPECT_FALSE(mail->is_special());
  EXPECT_FALSE(mail->query);

  auto bare = parse_url("https://x");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->port);
  EXPECT_EQ(bare->pathname(), "/");
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);

  auto product = parse_url("lumora://settings/domains/Example.com");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->host, "settings");
  EXPECT_EQ(product->pathname(), "/domains/Example.com");
}

TEST(Url, Origins) {
  struct OriginCase {
    const char* input;
    const char* origin;
  };
  for (const auto& c : std::initializer_list<OriginCase>{
           {"https://example.com:443/x?y#z", "https://example.com"},
           {"https://Example.com:8443/", "https://example.com:8443"},
           {"http://example.com/", "http://example.com"},
           {"http://example.com:443/", "http://example.com:443"},
           {"ws://x:81/", "ws://x:81"},
           {"ftp://x/", "ftp://x"},
           {"https://user:pw@x/", "https://x"},
           {"https://[::1]:443/", "https://[::1]"},
           {"https://b\xC3\xBC" "cher.de", "https://xn--bcher-kva.de"},
           {"blob:https://example.com:443/6f1a", "https://example.com"},
           {"blob:http://x:8080/6f1a", "http://x:8080"},
           {"blob:ftp://x/", "null"},
           {"blob:lumora://settings/x", "null"},
           {"blob:garbage", "null"},
           {"data:text/plain,x", "null"},
           {"file:///x", "null"},
           {"lumora://settings/x", "null"},
           {"lumora-app://localhost/index.html", "null"},
           {"about:blank", "null"},
           {"mailto:a@b", "null"},
       }) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("lumora"), std::nullopt);
}

TEST(Url, InvalidUtf8BecomesReplacementCharacter) {
  auto url = parse_url("https://x/a\xFF" "b");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://x/a%EF%BF%BDb");
  // One U+FFFD for each maximal ill-formed subpart, as the Encoding Standard
  // decodes: a sequence cut short is one, a lone continuation byte another.
  url = parse_url("https://x/a\xE2\x82" "b\x80" "c");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://x/a%EF%BF%BDb%EF%BF%BDc");
}

TEST(Url, SerializationReparsesToItself) {
  for (const char* input : {"https://a@b@c/", "foo:/.//p", "http://[1:0:0:2:0:0:0:3]/", "https://x/a b?c d#e f",
                            "mailto:a\xC3\xA9", "file:///C|/x", "foo://exa%mple/%zz"}) {
    auto first = parse_url(input);
    ASSERT_TRUE(first) << input;
    auto second = parse_url(first->href());
    ASSERT_TRUE(second) << first->href();
    EXPECT_EQ(second->href(), first->href());
  }
}

// Serialization parses back to itself, over inputs put together from pieces
// that steer the parser into every state: schemes, delimiters, dots, percent
// escapes, IP address forms, drive letters, NUL, controls, long runs that
// make labels past DNS limits, and non-ASCII text with joiners,
// right-to-left letters, combining marks and Punycode. Some are
// parsed against a base. The seed is fixed, so a failure repeats.
TEST(Url, SerializationOfGeneratedInputsReparsesToItself) {
  static const std::vector<std::string> schemes = {
      "http://", "https://", "HTTPS:", "https:/", "ws:", "file://", "file:", "foo://", "foo:", "x:/",
      "mailto:", "blob:",   "",
  };
  static const std::vector<std::string> pieces = {
      "a", "B", "1", "0x", "255", ".1", "1.2.3.4", ".", "..", "/", "\\", "?", "#", "@", ":", ":80", ":8080",
      ":99999", "%", "%2e", "%41", "%00", "%zz", "%C3%A4", "[", "]", "::1", " ", "\t", std::string(1, '\0'),
      "\x01", "\x7F", "\"", "`", "{", "'", "<", "|", "-", "_", "C:", "c|", "localhost", "LOCALHOST", "xn--",
      "xn--4db", "xn--a", "xn--zca", "\u00E4", "\u00DF", "\u05D0", "\u0627", "\u0661", "\u200D", "\u200C",
      "\u0DC1\u0DCA", "\u00AD", "\u3002", "\uFF21", "\U0001F4A9", "\u0300", "\u2665", "\u0130", "\uFFFD",
      "\xFF", std::string(40, 'l'), "\u00FC" + std::string(30, 'm'),
  };
  static const std::vector<std::string> bases = {"https://user:pw@example.org:81/a/b?q#f", "file:///C:/a/b",
                                                 "foo://h/a/", "foo:/a/b"};
  std::mt19937 random(20261214);
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  std::optional<Url> parsed_bases[4];
  for (std::size_t i = 0; i < bases.size(); ++i) parsed_bases[i] = parse_url(bases[i]);

  int parsed = 0;
  const int inputs = 40000;
  for (int i = 0; i < inputs; ++i) {
    std::string input = pick(schemes);
    int count = std::uniform_int_distribution<int>(1, 12)(random);
    for (int j = 0; j < count; ++j) input += pick(pieces);
    const Url* base = nullptr;
    if (random() % 3 == 0) base = &*parsed_bases[random() % bases.size()];
    auto first = parse_url(input, base);
    if (!first) continue;
    ++parsed;
    auto second = parse_url(first->href());
    ASSERT_TRUE(second) << "input: " << testing::PrintToString(input) << "\nhref: " << first->href();
    ASSERT_EQ(second->href(), first->href()) << "input: " << testing::PrintToString(input);
  }
  // The pieces must keep producing URLs, or the loop above proves nothing.
  EXPECT_GT(parsed, inputs / 4);
}

}  // namespace
}  // namespace lumora::text
