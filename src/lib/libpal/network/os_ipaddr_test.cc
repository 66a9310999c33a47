// Address values: the IPv4 and IPv6 text forms in both directions (checked against python3's
// ipaddress module where the forms agree), equality and scope rules, family changes, the text
// with port, local socket names and the conversion to and from the platform address.
#include "libpal/network/os_ipaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

// The full text of an IPv6 value, with its scope when it prints one.
std::string v6_text(const os_ipv6& v6) {
  char buf[OS_IPV6_CSTR_MAXN];
  return os_ipv6_cstr(&v6, buf, sizeof(buf)) != nullptr ? buf : "<null>";
}

std::string v4_text(const os_ipv4& v4) {
  char buf[OS_IPV4_CSTR_MAXN];
  return os_ipv4_cstr(&v4, buf, sizeof(buf)) != nullptr ? buf : "<null>";
}

std::string addr_text(const os_ipaddr& a) {
  char buf[OS_UNIXADDR_CSTR_MAXN];
  return os_ipaddr_cstr(&a, buf, sizeof(buf)) != nullptr ? buf : "<null>";
}

os_ipaddr parse(const char* text, int port = 0, int family = OS_FAMILY_NONE) {
  os_ipaddr a{};
  EXPECT_EQ(os_ipaddr_set(&a, text, port, family), 1) << text;
  return a;
}

const std::string kLoop6 = "0000:0000:0000:0000:0000:0000:0000:0001";

TEST(OsIpv4Text, LenientDottedDecimal) {
  struct v4_case {
    const char* text;
    bool ok;
    const char* printed;  // on success
  };
  const v4_case cases[] = {
      {"1.2.3.4", true, "1.2.3.4"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"010.0.0.1", true, "10.0.0.1"},  // decimal, not octal
      {"0001.2.3.4", true, "1.2.3.4"},
      {"1..2.3", true, "1.0.2.3"},  // an empty octet is 0
      {"1.2.3.", true, "1.2.3.0"},
      {"1.2.3", false, nullptr},
      {"1.2.3.4.", false, nullptr},
      {"1.2.3.4.5", false, nullptr},
      {"256.1.1.1", false, nullptr},
      {"1.1.1.256", false, nullptr},
      {"2550.1.1.1", false, nullptr},
      {"1.2.3.4a", false, nullptr},
      {" 1.2.3.4", false, nullptr},
      {"1.2.-3.4", false, nullptr},
      {"1.2.3.\xb4", false, nullptr},
      {"\xb1.2.3.4", false, nullptr},
      {"", false, nullptr},
  };
  for (const v4_case& c : cases) {
    SCOPED_TRACE(c.text);
    os_ipv4 v4{};
    EXPECT_EQ(os_ipv4_cstr_set(&v4, c.text), c.ok);
    EXPECT_EQ(os_ipaddr_is_ipv4_cstr(c.text), c.ok);
    if (c.ok) {
      EXPECT_EQ(v4_text(v4), c.printed);
      in_addr ref{};
      ASSERT_EQ(inet_pton(AF_INET, c.printed, &ref), 1);
      EXPECT_EQ(memcmp(&ref, &v4.addr, 4), 0);
    }
  }
  // A failing text still leaves the octets read so far.
  os_ipv4 part{0xFFFFFFFF};
  EXPECT_FALSE(os_ipv4_cstr_set(&part, "1.2.300.4"));
  EXPECT_EQ(v4_text(part), "1.2.0.0");
}

