// URLs: parsing, formatting, the masked forms, parts, query reading and query editing.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "support/alloc_fail.h"
#include "support/log_capture.h"

namespace {

struct Parsed {
  str_url url{};
  char buf[URL_BUF_SIZE];
  int rc;
  explicit Parsed(const char* text) { rc = url_parser(&url, buf, sizeof buf, text); }
  const str_url* get() const { return &url; }
};

TEST(StrUrl, ParseTable) {
  struct Case {
    const char* text;
    const char *scheme, *user, *passwd, *host;
    int port;
    const char *path, *query, *hash;
  } cases[] = {
      {"qvp://admin:pw@127.0.0.1:6688/disk0?read_timeout=15#x", "qvp", "admin", "pw", "127.0.0.1",
       6688, "/disk0", "read_timeout=15", "x"},
      {"tcp://[::1]:80", "tcp", "", "", "::1", 80, "/", "", ""},
      {"///sess1/dir/f", "name", "", "", "sess1", 0, "/dir/f", "", ""},
      {"C:\\data\\x.img", "file", "", "", "", 0, "C:/data/x.img", "", ""},
      {"/dev/sda?sector_size=4096", "file", "", "", "", 0, "/dev/sda", "sector_size=4096", ""},
      {"http://h/p#f", "http", "", "", "h", 0, "/p", "", ""},
      {"http://h/p?q#f", "http", "", "", "h", 0, "/p", "q", "f"},
      {"HTTP://u@h", "HTTP", "u", "", "h", 0, "/", "", ""},
      {"udp://h:514?? a=1 ", "udp", "", "", "h", 514, "/", "a=1", ""},
      {"\"qvp://h/a b\"", "qvp", "", "", "h", 0, "/a b", "", ""},
      // "@" outside the authority never moves the host.
      {"http://h/a?v=1@2", "http", "", "", "h", 0, "/a", "v=1@2", ""},
      {"qvp://10.0.0.5/data/a@b.img", "qvp", "", "", "10.0.0.5", 0, "/data/a@b.img", "", ""},
      {"qvp://u:p@h?x=a@b", "qvp", "u", "p", "h", 0, "/", "x=a@b", ""},
      {"", "file", "", "", "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p(c.text);
    ASSERT_EQ(0, p.rc);
    EXPECT_STREQ(c.scheme, p.url.protocol);
    EXPECT_STREQ(c.user, p.url.user);
    EXPECT_STREQ(c.passwd, p.url.passwd);
    EXPECT_STREQ(c.host, p.url.host);
    EXPECT_EQ(c.port, p.url.port);
    EXPECT_STREQ(c.path, p.url.path);
    EXPECT_STREQ(c.query, p.url.query);
    EXPECT_STREQ(c.hash, p.url.hash);
  }
}

TEST(StrUrl, LongestTextsFit) {
  const std::string path = "/" + std::string(URL_BUF_SIZE - 4, 'p') + "?q";
  Parsed local(path.c_str());
  ASSERT_EQ(0, local.rc);
  EXPECT_EQ(URL_BUF_SIZE - 3, strlen(local.url.path));
  EXPECT_STREQ("q", local.url.query);
  const std::string remote = "x://" + std::string(URL_BUF_SIZE - 5, 'h');
  Parsed net(remote.c_str());
  ASSERT_EQ(0, net.rc);
  EXPECT_STREQ("/", net.url.path);
  EXPECT_EQ(-1, Parsed(("/" + std::string(URL_BUF_SIZE - 1, 'p')).c_str()).rc);
}

TEST(StrUrl, PortAbove65535IsRefused) {
  EXPECT_EQ(-1, Parsed("tcp://h:70000/").rc);
  EXPECT_EQ(-1, Parsed("tcp://h:1234567890123/").rc);
  EXPECT_EQ(0, Parsed("tcp://h:65535/").rc);
}

TEST(StrUrl, TooLongTextFailsWithoutShowingIt) {
  log_capture cap;
  const std::string text = "qvp://admin:TopSecret@h/" + std::string(URL_BUF_SIZE, 'x');
  EXPECT_EQ(-1, Parsed(text.c_str()).rc);
  // Values of credential keys that do not fit are logged by size only.
  char small[8];
  EXPECT_EQ(-1, str_kv_get("x=1&key=TopSecretValue", "&", "key", small, sizeof small));
  const std::string item = "alg=TopSecret" + std::string(URL_BUF_SIZE, 'x');
  EXPECT_EQ(-1, str_kv_get(item.c_str(), "&", "alg", small, sizeof small));
  EXPECT_EQ(-1, url_get_query_val_imp("/d?key=TopSecretValue", "key", "", small, sizeof small));
  EXPECT_NE(std::string::npos, cap.all().find("need_size"));
  EXPECT_EQ(std::string::npos, cap.all().find("TopSecret"));
}

TEST(StrUrl, FormatRoundTrip) {
  for (const char* text : {"qvp://admin:pw@127.0.0.1:6688/disk0?a=1#x", "tcp://[::1]:80/",
                           "https://u@[fe80::1]:443/p", "file:///data/x.img", "udp://h:514/"}) {
    SCOPED_TRACE(text);
    Parsed p(text);
    ASSERT_EQ(0, p.rc);
    char out[URL_BUF_SIZE];
    EXPECT_STREQ(text, url_fmt(&p.url, out));
    Parsed again(out);
    EXPECT_STREQ(p.url.host, again.url.host);
    EXPECT_EQ(p.url.port, again.url.port);
  }
}

// Command lines for logs: URLs masked word by word, credential items of other words too, the
// blanks kept.
TEST(StrUrl, SafeLineHidesCredentialsOfEveryWord) {
  char out[URL_BUF_SIZE];
  struct row {
    const char* line;
    const char* shown;
  };
  const row rows[] = {
      {"echo passwd=Sekr1t  qvp://u:Pw@h/x?key=K1\tplain",
       "echo passwd=_  qvp://u@h/x?key=_\tplain"},
      {"open /dev/sda?alg=aes&key=00ff x=1", "open /dev/sda?alg=_&key=_ x=1"},
      {"set a=1&token=t", "set a=1&token=_"},
      {"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_STREQ(r.shown, url_safe_line(r.line, out));
  }
  EXPECT_STREQ("", url_safe_line(nullptr, out));
}

TEST(StrUrl, SafeFormsHideCredentials) {
  log_capture cap;
  char out[URL_BUF_SIZE];
  url_safe_fmt("qvp://admin:pw@h:1/d?alg=aes&key=00ff&x=1& Key =ab&proxy_url=cXY,&passwd=z#f",
               out);
  EXPECT_STREQ("qvp://admin@h:1/d?alg=_&key=_&x=1& Key =_&proxy_url=_&passwd=_#f", out);
  EXPECT_STREQ("/dev/sda?key=_", url_safe_fmt("/dev/sda?key=1234", out));
  EXPECT_STREQ("///s/p", url_safe_fmt("///s/p", out));
  EXPECT_STREQ("qvp://user:pwd@host:port/d?key=_#hash",
               url_safe_hide_fmt("qvp://a:b@h:1/d?key=9#f", out));
  EXPECT_STREQ("tcp://host/", url_safe_hide_fmt("tcp://h", out));
  EXPECT_STREQ("", url_safe_hide_fmt(nullptr, out));
  EXPECT_STREQ("url parser error", url_safe_fmt("tcp://h:99999", out));

  Parsed p("qvp://admin:Sekrit@h/?key=abc");
  testing::internal::CaptureStdout();
  url_dump(&p.url);
  const std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_EQ("protocol=qvp\nuser=admin\npasswd=***\nhost=h\npath=/\nquery=key=_\n", dump);
}

TEST(StrUrl, Parts) {
  char out[PATH_BUF_SIZE];
  ASSERT_EQ(0, url_get_scheme("HTTPS://h", out));
  EXPECT_STREQ("HTTPS", out);
  EXPECT_STREQ("file://", url_get_scheme_prefix("/x", out));
  EXPECT_STREQ("file://", url_get_scheme_prefix("tcp://h:99999", out));
  EXPECT_EQ(URL_TYPE_HTTP, url_get_type("HTTPS://h"));
  EXPECT_EQ(URL_TYPE_QVP, url_get_type("qvps://h"));
  EXPECT_EQ(URL_TYPE_NAME, url_get_type("///s"));
  EXPECT_EQ(URL_TYPE_FILE, url_get_type("/x"));
  EXPECT_EQ(URL_TYPE_OTHER, url_get_type("gopher://h"));
  EXPECT_EQ(-1, url_get_host("/local", out));
  ASSERT_EQ(0, url_get_host("qvp://[::1]:5/", out));
  EXPECT_STREQ("::1", out);
  ASSERT_EQ(0, url_get_path("qvp://h/a/b.img?x", out, sizeof out));
  EXPECT_STREQ("/a/b.img", out);
  EXPECT_STREQ("b.img", url_get_path_name("qvp://h/a/b.img?x", out, sizeof out));
  EXPECT_EQ(-1, url_get_path("", out, sizeof out));

  EXPECT_EQ(443, url_get_port(Parsed("https://h").get()));
  EXPECT_EQ(80, url_get_port(Parsed("HTTP://h").get()));
  EXPECT_EQ(0, url_get_port(Parsed("qvp://h").get()));
  EXPECT_TRUE(url_is_net_scheme(Parsed("qvps://h").get()));
  EXPECT_FALSE(url_is_net_scheme(Parsed("QVP://h").get()));
  EXPECT_TRUE(url_is_tls_scheme(Parsed("https://h").get()));
  EXPECT_FALSE(url_is_tls_scheme(Parsed("http://h").get()));
  EXPECT_TRUE(url_is_plain_path("C:\\x"));
  EXPECT_FALSE(url_is_plain_path("tcp://h"));
  EXPECT_TRUE(url_or_abs_path("C:x"));
  EXPECT_FALSE(url_or_abs_path("rel/x"));
  EXPECT_TRUE(path_has_vol_idx("2:/x"));
  EXPECT_FALSE(path_has_vol_idx("12:"));

  char name[URL_BUF_SIZE], rest[URL_BUF_SIZE];
  url_split_name_path("///sess1/dir/f", name, rest, 1);
  EXPECT_STREQ("sess1", name);
  EXPECT_STREQ("/dir/f", rest);
  url_split_name_path("///sess1/dir/f", name, rest, 0);
  EXPECT_STREQ("dir/f", rest);
  url_split_name_path("///sess1", name, rest, 0);
  EXPECT_STREQ("/", rest);
  url_split_name_path("/plain", name, rest, 0);
  EXPECT_STREQ("", name);
  EXPECT_STREQ("/plain", rest);

  int x = 0;
  char mem[URL_BUF_SIZE];
  mem_url_fmt(mem, &x, 4096);
  void* addr = nullptr;
  size_t size = 0;
  ASSERT_EQ(0, mem_url_scan(mem, &addr, &size));
  EXPECT_EQ(&x, addr);
  EXPECT_EQ(4096u, size);
  EXPECT_EQ(-1, mem_url_scan("mem://zz", &addr, &size));
}

TEST(StrUrl, QueryReading) {
  char out[64];
  EXPECT_STREQ("15", url_get_query_val("qvp://h/d?read_timeout=15", "read_timeout", "6", out,
                                       sizeof out));
  EXPECT_STREQ("6", url_get_query_val("qvp://h/d", "connect_timeout", "6", out, sizeof out));
  EXPECT_STREQ("", url_get_query_val("x?k=", "k", "d", out, sizeof out));
  // A bare flag in front of the options does not hide them.
  EXPECT_STREQ("1", url_get_query_val("x?flag&a=1", "a", "d", out, sizeof out));
  EXPECT_STREQ("aes", url_get_query_val("img?direct&alg=aes&key=00", "alg", "", out, sizeof out));
  EXPECT_STREQ("a=b", url_get_query_val("k=a%3Db", "k", "", out, sizeof out));  // no "?"
  EXPECT_EQ(7, url_get_query_int("x?n=", "n", 7));
  EXPECT_EQ(12, url_get_query_int("x?n=12", "n", 7));
  EXPECT_EQ(-3000000000LL, url_get_query_int64("x?n=-3000000000", "n", 0));
  EXPECT_EQ(4096u, url_get_query_size("x?s=4k", "s", 0));
  EXPECT_EQ(9u, url_get_query_size("x?s=", "s", 9));
  char* dup = url_get_query_dup("x?a=%41", "a", "d");
  EXPECT_STREQ("A", dup);
  os_free(dup);
  EXPECT_EQ(0, url_has_query_key("x?direct&a=1", "direct"));
  EXPECT_EQ(1, url_has_query_key("x?direct& a =1", "a"));
  EXPECT_EQ(1, url_has_query_key("x?a=1", "a"));
  EXPECT_EQ(0, url_has_query_key("x?ab=1", "a"));
  EXPECT_EQ(1, url_has_query_key("a=1", "a"));
  EXPECT_EQ(0, url_has_query_key2("a=1", "a"));
}

TEST(StrUrl, QueryMap) {
  str_map* m = url_get_query_map("qvp://h/d?direct&a=1&b=x%20y&a=2");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(3, m->top);
  EXPECT_STREQ("1", static_cast<char*>(str_map_get(m, "a")));
  EXPECT_STREQ("x y", static_cast<char*>(str_map_get(m, "b")));
  str_map_free(m);
  EXPECT_EQ(nullptr, url_get_query_map("qvp://h/d"));
  EXPECT_EQ(nullptr, url_get_query_map("tcp://h:99999"));
}

TEST(StrUrl, QueryEditing) {
  struct Case {
    const char* url;
    const char* key;
    int mode;
    const char* want;
  } cases[] = {
      {"x", "k", STR_KV_SET_ALWAYS, "x?k=1"},
      {"x?a=1&k=2&a=1", "k", STR_KV_SET_ALWAYS, "x?a=1&k=1"},
      {"x?a=1&b=2", "a", STR_KV_DEL_EXIST, "x?b=2"},
      {"x?a=1", "k", STR_KV_SET_EXIST, "x?a=1"},
      {"x?", "k", STR_KV_SET_ALWAYS, "x?k=1"},
      {"x?k=2", "k", STR_KV_SET_NOT_EXIST, "x?k=2"},
      {"x?a=2", "k", STR_KV_SET_NOT_EXIST, "x?a=2&k=1"},
      {"x?kk=2", "k", STR_KV_SET_EXIST, "x?kk=2"},
      {"x", "k", STR_KV_DEL_EXIST, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.key);
    static char url[URL_BUF_SIZE];
    strcpy(url, c.url);
    ASSERT_EQ(0, url_set_query_esc(url, c.key, "1", c.mode));
    EXPECT_STREQ(c.want, url);
  }
  static char url[URL_BUF_SIZE] = "/img";
  ASSERT_EQ(0, url_set_query_val(url, "v", "a b&c"));
  EXPECT_STREQ("/img?v=a%20b%26c", url);
  char out[32];
  EXPECT_STREQ("a b&c", url_get_query_val(url, "v", "", out, sizeof out));
  ASSERT_EQ(0, url_put_query_int(url, "n", -5));
  ASSERT_EQ(0, url_put_query_long(url, "l", 1L << 40));
  EXPECT_STREQ("/img?v=a%20b%26c&n=-5&l=1099511627776", url);
  ASSERT_EQ(0, url_del_query(url, "v"));
  ASSERT_EQ(0, url_set_query_kv(url, "z=1 2"));
  EXPECT_STREQ("/img?n=-5&l=1099511627776&z=1%202", url);
  ASSERT_EQ(0, url_set_query_base64(url, "b", "hi"));
  EXPECT_EQ(1, url_has_query_key(url, "b"));
  EXPECT_STREQ("aGkA", url_get_query_val(url, "b", "", out, sizeof out));
  ASSERT_EQ(0, url_set_query_base64url(url, "u", "hi?"));
  EXPECT_STREQ("aGk_AA,,", url_get_query_val(url, "u", "", out, sizeof out));
}

TEST(StrUrl, QueryEditRefusalsLeaveTheUrlAndHideSecrets) {
  static char url[URL_BUF_SIZE] = "/d?key=Sekrit1";
  log_capture cap;
  EXPECT_EQ(-1, url_set_query_esc(url, "", "1", STR_KV_SET_ALWAYS));
  EXPECT_EQ(-1, url_set_query_esc(url, "a=b", "1", STR_KV_SET_ALWAYS));
  EXPECT_EQ(-1, url_set_query_esc(url, "a", "", STR_KV_SET_ALWAYS));
  EXPECT_EQ(-1, url_set_query_raw(url, "key", "Sekrit2&x"));
  EXPECT_EQ(-1, url_set_query_esc(url, nullptr, "1", STR_KV_SET_ALWAYS));
  EXPECT_STREQ("/d?key=Sekrit1", url);
  const std::string log = cap.all();
  EXPECT_NE(std::string::npos, log.find("key cannot contain [;/\\\"'?:@# &=]"));
  EXPECT_NE(std::string::npos, log.find("escape_val cannot contain [&]"));
  EXPECT_NE(std::string::npos, log.find("val cannot be empty"));
  EXPECT_NE(std::string::npos, log.find("mode=[set_always]"));
  EXPECT_EQ(std::string::npos, log.find("Sekrit"));
  // The password of the authority is hidden too, with or without a query.
  for (const char* text : {"qvp://u:Sekrit3@h:6688/d?x=1", "qvp://u:Sekrit4@h/d"}) {
    SCOPED_TRACE(text);
    static char with_user[URL_BUF_SIZE];
    std::strcpy(with_user, text);
    log_capture pw;
    EXPECT_EQ(-1, url_set_query_esc(with_user, "", "1", STR_KV_SET_ALWAYS));
    EXPECT_EQ(std::string::npos, pw.all().find("Sekrit")) << pw.all();
    EXPECT_NE(std::string::npos, pw.all().find("qvp://u:***@h")) << pw.all();
  }
  // A result that does not fit leaves the url as it was.
  const std::string big(URL_BUF_SIZE - 10, 'v');
  EXPECT_EQ(-1, url_set_query_raw(url, "big", big.c_str()));
  EXPECT_STREQ("/d?key=Sekrit1", url);
}

TEST(StrUrl, AppendQueryAndPath) {
  static char url[URL_BUF_SIZE] = "qvp://h/a";
  ASSERT_EQ(0, url_append_query(url, "x=1"));
  ASSERT_EQ(0, url_append_query(url, "y=2"));
  EXPECT_STREQ("qvp://h/a?x=1&y=2", url);
  ASSERT_EQ(0, url_append_path(url, "b"));
  EXPECT_STREQ("qvp://h/a/b?x=1&y=2", url);
  ASSERT_EQ(0, url_append_path(url, "\\c"));
  EXPECT_STREQ("qvp://h/a/b\\c?x=1&y=2", url);
  static char plain[URL_BUF_SIZE] = "/a";
  ASSERT_EQ(0, url_append_path(plain, "b"));
  EXPECT_STREQ("/ab", plain);
}

}  // namespace

namespace {

// Every allocation of the URL builders and editors fails in turn: each call reports the failure
// (an editor leaves the URL as it was, a masked form is empty, never the unmasked text) or
// succeeds, and keeps nothing.
TEST(UrlNoMemory, BuildersAndEditorsFailCleanlyAtEveryAllocation) {
  const char kUrl[] = "http://user:pw@host:8080/a/b?key=secret&x=1&token=t#h";
  bool sound = true;
  auto editor = [&](int (*edit)(char*)) {
    return [&sound, edit, &kUrl] {
      char url[URL_BUF_SIZE];
      std::strcpy(url, kUrl);
      const int rc = edit(url);
      if (rc != 0 && std::strcmp(url, kUrl) != 0) sound = false;
      return rc == 0;
    };
  };
  auto masked = [&](char* (*fmt)(const char*, char*)) {
    return [&sound, fmt, &kUrl] {
      char out[URL_BUF_SIZE];
      fmt(kUrl, out);
      if (std::strstr(out, "secret") != nullptr || std::strstr(out, "pw@") != nullptr) {
        sound = false;
      }
      return out[0] != '\0';
    };
  };
  struct Case {
    const char* name;
    std::function<bool()> call;
  } cases[] = {
      {"set", editor([](char* u) { return url_set_query(u, "x", "a b", 1, STR_KV_SET_ALWAYS); })},
      {"add", editor([](char* u) { return url_set_query(u, "n", "v", 1, STR_KV_SET_ALWAYS); })},
      {"del", editor([](char* u) { return url_del_query(u, "token"); })},
      {"int", editor([](char* u) { return url_set_query_int(u, "i", -7, STR_KV_SET_ALWAYS); })},
      {"append query", editor([](char* u) { return url_append_query(u, "z=9"); })},
      {"append path", editor([](char* u) { return url_append_path(u, "c"); })},
      {"safe", masked(url_safe_fmt)},
      {"hide", masked(url_safe_hide_fmt)},
      {"query map",
       [&] {
         str_map* m = url_get_query_map(kUrl);
         str_map_free(m);
         return m != nullptr;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alloc_fail_walk(c.call);
  }
  EXPECT_TRUE(sound);
}

}  // namespace
