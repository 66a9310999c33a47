// The connection server's listeners: "qvp" and "qvps", each with accepting threads of its own,
// the accept of a connection into the pool, and the start and stop of the service.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libnet/net_connect.h"
#include "libnet/net_server.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_host.h"
#include "liblog/liblog.h"
#include "liblog/log_limit.h"
#include "libpal/network/os_socket.h"
#include "libpal/network/os_socket_owner.h"
#include "libqvsd/internal/sd_srv_int.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_ioctl.h"
#include "libqvsd/sd_ioctl2.h"
#include "libqvsd/sd_srv.h"
#include "libssl/libssl.h"

struct sd_server {
  uint32_t tls;
  sock_server* sock;
  qvsd_conf* conf;
  ssl_srv_conf* ssl;
  int port;
  int owner_sockets;  // the owner lookup's sockets it reserved (one an accepting thread)
};

namespace {

constexpr const char* TAG = "sdsrv";

sd_server* g_qvp = nullptr;
sd_server* g_qvps = nullptr;
ssl_srv_conf* g_ssl = nullptr;

// Accepting threads of each listener: enough to take a flood of connects as fast as the kernel
// makes them, and few enough to leave the processors to the connections.
int accept_threads() { return std::clamp(os_cpu_count() / 2, 2, 4); }

// The cap a verdict names, as its line shows it in brackets into out (size bytes): a setting as
// "key=value", a network's share with the network.
void cap_text(const srv_verdict& v, const srv_stranger& who, const os_ipaddr* peer, uint32_t uid,
              const qvsd_conf* conf, char* out, size_t size) {
  if (v.cap == srv_cap::clients) {
    snprintf(out, size, "max_clients=%d", v.limit);
    return;
  }
  if (v.cap == srv_cap::room) {
    snprintf(out, size, "max_prelogin_clients=%d", v.limit);
    return;
  }
  const srv_net_kind kind = who.net[v.level].kind;
  char net[80];
  (void)srv_net_text(peer, uid, kind, net, sizeof net);
  switch (kind) {
    case srv_net_kind::address:
      snprintf(out, size, "max_prelogin_per_ip=%d", v.limit);
      return;
    case srv_net_kind::account:
    case srv_net_kind::loopback:
      snprintf(out, size, "%s at max_prelogin_per_ip=%d", net, v.limit);
      return;
    default:
      snprintf(out, size, "%s at its share of max_prelogin_clients=%d: %d", net,
               qvsd_conf_prelogin_max(conf), v.limit);
  }
}

// Writes the line of a connection refused at the accept or taking another's place, under the
// limit on lines peers can repeat.
void log_admission(const os_ipaddr* peer, const srv_stranger& who, uint32_t uid,
                   const qvsd_conf* conf, const srv_admission& a) {
  if (a.verdict.what == srv_verdict::admit ||
      !log_limit_due_from(LV_WARN, srv_network_key(who))) {
    return;
  }
  char addr[128], cap[160];
  (void)net_addr_cstr(peer, addr, sizeof addr);
  cap_text(a.verdict, who, peer, uid, conf, cap, sizeof cap);
  if (a.verdict.what == srv_verdict::take) {
    LOGW(TAG, "cli_ip=[%s] takes the place of a connection from [%s] waiting for login [%s]\n",
         addr, a.taken, cap);
  } else if (a.verdict.cap == srv_cap::clients) {
    LOGW(TAG, "cli_ip=[%s] error: too many connected, please try later [%s]\n", addr, cap);
  } else {
    LOGW(TAG, "cli_ip=[%s] error: too many connections waiting for login, please try later "
              "[%s]\n",
         addr, cap);
  }
}

srv_voice voice_of(srv_first first) {
  return first == srv_first::whole  ? srv_voice::spoken
         : first == srv_first::part ? srv_voice::piece
                                    : srv_voice::silent;
}

}  // namespace

ssl_srv_conf* srv_tls_conf() { return g_ssl; }

srv_owner srv_stranger_by_owner(int found, uint32_t owner, const os_ipaddr* peer,
                                srv_stranger* who, uint32_t* uid) {
  switch (found) {
    case 0:
      *who = srv_stranger_of_account(owner);
      *uid = owner;
      return srv_owner::known;
    case 1:
      return srv_owner::gone;
    case OS_TCP_OWNER_TABLES:
      return srv_owner::tables;
    default:
      *who = os_ipaddr_is_loopback_net(peer) ? srv_stranger_loopback() : srv_stranger_of(peer);
      return srv_owner::known;
  }
}