TEST(OsIpv6Text, GroupsZonesAndEmbeddedIpv4) {
  struct v6_case {
    const char* text;
    bool ok;
    const char* printed;  // on success: the full form, with the scope where it counts
    uint32_t scope;
  };
  const v6_case cases[] = {
      {"::", true, "0000:0000:0000:0000:0000:0000:0000:0000", 0},
      {"::1", true, "0000:0000:0000:0000:0000:0000:0000:0001", 0},
      {"1::", true, "0001:0000:0000:0000:0000:0000:0000:0000", 0},
      {"1::2:3", true, "0001:0000:0000:0000:0000:0000:0002:0003", 0},
      {"1::3:4:5:6:7:8", true, "0001:0000:0003:0004:0005:0006:0007:0008", 0},
      {"1:2:3:4:5:6::", true, "0001:0002:0003:0004:0005:0006:0000:0000", 0},
      {"1:2:3:4:5:6:7:8", true, "0001:0002:0003:0004:0005:0006:0007:0008", 0},
      {"ABCD:ef01::FFFF", true, "abcd:ef01:0000:0000:0000:0000:0000:ffff", 0},
      {"00001::", true, "0001:0000:0000:0000:0000:0000:0000:0000", 0},
      {"0000000000ffff::", true, "ffff:0000:0000:0000:0000:0000:0000:0000", 0},
      {"1:2:3:4:5:6:7:", true, "0001:0002:0003:0004:0005:0006:0007:0000", 0},
      {"fe80::1%2", true, "fe80:0000:0000:0000:0000:0000:0000:0001%2", 2},
      {"fe80::1%eth0", true, "fe80:0000:0000:0000:0000:0000:0000:0001%0", 0},
      {"fe80::1%7x", true, "fe80:0000:0000:0000:0000:0000:0000:0001%7", 7},
      {"2001:db8::1%3", true, "2001:0db8:0000:0000:0000:0000:0000:0001", 3},
      {"ff02::1%5", true, "ff02:0000:0000:0000:0000:0000:0000:0001%5", 5},
      {"ff12::1%5", true, "ff12:0000:0000:0000:0000:0000:0000:0001%5", 5},
      {"fec0::1%5", true, "fec0:0000:0000:0000:0000:0000:0000:0001", 5},
      {"::FFFF:10.0.0.1", true, "0000:0000:0000:0000:0000:ffff:0a00:0001", 0},
      {"::10.0.0.1", true, "0000:0000:0000:0000:0000:0000:0a00:0001", 0},
      {":::1", false, nullptr, 0},
      {"1::2::3", false, nullptr, 0},
      {"1:2:3:4:5:6:7:8:9", false, nullptr, 0},
      {"1:2:3:4:5:6:7", false, nullptr, 0},
      {"1:2:3:4:5:6:7::", false, nullptr, 0},  // "::" needs a group of its own
      {"::2:3:4:5:6:7:8", false, nullptr, 0},
      {"10000::1", false, nullptr, 0},  // a group over 0xFFFF right before "::"
      {"1::10000", false, nullptr, 0},
      {"1:2:3:4:5:6:7:12345", false, nullptr, 0},
      {":1::2", false, nullptr, 0},
      {"1:2%3", false, nullptr, 0},  // a zone only after the last group
      {"fe80::1%", false, nullptr, 0},
      {"::ffff:1.2.3", false, nullptr, 0},
      {"1::1.2.3.4", false, nullptr, 0},
      {"1.2.3.4", false, nullptr, 0},
      {"g::1", false, nullptr, 0},
      {"\xff::1", false, nullptr, 0},
      {"", false, nullptr, 0},
  };
  for (const v6_case& c : cases) {
    SCOPED_TRACE(c.text);
    os_ipv6 v6{};
    v6.scope_id = 99;
    EXPECT_EQ(os_ipv6_cstr_set(&v6, c.text), c.ok);
    EXPECT_EQ(os_ipaddr_is_ipv6_cstr(c.text), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v6.scope_id, 99u);  // nothing written
      continue;
    }
    const std::string printed = v6_text(v6);
    EXPECT_EQ(printed, c.printed);
    if (strchr(c.text, '.') == nullptr) {
      EXPECT_EQ(v6.scope_id, c.scope);
    }
    // The printed form reads back to the same value.
    os_ipv6 back{};
    ASSERT_TRUE(os_ipv6_cstr_set(&back, printed.c_str()));
    EXPECT_EQ(memcmp(back.addr, v6.addr, 16), 0);
  }
}

