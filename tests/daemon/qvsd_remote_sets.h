// What the tests of storage reached through remote-disk URLs share: the URLs of a disk and of a
// login on an instance, writers that run in step through their own connections, a read through
// an instance, raw RAID projects, a file system filled to the last block, the kernel's boot id
// and the Python peer's output fields.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace qv_remote {

inline constexpr uint32_t kRw = OS_PF_RW | OS_PF_BDEV;
inline constexpr uint32_t kRo = OS_PF_RO | OS_PF_BDEV;
inline constexpr int64_t kSector = 4096;

// A remote-disk URL of path on the instance listening on port, with its host spelled host.
inline std::string remote_url(const std::string& host, int port, const std::string& path) {
  return std::string("qvp://") + qv_test::kUser + ":" + qv_test::kPasswd + "@" + host + ":" +
         std::to_string(port) + path;
}

// The login URL of the instance on port.
inline std::string login_url(int port) {
  return remote_url("127.0.0.1", port, "/");
}

// One writer: the instance it logs in to and what it opens there.
struct route {
  int port;
  std::string path;
};

struct piece {
  int64_t off;
  std::string data;
};

// Runs one writer per route, rounds in step: round r of every writer begins once every writer
// has ended round r - 1; plan(w, r) gives writer w's pieces of round r. The failures: "" for a
// writer whose every write was acknowledged in full.
template <class Plan>
std::vector<std::string> run_routes(const std::vector<route>& routes, int rounds, Plan plan) {
  const size_t n = routes.size();
  std::vector<std::string> failed(n);
  std::barrier sync(static_cast<std::ptrdiff_t>(n));
  std::vector<std::thread> threads;
  for (size_t w = 0; w < n; w++) {
    threads.emplace_back([&, w] {
      qv_test::cli_session s(login_url(routes[w].port), routes[w].path, kRw);
      for (int r = 0; r < rounds; r++) {
        sync.arrive_and_wait();
        for (const piece& p : plan(static_cast<int>(w), r)) {
          if (!s.why.empty()) break;
          const auto len = static_cast<int64_t>(p.data.size());
          const int64_t got = qvsd_cli_pwrite(s.f, p.data.data(), len, p.off);
          if (got != len) {
            s.why = "round " + std::to_string(r) + " off " + std::to_string(p.off) + ": " +
                    std::to_string(got) + " " + s.e.msg;
          }
        }
      }
      failed[w] = s.why;
    });
  }
  for (std::thread& t : threads) t.join();
  return failed;
}

// len bytes from offset 0 of path, read through the instance on port; the error text when the
// read fails.
inline std::string read_through(int port, const std::string& path, int64_t len) {
  qv_test::cli_session s(login_url(port), path, kRo);
  std::string out(static_cast<size_t>(len), '\0');
  if (s.f != nullptr && qvsd_cli_pread(s.f, out.data(), len, 0) != len) {
    s.why = std::string("read: ") + s.e.msg;
  }
  return s.why.empty() ? out : s.why;
}

// The pieces of `unit` bytes at which a and b differ.
inline int differing(const std::string& a, const std::string& b, size_t unit) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (size_t at = 0; at < a.size(); at += unit) n += a.compare(at, unit, b, at, unit) != 0;
  return n;
}

// A raw project of the layout with the members, chunk 4 KiB.
inline std::string set_project(const std::string& layout, const std::vector<std::string>& members) {
  std::string text =
      "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=" + layout + "\nchunk=4K\n\n[raid_dlist]\n";
  for (size_t i = 0; i < members.size(); i++) text += std::to_string(i) + "=" + members[i] + "\n";
  return text;
}

// Fills the file system that holds dir: 4 KiB writes until there is no room.
inline void fill_fs(const std::string& dir) {
  const std::string block(4096, 'F');
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
  }
  const int eno = errno;
  close(fd);
  ASSERT_EQ(eno, ENOSPC);
}

// The running kernel's boot id as the kernel gives it, without its dashes and line end.
inline std::string proc_boot_id() {
  std::string id;
  for (const char c : qv_test::read_file("/proc/sys/kernel/random/boot_id")) {
    if (c != '-' && c != '\n') id += c;
  }
  return id;
}

// The peer's steps' output: the value of name= in out, up to the next blank or line end.
inline std::string peer_field(const std::string& out, const std::string& name) {
  const size_t at = out.find(name + "=");
  return at == std::string::npos ? std::string("(none)")
                                 : out.substr(at + name.size() + 1,
                                              out.find_first_of(" \n", at) - at - name.size() - 1);
}

}  // namespace qv_remote
