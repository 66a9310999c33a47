// A set's members: the two tables of member operations (the OS file layer's, the block layer's),
// what each member stands on (its identity, which orders writes with other handles'), the refusal
// of a set that reaches a member through this process's own server, how logs show a member, and
// the debug dump of the set. The lowest file of the module: the others call it, it calls none.
#include <cstdio>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/bd_order.h"
#include "liblog/liblog.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_priv.h"
#include "libraid/internal/raid_member.h"
#include "libraid/raid.h"

namespace {

// ---- The OS file layer's member operations ----
void* os_open(const char* path, uint32_t flags, void*, pl_errp* errp) {
  return os_file_open2s(path, flags, 0, errp);
}
int os_close(void* d) {
  return os_file_close(static_cast<os_file*>(d)) ? 0 : -1;
}
int os_last(void* d, pl_errp* errp) {
  return os_file_last_vperror(static_cast<os_file*>(d), errp);
}
int os_info(void* d, os_file_info* info) {
  return os_file_ioctl(static_cast<os_file*>(d), OS_FILE_GET_INFO, info, sizeof(*info)) ? 0 : -1;
}
int64_t os_pwrite(void* d, const void* buf, size_t len, int64_t off) {
  return os_file_pwrit(static_cast<os_file*>(d), buf, len, off);
}
int64_t os_pread(void* d, void* buf, size_t len, int64_t off) {
  return os_file_pread(static_cast<os_file*>(d), buf, len, off);
}
int os_sync(void* d) {
  return os_file_fsync(static_cast<os_file*>(d)) ? 0 : -1;
}

int os_ident(void* d, bd_ident* id, int64_t* base) {
  *base = 0;
  return bd_ident_of_file(static_cast<os_file*>(d), id);
}

constexpr raid_ops kOsOps = {
    .open = os_open,
    .close = os_close,
    .last_error = os_last,
    .get_info = os_info,
    .pwrite = os_pwrite,
    .pread = os_pread,
    .fsync = os_sync,
    .ident = os_ident,
};

// ---- The block layer's member operations ----
// A member is a path the set opens on its opener's behalf: the opener's check sees it as a nested
// open (read for a read-only set, write otherwise) before the block layer opens it with the
// opener's confined open of local paths.
void* blk_open(const char* path, uint32_t flags, void* arg, pl_errp* errp) {
  const auto* caller = static_cast<const bd_caller*>(arg);
  if (caller != nullptr && caller->path_check != nullptr &&
      caller->path_check(caller->check_user, path, flags, 1, errp) != 0) {
    return nullptr;
  }
  return bd_open2s(path, flags, caller, errp);
}
int blk_close(void* d) {
  return bd_close(static_cast<bd_dev*>(d)) == 0 ? 0 : -1;
}
int blk_last(void* d, pl_errp* errp) {
  return bd_vperror(static_cast<bd_dev*>(d), errp);
}
int blk_info(void* d, os_file_info* info) {
  return bd_get_file_info2(static_cast<bd_dev*>(d), info);
}
int64_t blk_pwrite(void* d, const void* buf, size_t len, int64_t off) {
  return bd_pwrite(static_cast<bd_dev*>(d), buf, len, off);
}
int64_t blk_pread(void* d, void* buf, size_t len, int64_t off) {
  return bd_pread(static_cast<bd_dev*>(d), buf, len, off);
}
int blk_sync(void* d) {
  return bd_sync(static_cast<bd_dev*>(d));
}

int blk_ident(void* d, bd_ident* id, int64_t* base) {
  bd_order_ident(static_cast<bd_dev*>(d), id, base);
  return 0;
}

constexpr raid_ops kBdOps = {
    .open = blk_open,
    .close = blk_close,
    .last_error = blk_last,
    .get_info = blk_info,
    .pwrite = blk_pwrite,
    .pread = blk_pread,
    .fsync = blk_sync,
    .ident = blk_ident,
};

}  // namespace

const raid_ops* raid_os_file_ops() {
  return &kOsOps;
}
const raid_ops* raid_bd_ops() {
  return &kBdOps;
}

const char* raid_shown_path(const raid_ctx* r, int slot) {
  return slot >= 0 && static_cast<size_t>(slot) < r->shown.size() ? r->shown[slot].c_str() : "";
}

void raid_member_ident(raid_ctx* r, int slot, const char* path) {
  r->ident_base[slot] = 0;
  if (r->ops.ident == nullptr ||
      r->ops.ident(r->disks[slot], &r->ident[slot], &r->ident_base[slot]) != 0) {
    r->ident[slot] = bd_ident_of_name("file", path);
    r->ident_base[slot] = 0;
  }
}

int raid_refuse_served_here(raid_ctx* r) {
  // Only a writer holds member bytes in the order: a reader waits for nothing it holds.
  if ((r->flags & (OS_PF_RW | OS_PF_WO)) == 0) return 0;
  for (int i = 0; i < r->nslots; i++) {
    if (r->disks[i] == nullptr || !r->ident[i].served_here) continue;
    ERRP_SET(r->errp, VERR_NOT_SUPPORTED,
             "member %d [%s] is served by this daemon: a set cannot reach its members through "
             "its own server (name the member's own path)",
             i, r->shown[i].c_str());
    return -1;
  }
  return 0;
}

void raid_dump(raid_ctx* r, const char* label) {
  int missing = 0;
  for (int i = 0; i < r->ndisks; i++) missing += r->fail[i] == -1 ? 1 : 0;
  LOGD(RAID_TAG,
       "raid dump[%s] type=%d level=%d layout=%d chunk=%d ndisks=%d raid_blocks=%lld sector=%d "
       "missing=%d mdadm_sb=%lld meta=%d\n",
       label, r->type, r->level, r->layout, r->chunk, r->ndisks,
       static_cast<long long>(r->raid_blocks), r->sector_size, missing,
       static_cast<long long>(r->mdadm_sb_size), r->meta);
  for (int i = 0; i < r->nslots && i < RAID_MAX_DISKS; i++) {
    LOGD(RAID_TAG,
         "raid dump[%s] idx=%d path=[%s] map=%d _fail=%d sector=%d blocks=%lld off=%lld disk=%p\n",
         label, i, raid_shown_path(r, i), r->map[i], r->fail[i], r->disk_sector[i],
         static_cast<long long>(r->disk_blocks[i]), static_cast<long long>(r->data_offset[i]),
         r->disks[i]);
  }
}