// python3 compresses random addresses (zero runs of every length and place); each compressed
// text must parse to the bytes python gives and print as python's full form.
TEST(OsIpv6Text, AgreesWithPythonIpaddress) {
  const char* script =
      "import ipaddress, random\n"
      "r = random.Random(7)\n"
      "for _ in range(3000):\n"
      "    g = [r.choice([0, 0, 0, 1, 0xffff, r.randrange(65536)]) for _ in range(8)]\n"
      "    a = ipaddress.IPv6Address(b''.join(x.to_bytes(2, 'big') for x in g))\n"
      "    print(a.compressed, a.exploded, a.packed.hex())\n";
  int status = -1;
  const std::string out = qv_test::run_capture({qv_test::python3(), "-c", script}, &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  std::string compressed, exploded, hex;
  int n = 0;
  while (lines >> compressed >> exploded >> hex) {
    SCOPED_TRACE(compressed);
    os_ipv6 v6{};
    ASSERT_TRUE(os_ipv6_cstr_set(&v6, compressed.c_str()));
    std::string got_hex;
    for (uint8_t b : v6.addr) {
      char two[3];
      snprintf(two, sizeof(two), "%02x", b);
      got_hex += two;
    }
    EXPECT_EQ(got_hex, hex);
    // Link-local and multicast link-local forms carry their scope; python's exploded form has
    // none, so compare the groups only.
    EXPECT_EQ(v6_text(v6).substr(0, 39), exploded);
    n++;
  }
  EXPECT_EQ(n, 3000);
}

TEST(OsIpv6, Predicates) {
  struct pred_case {
    const char* text;
    bool any, loopback, linklocal, sitelocal, multicast, mc_linklocal;
  };
  const pred_case cases[] = {
      {"::", true, false, false, false, false, false},
      {"::1", false, true, false, false, false, false},
      {"fe80::1", false, false, true, false, false, false},
      {"febf::1", false, false, true, false, false, false},
      {"fec0::1", false, false, false, true, false, false},
      {"feff::1", false, false, false, true, false, false},
      {"ff02::1", false, false, false, false, true, true},
      {"ff12::1", false, false, false, false, true, true},
      {"ff05::1", false, false, false, false, true, false},
      {"2001:db8::1", false, false, false, false, false, false},
  };
  for (const pred_case& c : cases) {
    SCOPED_TRACE(c.text);
    os_ipv6 v6{};
    ASSERT_TRUE(os_ipv6_cstr_set(&v6, c.text));
    EXPECT_EQ(os_ipv6_is_any(&v6), c.any);
    EXPECT_EQ(os_ipv6_is_loopback(&v6), c.loopback);
    EXPECT_EQ(os_ipv6_is_linklocal(&v6), c.linklocal);
    EXPECT_EQ(os_ipv6_is_sitelocal(&v6), c.sitelocal);
    EXPECT_EQ(os_ipv6_is_multicast(&v6), c.multicast);
    EXPECT_EQ(os_ipv6_is_mc_linklocal(&v6), c.mc_linklocal);
  }
  os_ipv4 v4{};
  ASSERT_TRUE(os_ipv4_cstr_set(&v4, "127.0.0.1"));
  EXPECT_TRUE(os_ipv4_is_loopback(&v4));
  ASSERT_TRUE(os_ipv4_cstr_set(&v4, "127.0.0.2"));
  EXPECT_FALSE(os_ipv4_is_loopback(&v4));
  const os_ipaddr not_loop = parse("127.0.0.2");
  const os_ipaddr loop6 = parse("::1");
  EXPECT_FALSE(os_ipaddr_ip_is_loopback(&not_loop));
  EXPECT_TRUE(os_ipaddr_ip_is_loopback(&loop6));

  EXPECT_EQ(os_ipv4_same_subnet("192.168.1.10", "255.255.255.0", "192.168.1.200"), 1);
  EXPECT_EQ(os_ipv4_same_subnet("192.168.1.10", "255.255.255.0", "192.168.2.1"), 0);
  EXPECT_EQ(os_ipv4_same_subnet("192.168.1.10", "255.255.255.0", "::1"), -1);
}

TEST(OsIpaddr, EqualityAcrossFamiliesAndScopes) {
  struct eq_case {
    const char* a;
    const char* b;
    bool equal;
  };
  const eq_case cases[] = {
      {"fe80::1%2", "fe80::1%2", true},
      {"fe80::1%2", "fe80::1%3", false},
      {"ff02::1%1", "ff02::1%2", false},
      {"2001:db8::1%3", "2001:db8::1", true},  // the scope counts only where it is link-local
      {"10.0.0.1", "::FFFF:10.0.0.1", true},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "::10.0.0.1", false},
      {"192.0.2.1", "192.0.2.2", false},
      {"::1", "::1", true},
  };
  for (const eq_case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const os_ipaddr a = parse(c.a, 80);
    const os_ipaddr b = parse(c.b, 80);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &b), c.equal);
    EXPECT_EQ(os_ipaddr_is_equal(&a, &b), c.equal);
    const os_ipaddr other_port = parse(c.b, 81);
    EXPECT_FALSE(os_ipaddr_is_equal(&a, &other_port));
  }
  os_ipaddr empty1{}, empty2{};
  os_ipaddr_port_set(&empty2, 5);
  EXPECT_TRUE(os_ipaddr_ip_is_equal(&empty1, &empty2));
  const os_ipaddr set = parse("10.0.0.1");
  EXPECT_FALSE(os_ipaddr_ip_is_equal(&empty1, &set));
  os_ipaddr un1{}, un2{};
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&un1, "/run/a.sock", 0), 1);
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&un2, "/run/a.sock", 1), 1);
  EXPECT_TRUE(os_ipaddr_ip_is_equal(&un1, &un2));  // the abstract flag is not compared
  EXPECT_FALSE(os_ipaddr_ip_is_equal(&un1, &set));
}

