// Client halves of the server's connection jobs: directory-listing jobs, batch file-list jobs,
// the remote shell switch and the linking of two connections' jobs.
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_tool.h"
#include "libqvsd_cli/internal/sd_cli_ctl_priv.h"

namespace {

constexpr cli_x2_row R_RDIR_OPEN{qvp_ioctl2::rdir_open, "1.8.5", false, false};
constexpr cli_x2_row R_RDIR_CLOSE{qvp_ioctl2::rdir_close, nullptr, false, false};
constexpr cli_x2_row R_RDIR_ENUM{qvp_ioctl2::rdir_enum_dir, nullptr, false, false};
constexpr cli_x2_row R_RDIR_READ{qvp_ioctl2::rdir_read, nullptr, true, false};
constexpr cli_x2_row R_MFILE_OPEN{qvp_ioctl2::mfile_open, nullptr, false, false};
constexpr cli_x2_row R_MFILE_CLOSE{qvp_ioctl2::mfile_close, nullptr, false, false};
constexpr cli_x2_row R_MFILE_RET{qvp_ioctl2::mfile_get_ret, nullptr, true, false};

// Frees the escaped texts when the call is done.
struct escaped {
  char* p = nullptr;
  explicit escaped(const char* s) : p(str_escape_tab_dup(s != nullptr ? s : "")) {}
  ~escaped() { os_free(p); }
  escaped(const escaped&) = delete;
  escaped& operator=(const escaped&) = delete;
};

int no_memory(void* h) {
  qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
  return conn != nullptr ? cli_done(conn, CLI_NO_MEMORY) : -1;
}

}  // namespace

int qvsd_cli_rdir_open(void* h, const char* path, const qvsd_cli_rdir_opt* opt) {
  qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
  if (conn == nullptr || !cli_gate(conn, R_RDIR_OPEN.gate)) return -1;
  if ((opt->flags & 0x10) != 0 && !cli_gate(conn, "1.8.8")) return -1;
  if (!cli_names_ok(conn, {opt->plain})) return -1;
  escaped p(path), t0(opt->text[0]), t1(opt->text[1]), t2(opt->text[2]), t3(opt->text[3]),
      t4(opt->text[4]);
  if (p.p == nullptr || t0.p == nullptr || t1.p == nullptr || t2.p == nullptr || t3.p == nullptr ||
      t4.p == nullptr)
    return no_memory(h);
  return cli_x2_text(h, R_RDIR_OPEN, {}, nullptr, 0, "%s\t%x\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%d",
                     p.p, opt->flags, opt->num1, t0.p, t1.p, t2.p, t3.p, t4.p,
                     opt->plain != nullptr ? opt->plain : "", opt->num2) < 0
             ? -1
             : 0;
}
int qvsd_cli_rdir_close(void* h) { return cli_x2_none(h, R_RDIR_CLOSE, nullptr, 0) < 0 ? -1 : 0; }
int qvsd_cli_rdir_enum_dir(void* h, const char* text) {
  return cli_x2_text(h, R_RDIR_ENUM, {}, nullptr, 0, "%s", text != nullptr ? text : "") < 0 ? -1
                                                                                             : 0;
}
int qvsd_cli_rdir_read_dlist(void* h, char* out, int size) {
  return cli_x2_none(h, R_RDIR_READ, out, size);
}

int qvsd_cli_mfile_open(void* h, const qvsd_cli_mfile_opt* o) {
  return cli_x2_text(h, R_MFILE_OPEN, {}, nullptr, 0, "%d\t%d\t%d\t%x\t%x\t%x\t%x", o->num1,
                     o->num2, static_cast<int>(o->byte), o->v[0], o->v[1], o->v[2], o->v[3]) < 0
             ? -1
             : 0;
}
int qvsd_cli_mfile_close(void* h) { return cli_x2_none(h, R_MFILE_CLOSE, nullptr, 0) < 0 ? -1 : 0; }
int qvsd_cli_mfile_get_list_ret(void* h, char* out, int size, const char* text) {
  return cli_x2_text(h, R_MFILE_RET, {}, out, size, "%s", text != nullptr ? text : "");
}
int qvsd_cli_mfile_get_list_ret_end(void* h, char* out, int size, const char* text, int* ended) {
  *ended = 0;
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(h, &fd);
  if (conn == nullptr) return -1;
  char* t = os_strdup(text != nullptr ? text : "");
  if (t == nullptr) return no_memory(h);
  int32_t end = -1;
  const cli_x2_ask ask{qvp_f::LIST_END, 1, &end};
  const int n = cli_x2_send(conn, fd, R_MFILE_RET, t, static_cast<int>(strlen(t)) + 1, out, size,
                            true, &ask);
  *ended = n >= 0 && end == 1 ? 1 : 0;
  return n;
}