srv_owner srv_stranger_for(uint64_t sock, const os_ipaddr* peer, srv_stranger* who,
                           uint32_t* uid) {
  if (!os_ipaddr_is_own(peer)) {
    *who = srv_stranger_of(peer);
    return srv_owner::known;
  }
  // From the machine itself, where every local account has all of its addresses: the account
  // that owns the connecting socket is the stranger.
  uint32_t owner = 0;
  const int found = os_tcp_connecting_uid(sock, peer, &owner);
  return srv_stranger_by_owner(found, owner, peer, who, uid);
}

void srv_peer_ip(const os_ipaddr* peer, char* ip, size_t size) {
  (void)net_addr_ip_cstr(peer, ip, size);
  const size_t ip_len = strlen(ip);
  if (ip_len > 2 && ip[0] == '[' && ip[ip_len - 1] == ']') {
    memmove(ip, ip + 1, ip_len - 2);
    ip[ip_len - 2] = '\0';
    // In its shortest form ("::1"), as the log lines and the lock-out's record show it.
    in6_addr a6{};
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, ip, &a6) == 1 && inet_ntop(AF_INET6, &a6, text, sizeof text)) {
      snprintf(ip, size, "%s", text);
    }
  }
}

int srv_accept_admit(sd_server* srv, qv::unique_sock sock, const os_ipaddr* peer,
                     const srv_stranger& who, uint32_t uid, srv_first first, uint32_t need) {
  char ip[sizeof(srv_ctx::ip)];
  srv_peer_ip(peer, ip, sizeof ip);
  if (first == srv_first::gone) return -1;
  if (first == srv_first::foreign) {
    srv_first_refused(sock.get(), srv->tls != 0, ip, srv_network_key(who));
    return -1;
  }
  const srv_voice voice = voice_of(first);
  srv_admission a;
  // A refusal is made before the context, so that a flood's refused connects cost no more than
  // this.
  if (!srv_pool_admits(srv->conf, who, voice, &a)) {
    log_admission(peer, who, uid, srv->conf, a);
    return -1;
  }
  // The context is made beside the other accepting threads, outside the pool's one step.
  srv_ctx_ptr ctx = srv_ctx_make();
  if (ctx == nullptr) {
    LOGE(TAG, "malloc_ctx error\n");
    return -1;
  }
  ctx->nc.type = NET_SOCKET_TYPE;
  ctx->nc.obj.sock = sock.release();  // the context closes it from here
  ctx->nc.read_timeout = srv->conf->read_timeout;
  ctx->tls = srv->tls ? 1 : 0;
  ctx->conf = srv->conf;
  memcpy(ctx->ip, ip, sizeof ctx->ip);
  ctx->place.who = who;
  ctx->place.voice = voice;
  ctx->place.spoke_ms = ctx->place.heard_ms = voice == srv_voice::spoken ? ctx->accepted_ms : 0;
  ctx->login_hook = net_abort_hook{0, srv_login_overdue, ctx.get()};
  ctx->nc.abort_hook = &ctx->login_hook;
  srv_ctx_ptr gone;  // a connection of the lobby whose place this one takes
  const bool taken = srv_pool_accept(srv->conf, &ctx, first == srv_first::part ? need : 0, &a,
                                     &gone);
  if (a.no_memory) LOGE(TAG, "malloc_ctx error\n");
  if (a.start != nullptr) srv_pool_start(a.start);
  ctx.reset();   // a refused connection closes outside the pool lock
  gone.reset();  // so does the one whose place this one took
  log_admission(peer, who, uid, srv->conf, a);
  return taken ? 0 : -1;
}

int accept_proc(uint64_t accepted, os_ipaddr* peer, void* user) {
  auto* srv = static_cast<sd_server*>(user);
  qv::unique_sock sock(accepted);  // closed on every refusal below
  // A client speaks first. One whose peer has already closed or reset it (a connect flood's
  // way), or whose first bytes begin nothing this listener serves, is not served and takes no
  // one's place: it is closed before anything is made for it.
  uint32_t need = 0;
  const srv_first first = srv_first_bytes(accepted, srv->tls != 0, &need);
  if (first == srv_first::gone) return -1;
  if (first == srv_first::foreign) {
    // Its line counts by its network; from the machine itself, by none (its account would cost a
    // lookup for a connection that is closed anyway).
    char ip[sizeof(srv_ctx::ip)];
    srv_peer_ip(peer, ip, sizeof ip);
    const uint64_t source = os_ipaddr_is_own(peer) ? 0 : srv_network_key(srv_stranger_of(peer));
    srv_first_refused(accepted, srv->tls != 0, ip, source);
    return -1;
  }
  srv_stranger who;
  uint32_t uid = 0;
  switch (srv_stranger_for(accepted, peer, &who, &uid)) {
    case srv_owner::gone:
      return -1;
    case srv_owner::tables:
      // Its owner is named by the next reading of the socket tables: it waits for it.
      return srv_owner_wait(srv, std::move(sock), peer);
    case srv_owner::known:
      break;
  }
  return srv_accept_admit(srv, std::move(sock), peer, who, uid, first, need);
}