TEST(OsIpaddr, TextWithPort) {
  os_ipaddr empty{};
  os_ipaddr_port_set(&empty, 8080);
  EXPECT_EQ(addr_text(empty), "0.0.0.0:8080");
  os_ipaddr_port_set(&empty, 0);
  EXPECT_EQ(addr_text(empty), "0.0.0.0:0");

  EXPECT_EQ(addr_text(parse("10.0.0.1", 80)), "10.0.0.1:80");
  EXPECT_EQ(addr_text(parse("::1", 443)), "[" + kLoop6 + "]:443");
  EXPECT_EQ(addr_text(parse("fe80::1%2", 8080)),
            "[fe80:0000:0000:0000:0000:0000:0000:0001%2]:8080");
  os_ipaddr un{};
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&un, "/tmp/x.sock", 0), 1);
  EXPECT_EQ(addr_text(un), "/tmp/x.sock");

  char buf[OS_IPADDR_CSTR_MAXN];
  const os_ipaddr v6 = parse("::1", 443);
  EXPECT_STREQ(os_ipaddr_host_cstr(&v6, buf, sizeof(buf)), ("[" + kLoop6 + "]").c_str());
  EXPECT_STREQ(os_ipaddr_host_cstr(&empty, buf, sizeof(buf)), "0.0.0.0");
  const os_ipaddr v4 = parse("10.0.0.1", 80);
  EXPECT_STREQ(os_ipaddr_host_cstr(&v4, buf, sizeof(buf)), "10.0.0.1");

  // Address part alone; an empty one by its family.
  struct empty_case {
    int family;
    const char* text;
  };
  for (const empty_case& c : {empty_case{1, "0.0.0.0"}, empty_case{2, "::"}, empty_case{3, ""}}) {
    os_ipaddr e{};
    ASSERT_EQ(os_ipaddr_ip_cstr_set(&e, nullptr, c.family), 1);
    char part[OS_UNIXADDR_CSTR_MAXN];
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, part, sizeof(part)), c.text);
  }

  log_capture cap;
  EXPECT_EQ(os_ipaddr_cstr(&v4, buf, OS_IPADDR_CSTR_MAXN - 1), nullptr);
  EXPECT_TRUE(cap.has("expr[maxn >= OS_IPADDR_CSTR_MAXN]: chk_assert failed")) << cap.all();
  EXPECT_EQ(os_ipaddr_cstr(&un, buf, sizeof(buf)), nullptr);  // a path needs 108 bytes
  EXPECT_TRUE(cap.has("expr[maxn >= OS_UNIXADDR_CSTR_MAXN]: chk_assert failed")) << cap.all();
  char small[8];
  EXPECT_EQ(os_ipaddr_ip_cstr(&v4, small, sizeof(small)), nullptr);
  EXPECT_TRUE(cap.has("expr[maxn >= OS_IPV4_CSTR_MAXN]: chk_assert failed")) << cap.all();
}

