#include "text/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace lumora::text
