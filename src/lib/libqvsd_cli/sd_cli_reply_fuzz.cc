// Fuzz target of the client's reply handling: outside bytes arrive as a server's answers on a
// connection (a socket pair) while the client makes a fixed run of calls: open, reads in pieces
// and packed, stat, the server information, and a directory listing read to its end. The first
// byte chooses the connection's codec (none or lz4) and the server's version forms. The replay
// fails unless some input's replies were taken by a call.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"

namespace {

// Inputs whose replies the calls took: a file opened, or a stat or the server information given.
int g_answered = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 1 << 20;
  (void)setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  (void)setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (write(sv[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);
  (void)fcntl(sv[0], F_SETFL, O_NONBLOCK);

  pl_errp err{};
  auto* c = static_cast<qvsd_cli_ctx*>(os_malloc0(sizeof(qvsd_cli_ctx)));
  c->nc.type = NET_SOCKET_TYPE;
  c->nc.obj.sock = static_cast<uint64_t>(sv[0]) + 1;
  c->nc.read_timeout = 20;
  c->errp = &err;
  c->block_size = 128;
  snprintf(c->zc.name, sizeof c->zc.name, "%s", (data[0] & 1) != 0 ? "lz4" : "none");
  if (zcomp_open_ex(&c->zc) != 0) {
    qvsd_cli_free(c);
    close(sv[1]);
    return 0;
  }
  c->from_1_5_3 = (data[0] & 2) != 0 ? 1 : 0;
  c->from_1_6_4 = (data[0] & 4) != 0 ? 1 : 0;
  c->from_1_8_5 = (data[0] & 8) != 0 ? 1 : 0;

  bool answered = false;
  if (qvsd_cli_file* f = qvsd_cli_open(c, "/f", OS_PF_RO)) {
    answered = true;
    std::vector<uint8_t> buf(300);
    (void)qvsd_cli_pread(f, buf.data(), 300, 0);
    int packed = 0;
    (void)qvsd_cli_preadz(f, buf.data(), 100, &packed, 10);
    os_stat_info st{};
    (void)qvsd_cli_fstat(f, &st);
  }
  char info[256];
  answered = qvsd_cli_info(c, info, sizeof info) >= 0 || answered;
  os_stat_info st{};
  answered = qvsd_cli_stat(c, "/s", &st) == 0 || answered;
  if (qvsd_cli_dir_ctx* d = qvsd_cli_opendir(c, "/d")) {
    for (int i = 0; i < 64 && qvsd_cli_readdir(d) != nullptr; i++) {
    }
  }
  (void)qvsd_cli_exit_local(c);
  close(sv[1]);
  if (answered) ++g_answered;
  return 0;
}

extern "C" const char* qv_fuzz_unreached() {
  return g_answered > 0 ? nullptr : "no call took a server's reply";
}