TEST(OsIpaddr, SettersKeepThePortAndRefuseBadText) {
  os_ipaddr a = parse("10.0.0.1", 80);
  EXPECT_EQ(os_ipaddr_set(&a, "10.0.0.300", 99, 1), 0);
  EXPECT_EQ(os_ipaddr_port(&a), 99);  // stored before the text
  EXPECT_EQ(addr_text(a), "10.0.0.1:99");
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "::1", OS_FAMILY_IPV4), 0);
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "1.2.3.4", OS_FAMILY_IPV6), 0);
  EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "::1", OS_FAMILY_NONE), 1);
  EXPECT_EQ(os_ipaddr_family(&a), OS_FAMILY_IPV6);
  EXPECT_EQ(addr_text(a), "[" + kLoop6 + "]:99");
  EXPECT_EQ(os_ipaddr_ip_cstr_set(nullptr, "1.2.3.4", OS_FAMILY_NONE), 1);  // validation only

  EXPECT_EQ(os_ipaddr_set(&a, "/run/s", 99, OS_FAMILY_UNIX), 1);
  EXPECT_EQ(os_ipaddr_port(&a), 0);
  EXPECT_EQ(os_ipaddr_family(&a), OS_FAMILY_UNIX);

  // No text: family bits set, address emptied.
  EXPECT_EQ(os_ipaddr_set(&a, nullptr, 7, OS_FAMILY_IPV4), 1);
  EXPECT_TRUE(os_ipaddr_is_empty(&a));
  EXPECT_EQ(os_ipaddr_family(&a), OS_FAMILY_IPV4);

  struct bin_case {
    int family;
    size_t len;
    int result;
  };
  const uint8_t bytes[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const bin_case bins[] = {{1, 4, 1}, {2, 16, 1}, {1, 16, 0}, {2, 4, 0}, {3, 4, 0}, {0, 4, 0}};
  for (const bin_case& c : bins) {
    SCOPED_TRACE(c.family * 100 + static_cast<int>(c.len));
    os_ipaddr b = parse("fe80::1%77", 5);
    const std::string before = addr_text(b);
    EXPECT_EQ(os_ipaddr_bin_set(&b, bytes, c.len, c.family), c.result);
    if (c.result == 0) {
      EXPECT_EQ(addr_text(b), before);
    } else {
      EXPECT_EQ(os_ipaddr_family(&b), c.family);
      EXPECT_EQ(os_ipaddr_port(&b), 5);
      if (c.family == 2) {
        EXPECT_EQ(b.u.v6.scope_id, 0u);
      }
    }
  }
  os_ipaddr b = parse("192.0.2.1", 5);
  EXPECT_EQ(os_ipaddr_bin_set(&b, nullptr, 0, OS_FAMILY_IPV6), 1);
  EXPECT_TRUE(os_ipaddr_is_empty(&b));
  EXPECT_EQ(os_ipaddr_family(&b), OS_FAMILY_IPV6);
}