sd_server* sd_server_start(qvsd_conf* conf, const char* addrs, int port, int tls,
                           ssl_srv_conf* ssl) {
  auto* srv = static_cast<sd_server*>(os_malloc0(sizeof(sd_server)));
  if (srv == nullptr) return nullptr;
  srv->tls = tls ? 1 : 0;
  srv->conf = conf;
  srv->ssl = ssl;
  sock_bind_opt opt{};
  opt.name = tls ? "qvps" : "qvp";
  opt.log = 1;
  opt.reuse = 1;
  opt.recv_buf_size = 0x100000;
  opt.send_buf_size = 0x100000;
  // Beyond the network layer's 16: a burst of connects (a flood of strangers) must not make the
  // kernel drop a client's.
  opt.backlog = SD_LISTEN_BACKLOG;
  opt.accept_cb = accept_proc;
  opt.user = srv;
  opt.accept_threads = accept_threads();
  opt.defer_accept_s = SD_LISTEN_DEFER_S;
  // Each accepting thread asks the kernel for the owner of a connection from the machine itself.
  srv->owner_sockets = opt.accept_threads;
  os_tcp_owner_reserve(srv->owner_sockets);
  srv->sock = sock_tcp_server_bind(addrs, port, &opt);
  if (srv->sock == nullptr) {
    os_tcp_owner_unreserve(srv->owner_sockets);
    os_free(srv);
    return nullptr;
  }
  srv->port = opt.port;
  return srv;
}

int sd_server_stop(sd_server* srv) {
  if (srv == nullptr) return -1;
  LOGV(TAG, "==>\n");
  sock_server_free(srv->sock);
  // Its accepting threads have ended: the accepts still waiting for the socket tables go too.
  srv_owners_forget(srv);
  os_tcp_owner_unreserve(srv->owner_sockets);
  os_free(srv);
  return 0;
}

int sd_server_port(const sd_server* srv) { return srv != nullptr ? srv->port : 0; }

bool srv_server_tls(const sd_server* srv) { return srv->tls != 0; }

const qvsd_conf* srv_server_conf(const sd_server* srv) { return srv->conf; }

int qvsd_start_server2(qvsd_conf* c, int* qvp_port, int* qvps_port) {
  if (srv_req_table_check() != 0 || srv_ioctl_table_check() != 0 ||
      srv_ioctl2_table_check() != 0) {
    return -1;
  }
  // Transfer buffers (up to a few MiB per connection) come from their own mappings and go back
  // to the system when freed: with the allocator's moving threshold a buffer freed by a quiet
  // connection would stay in the process's heaps.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(SD_IDLE_BUF_MAX));
  qvsd_conf_post_load(c);
  (void)ctx_init();
  if (c->qvp_server_port != 0) {
    g_qvp = sd_server_start(c, c->qvp_server_addr.c_str(), c->qvp_server_port, 0, nullptr);
    if (g_qvp == nullptr) {
      LOGE(TAG, "qvp_server_start failed\n");
      return -1;
    }
    if (qvp_port != nullptr) *qvp_port = g_qvp->port;
  }
  if (c->qvps_server_port == 0) return 0;
  LOGV(TAG, "cert_file=[%s] key_file=[%s]\n", c->qvps_crt_file.c_str(), c->qvps_key_file.c_str());
  if (c->qvps_crt_file.empty() || c->qvps_key_file.empty()) return 0;
  g_ssl = ssl_srv_conf_new(c->qvps_crt_file.c_str(), c->qvps_key_file.c_str());
  if (g_ssl == nullptr) return 0;
  g_qvps = sd_server_start(c, c->qvps_server_addr.c_str(), c->qvps_server_port, 1, g_ssl);
  if (g_qvps == nullptr) {
    LOGE(TAG, "qvps_server_start failed\n");
  } else if (qvps_port != nullptr) {
    *qvps_port = g_qvps->port;
  }
  return 0;
}

int qvsd_start_server() { return qvsd_start_server2(qvsd_conf_get(), nullptr, nullptr); }

int qvsd_stop_server() {
  LOGV(TAG, "==>\n");
  // Listeners first, with the accepts that wait for the socket tables, so that nothing is
  // accepted into a pool that is being emptied; then the thread that reads the tables.
  (void)sd_server_stop(g_qvp);
  (void)sd_server_stop(g_qvps);
  g_qvp = g_qvps = nullptr;
  srv_owners_stop();
  (void)ctx_exit();
  log_limit_count();
  if (g_ssl != nullptr) {
    (void)ssl_srv_conf_destroy(g_ssl);
    g_ssl = nullptr;
  }
  LOGV(TAG, "<==\n");
  return 0;
}