int cli_mfile_add_list(void* h, int cmd, const char* name, const char* text) {
  qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
  if (conn == nullptr) return -1;
  static constexpr qvp_ioctl2 kLists[] = {qvp_ioctl2::mfile_list1, qvp_ioctl2::mfile_list2,
                                           qvp_ioctl2::mfile_list3, qvp_ioctl2::mfile_list4,
                                           qvp_ioctl2::mfile_list5, qvp_ioctl2::mfile_list8,
                                           qvp_ioctl2::mfile_list9};
  bool known = false;
  for (const qvp_ioctl2 c : kLists) known = known || qvp_num(c) == cmd;
  if (!known) return cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
  const cli_x2_row row{static_cast<qvp_ioctl2>(cmd), nullptr, false, false};
  // The empty-text list always goes without its text.
  escaped t(cmd == qvp_num(qvp_ioctl2::mfile_list5) ? "" : text);
  if (t.p == nullptr) return no_memory(h);
  if (name == nullptr) return cli_x2_text(h, row, {}, nullptr, 0, "\t%s", t.p) < 0 ? -1 : 0;
  char en[8192];
  str_escape_tab_buf(name, en, sizeof en);
  if (name[0] != 0 && en[0] == 0) return cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
  // A name without a list still carries the separator: the service splits at the first tab.
  return cli_x2_text(h, row, {}, nullptr, 0, "%s\t%s", en, t.p) < 0 ? -1 : 0;
}

net_handle* qvsd_cli_shell_loop(qvsd_cli_ctx* conn, const char* t1, const char* t2,
                                const char* t3, const char* t4, int number, const char* command) {
  if (!cli_gate(conn, "1.8.7")) return nullptr;
  if (conn->allow_shell == 0) {
    (void)cli_refuse(conn, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
    return nullptr;
  }
  if (!cli_names_ok(conn, {t1, t2, t3, t4})) return nullptr;
  escaped cmd(command);
  if (cmd.p == nullptr) {
    (void)cli_done(conn, CLI_NO_MEMORY);
    return nullptr;
  }
  const int need = snprintf(nullptr, 0, "%s\t%s\t%s\t%s\t%d\t%s", t1 != nullptr ? t1 : "",
                            t2 != nullptr ? t2 : "", t3 != nullptr ? t3 : "",
                            t4 != nullptr ? t4 : "", number, cmd.p);
  auto* text = static_cast<char*>(os_malloc(static_cast<size_t>(need) + 1));
  if (text == nullptr) {
    (void)cli_done(conn, CLI_NO_MEMORY);
    return nullptr;
  }
  (void)snprintf(text, static_cast<size_t>(need) + 1, "%s\t%s\t%s\t%s\t%d\t%s",
                 t1 != nullptr ? t1 : "", t2 != nullptr ? t2 : "", t3 != nullptr ? t3 : "",
                 t4 != nullptr ? t4 : "", number, cmd.p);
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && (blobmsg_add_u64(&conn->req, qvp_f::FD, 0) != 0 ||
                        blobmsg_add_u32(&conn->req, qvp_f::CMD,
                                        static_cast<uint32_t>(qvp_num(qvp_ioctl::shell))) != 0 ||
                        blobmsg_add_u32(&conn->req, qvp_f::LEN,
                                        static_cast<uint32_t>(need + 1)) != 0 ||
                        blobmsg_add_field(&conn->req, BLOBMSG_TYPE_BINARY, qvp_f::DATA, text,
                                          need + 1) != 0))
    ret = CLI_NO_MEMORY;
  str_wipe(text);
  os_free(text);
  if (ret == CLI_OK) ret = client_send_request(conn, qvp_req::ioctl);
  // The request held the session's texts.
  if (conn->req.buf != nullptr) pl_wipe(conn->req.buf, static_cast<size_t>(conn->req.buflen));
  if (cli_done(conn, ret) != 0) return nullptr;
  return &conn->nc;
}

int qvsd_cli_link_ctx_item(qvsd_cli_ctx* conn, qvsd_cli_ctx* other, const char* kind) {
  char id[4096];
  int len = 0;
  if (qvsd_cli_ioctl2(other, qvp_num(qvp_ioctl2::ctx_id), nullptr, 0, id, sizeof id - 1, &len) !=
      0) {
    errp_set_from(conn->errp, other->errp);
    return -1;
  }
  id[len] = 0;
  return cli_x1_text(conn, qvp_ioctl::link_ctx, {id, kind}, "%s\t%s", id,
                     kind != nullptr ? kind : "");
}