// A copy is the source whole: an empty source leaves an empty destination, not the
// destination's old address under the source's family.
TEST(OsIpaddr, CopyMakesTheDestinationExactlyTheSource) {
  os_ipaddr dst = parse("10.0.0.1", 1);
  os_ipaddr src{};
  ASSERT_EQ(os_ipaddr_set(&src, nullptr, 7, OS_FAMILY_IPV6), 1);
  os_ipaddr_copy(&dst, &src);
  EXPECT_TRUE(os_ipaddr_is_empty(&dst));
  EXPECT_EQ(os_ipaddr_family(&dst), OS_FAMILY_IPV6);
  EXPECT_EQ(os_ipaddr_port(&dst), 7);
  EXPECT_EQ(memcmp(&dst, &src, sizeof(dst)), 0);

  const os_ipaddr v6 = parse("fe80::1%4", 9);
  os_ipaddr_copy(&dst, &v6);
  EXPECT_TRUE(os_ipaddr_is_equal(&dst, &v6));
  EXPECT_EQ(dst.u.v6.scope_id, 4u);
}

TEST(OsIpaddr, WidenNarrowAndFamilyChanges) {
  os_ipaddr a = parse("10.0.0.1", 80);
  const os_ipaddr orig = a;
  os_ipv6* v6 = os_ipaddr_ipv6(&a);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(os_ipaddr_family(&a), OS_FAMILY_IPV6);
  EXPECT_EQ(v6_text(*v6), "0000:0000:0000:0000:0000:ffff:0a00:0001");
  EXPECT_EQ(v6->scope_id, 0u);
  os_ipv4 back{};
  EXPECT_TRUE(os_ipaddr_ipv6_to_ipv4(v6, &back));
  EXPECT_EQ(v4_text(back), "10.0.0.1");
  os_ipv4* v4 = os_ipaddr_ipv4(&a);
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(os_ipaddr_family(&a), OS_FAMILY_IPV4);
  EXPECT_TRUE(os_ipaddr_is_equal(&a, &orig));
  EXPECT_EQ(addr_text(a), "10.0.0.1:80");

  os_ipaddr compat = parse("::10.0.0.1");
  EXPECT_EQ(os_ipaddr_ipv4(&compat), nullptr);
  EXPECT_FALSE(os_ipaddr_ipv6_to_ipv4(&compat.u.v6, &back));
  os_ipaddr empty{};
  EXPECT_EQ(os_ipaddr_ipv6(&empty), nullptr);
  os_ipaddr un{};
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&un, "/x", 0), 1);
  EXPECT_EQ(os_ipaddr_ipv6(&un), nullptr);
  EXPECT_NE(os_ipaddr_unix(&un), nullptr);

  // family_set: 1 -> 2 widens, 2 -> 1 only relabels, 0 empties.
  a = parse("192.0.2.7", 1);
  os_ipaddr_family_set(&a, OS_FAMILY_IPV6);
  EXPECT_FALSE(os_ipaddr_is_empty(&a));
  EXPECT_EQ(addr_text(a), "[0000:0000:0000:0000:0000:ffff:c000:0207]:1");
  os_ipaddr_family_set(&a, OS_FAMILY_IPV4);
  EXPECT_EQ(a.u.v6.addr[10], 0xFF);  // bytes left in place
  os_ipaddr_family_set(&a, OS_FAMILY_NONE);
  EXPECT_TRUE(os_ipaddr_is_empty(&a));
  os_ipaddr none{};
  os_ipaddr_family_set(&none, OS_FAMILY_UNIX);
  EXPECT_EQ(os_ipaddr_family(&none), OS_FAMILY_UNIX);

  // ip_set copies the other's part and family and marks it set.
  os_ipaddr dst = parse("1.2.3.4", 11);
  const os_ipaddr src = parse("fe80::5%3", 22);
  os_ipaddr_ip_set(&dst, &src);
  EXPECT_EQ(addr_text(dst), "[fe80:0000:0000:0000:0000:0000:0000:0005%3]:11");
  os_ipaddr_ip_set(&dst, nullptr);
  EXPECT_TRUE(os_ipaddr_ip_is_empty(&dst));
  EXPECT_TRUE(os_ipaddr_ip_is_any(&dst));
}

