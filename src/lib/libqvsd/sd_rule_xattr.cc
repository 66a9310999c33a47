// The attribute-name check: what a user whose rules limit what it may open may name of a file's
// extended attributes, whatever request, stream or job names it.
#include <cstring>

#include "libpal/comm/verrmsg.h"
#include "libqvsd/sd_rule.h"

namespace {

// The one namespace a confined user may reach: its own data, which nothing trusts.
constexpr char kUserSpace[] = "user.";
constexpr size_t kUserSpaceLen = sizeof kUserSpace - 1;

// The name of len bytes (no NUL needed) in the user namespace.
bool user_space(const char* name, size_t len) {
  return len >= kUserSpaceLen && memcmp(name, kUserSpace, kUserSpaceLen) == 0;
}

int refuse(pl_errp* errp) {
  ERRP_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
  return 0;
}

}  // namespace

bool sd_xattr_name_reachable(const sd_user_rights* rights, const char* name) {
  if (!sd_rights_confined(rights)) return true;
  return name != nullptr && user_space(name, strnlen(name, kUserSpaceLen));
}

int sd_check_xattr_name(const sd_user_rights* rights, const char* name, pl_errp* errp) {
  return sd_xattr_name_reachable(rights, name) ? 1 : refuse(errp);
}

int sd_check_stream_name(const sd_user_rights* rights, const char* streams, size_t n,
                         pl_errp* errp) {
  if (streams == nullptr || n == 0 || !sd_rights_confined(rights)) return 1;
  const size_t type_len = strnlen(streams, n);
  if (type_len != 1 || streams[0] != 'X') return 1;
  // The attribute's name is the next item, up to its NUL or the end of the list.
  const char* name = streams + type_len + 1;
  const size_t left = type_len + 1 < n ? n - (type_len + 1) : 0;
  return user_space(name, strnlen(name, left)) ? 1 : refuse(errp);
}

size_t sd_xattr_names_reachable(const sd_user_rights* rights, char* names, size_t n) {
  if (names == nullptr || !sd_rights_confined(rights)) return n;
  size_t out = 0;
  for (size_t i = 0; i < n;) {
    const size_t len = strnlen(names + i, n - i);
    if (i + len == n) break;  // no NUL: not a whole name
    if (len > 0 && sd_xattr_name_reachable(rights, names + i)) {
      memmove(names + out, names + i, len + 1);
      out += len + 1;
    }
    i += len + 1;
  }
  return out;
}