TEST(OsIpaddrDeathTest, HardChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  os_ipaddr v4 = parse("10.0.0.1");
  EXPECT_DEATH(os_ipaddr_family_set(&v4, OS_FAMILY_UNIX), "expr\\[0\\]: assert failed");
  os_ipaddr un{};
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&un, "/x", 0), 1);
  EXPECT_DEATH(os_ipaddr_family_set(&un, OS_FAMILY_IPV4), "expr\\[0\\]: assert failed");
  os_ipaddr fam0{};
  fam0.fam = OS_IPADDR_SET_BIT;
  char buf[OS_UNIXADDR_CSTR_MAXN];
  EXPECT_DEATH(os_ipaddr_ip_cstr(&fam0, buf, sizeof(buf)), "expr\\[0\\]: assert failed");
  EXPECT_DEATH(os_ipaddr_ip_is_equal(&fam0, &fam0), "expr\\[0\\]: assert failed");
  os_ipaddr empty4{};
  ASSERT_EQ(os_ipaddr_ip_cstr_set(&empty4, nullptr, OS_FAMILY_IPV4), 1);
  EXPECT_DEATH(os_ipaddr_ip_cstr(&empty4, buf, 8),
               "expr\\[maxn >= OS_IPV4_CSTR_MAXN\\]: assert failed");
  EXPECT_DEATH((void)os_ipaddr_ip_cstr_set(nullptr, nullptr, 1), "assert failed");
  EXPECT_DEATH(os_ipaddr_ipv6_to_ipv4(nullptr, nullptr), "assert failed");
}

TEST(OsSockaddr, PlatformConversion) {
  os_sockaddr ss;
  const os_ipaddr v4 = parse("10.0.0.1", 80);
  ASSERT_EQ(os_sockaddr_load(&ss, &v4), 16u);
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(s4->sin_family, AF_INET);
  const auto* pb = reinterpret_cast<const uint8_t*>(&s4->sin_port);
  EXPECT_EQ(pb[0], 0);
  EXPECT_EQ(pb[1], 80);
  const auto* ab = reinterpret_cast<const uint8_t*>(&s4->sin_addr);
  EXPECT_EQ(ab[0], 10);
  EXPECT_EQ(ab[3], 1);

  struct scope_case {
    const char* text;
    uint32_t platform_scope;
  };
  for (const scope_case& c :
       {scope_case{"fe80::1%3", 3}, scope_case{"ff02::1%4", 4}, scope_case{"2001:db8::1%3", 0}}) {
    SCOPED_TRACE(c.text);
    const os_ipaddr a = parse(c.text, 443);
    ASSERT_EQ(os_sockaddr_load(&ss, &a), 28u);
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    EXPECT_EQ(s6->sin6_scope_id, c.platform_scope);
    EXPECT_EQ(ntohs(s6->sin6_port), 443);
    os_ipaddr back{};
    ASSERT_EQ(os_sockaddr_save(&back, &ss), 28u);
    EXPECT_TRUE(os_ipaddr_is_equal(&back, &a));
  }
  // An empty IP address loads as the wildcard of its family.
  os_ipaddr e6{};
  ASSERT_EQ(os_ipaddr_set(&e6, nullptr, 5, OS_FAMILY_IPV6), 1);
  e6.u.v6.addr[15] = 1;
  ASSERT_EQ(os_sockaddr_load(&ss, &e6), 28u);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr));
  // The saved address is cleared first: the scope of a global address is dropped.
  sockaddr_in6 g{};
  g.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::2", &g.sin6_addr), 1);
  g.sin6_scope_id = 9;
  memcpy(&ss, &g, sizeof(g));
  os_ipaddr saved = parse("1.2.3.4", 99);
  ASSERT_EQ(os_sockaddr_save(&saved, &ss), 28u);
  EXPECT_EQ(saved.u.v6.scope_id, 0u);
  EXPECT_EQ(os_ipaddr_port(&saved), 0);
}

TEST(OsSockaddr, LocalNamesPathAndAbstract) {
  struct name_case {
    size_t len;
    int abstract;
    bool stores;    // os_ipaddr_unix_set_cstr
    bool converts;  // os_sockaddr_load
  };
  const name_case cases[] = {
      {107, 0, true, true},  {108, 0, false, false}, {106, 1, true, true},
      {107, 1, true, false}, {0, 1, true, true},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.len * 10 + static_cast<size_t>(c.abstract));
    const std::string name(c.len, 'n');
    os_ipaddr a{};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, name.c_str(), c.abstract), c.stores ? 1 : 0);
    if (!c.stores) {
      EXPECT_TRUE(os_ipaddr_is_empty(&a));
      continue;
    }
    os_sockaddr ss;
    log_capture cap;
    const socklen_t len = os_sockaddr_load(&ss, &a);
    if (!c.converts) {
      EXPECT_EQ(len, 0u);
      EXPECT_TRUE(cap.has("expr[n < sizeof(addru->sun_path) - 1]: chk_assert failed")) << cap.all();
      continue;
    }
    ASSERT_EQ(len, sizeof(sockaddr_un));
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    EXPECT_EQ(un->sun_family, AF_UNIX);
    if (c.abstract != 0) {
      EXPECT_EQ(un->sun_path[0], 0);
    }
    os_ipaddr back{};
    ASSERT_EQ(os_sockaddr_save(&back, &ss), sizeof(sockaddr_un));
    EXPECT_EQ(os_unixaddr_is_abstract(os_ipaddr_unix(&back)), c.abstract != 0);
    EXPECT_TRUE(os_ipaddr_is_equal(&back, &a));
    EXPECT_EQ(std::string(back.u.un.path), name);
  }
}

TEST(OsAddrinfo, ResolvesByFamilyAndKeepsThePort) {
  os_ipaddr a{};
  ASSERT_EQ(os_ipaddr_set(&a, nullptr, 8080, OS_FAMILY_IPV4), 1);
  ASSERT_TRUE(os_addrinfo_addr("localhost", &a));
  EXPECT_EQ(addr_text(a), "127.0.0.1:8080");
  ASSERT_EQ(os_ipaddr_set(&a, nullptr, 0, OS_FAMILY_IPV6), 1);
  ASSERT_TRUE(os_addrinfo_addr("::1", &a));
  EXPECT_EQ(addr_text(a), "[" + kLoop6 + "]:0");

  os_ipaddr keep = parse("192.0.2.1", 1);
  EXPECT_FALSE(os_addrinfo_addr("no-such-host.invalid", &keep));
  EXPECT_EQ(addr_text(keep), "192.0.2.1:1");

  char name[256];
  const os_ipaddr loop = parse("127.0.0.1");
  ASSERT_NE(os_addrinfo_name(&loop, name, sizeof(name)), nullptr);
  os_ipaddr again{};
  ASSERT_TRUE(os_addrinfo_addr(name, &again));  // the name leads back to a loopback address
  EXPECT_TRUE(os_ipaddr_ip_is_loopback(&again));
  // No name for an address nobody named: no numeric fallback.
  const os_ipaddr unnamed = parse("192.0.2.123");
  EXPECT_EQ(os_addrinfo_name(&unnamed, name, sizeof(name)), nullptr);
}

}  // namespace
