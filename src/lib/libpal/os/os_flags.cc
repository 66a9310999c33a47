// The flag name table and the conversions between the open-flag forms of the file layer.
#include "libpal/os/os_flags.h"

#include <fcntl.h>
#include <strings.h>

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/string/str_safe.h"

const os_pf_flag_name g_os_pf_flag_names[] = {
    {OS_PF_RO, "RO"},
    {OS_PF_WO, "WO"},
    {OS_PF_RW, "RW"},
    {OS_PF_CREAT, "CREAT"},
    {OS_PF_APPEND, "APPEND"},
    {OS_PF_TRUNC, "TRUNC"},
    {OS_PF_DIRECT, "DIRECT"},
    {OS_PF_POPEN, "POPEN"},
    {OS_PF_SHREAD, "SHREAD"},
    {OS_PF_SHWRIT, "SHWRIT"},
    {OS_PF_SHDEL, "SHDEL"},
    {OS_PF_SYNC, "SYNC"},
    {OS_PF_SEQUENTIAL, "SEQUENTIAL"},
    {OS_PF_RANDOM_RW, "RANDOM_RW"},
    {OS_PF_FORCE_SYNC, "FORCE_SYNC"},
    {OS_PF_BDEV, "BDEV"},
    {OS_PF_BAK_VSS, "BAK_VSS"},
    {OS_PF_SPARSE_W, "SPARSE_W"},
    {OS_PF_FORCE_OPEN, "FORCE_OPEN"},
    {OS_PF_NAME_ZZ_END, "NAME_ZZ_END"},
    {OS_PF_ARGS, "ARGS"},
    {OS_PF_NAME_NO_FMT, "NAME_NO_FMT"},
    {~0ULL, nullptr},
};

namespace {

constexpr uint32_t kAccessBits = OS_PF_RO | OS_PF_WO | OS_PF_RW;

struct word_flag {
  const char* word;
  uint32_t flag;
};

// Words of a flag list that add one bit; "rw" and "readonly" replace the access instead.
constexpr word_flag kWordFlags[] = {
    {"direct", OS_PF_DIRECT}, {"sync", OS_PF_SYNC}, {"sparse", OS_PF_SPARSE_W},
    {"vss", OS_PF_BAK_VSS},   {"bdev", OS_PF_BDEV},
};

uint32_t apply_word(uint32_t flags, const char* word) {
  if (strcasecmp(word, "rw") == 0) return (flags & ~kAccessBits) | OS_PF_RW;
  if (strcasecmp(word, "readonly") == 0) return (flags & ~kAccessBits) | OS_PF_RO;
  for (const word_flag& w : kWordFlags) {
    if (strcasecmp(word, w.word) == 0) return flags | w.flag;
  }
  LOGW("pal", "flags=[%s] not support\n", word);
  return flags;
}

}  // namespace

uint32_t os_sflag2pf(const char* text) {
  if (text == nullptr) return 0;
  uint32_t flags = 0;
  char word[256];
  const char* p = text;
  while (*p != '\0') {
    const size_t n = strcspn(p, ",.-");
    if (n > 0) {
      // A word longer than the buffer cannot be a known word; it is reported cut.
      const size_t len = n < sizeof(word) - 1 ? n : sizeof(word) - 1;
      memcpy(word, p, len);
      word[len] = '\0';
      flags = apply_word(flags, word);
    }
    p += n;
    if (*p != '\0') p++;
  }
  return flags;
}

char* os_pf2str(uint32_t flags, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  buf[0] = '\0';
  bool first = true;
  for (const os_pf_flag_name* r = g_os_pf_flag_names; r->name != nullptr; r++) {
    if ((flags & r->value) == 0) continue;
    if ((!first && str_safecat(buf, size, "|") != 0) || str_safecat(buf, size, r->name) != 0) {
      return buf;  // the strict append emptied the text
    }
    first = false;
  }
  return buf;
}

int os_pf_is_write(uint32_t flags) {
  const uint32_t low = flags & OS_PF_ACCESS_BITS;
  return low != OS_PF_RO ? 1 : 0;
}

uint32_t os_oflag2pf(uint32_t flags) {
  uint32_t pf = OS_PF_POPEN;
  switch (flags & OS_O_ACCMODE) {
    case OS_O_RDONLY:
      pf |= OS_PF_RO;
      break;
    case OS_O_WRONLY:
      pf |= OS_PF_WO;
      break;
    case OS_O_RDWR:
      pf |= OS_PF_RW;
      break;
    default:
      break;
  }
  if (flags & OS_O_CREAT) pf |= OS_PF_CREAT;
  if (flags & OS_O_APPEND) pf |= OS_PF_APPEND;
  if (flags & OS_O_TRUNC) pf |= OS_PF_TRUNC;
  if (flags & OS_O_DIRECT) pf |= OS_PF_DIRECT;
  if (flags & OS_O_SYNC) pf |= OS_PF_SYNC;
  return pf;
}

int os_oflag2posix(uint32_t flags) {
  int o = 0;
  switch (flags & OS_O_ACCMODE) {
    case OS_O_WRONLY:
      o = O_WRONLY;
      break;
    case OS_O_RDWR:
      o = O_RDWR;
      break;
    default:
      o = O_RDONLY;
      break;
  }
  struct map {
    uint32_t from;
    int to;
  };
  static constexpr map kMap[] = {
      {OS_O_CREAT, O_CREAT},       {OS_O_TRUNC, O_TRUNC},         {OS_O_APPEND, O_APPEND},
      {OS_O_EXCL, O_EXCL},         {OS_O_DIRECTORY, O_DIRECTORY}, {OS_O_SYNC, O_SYNC},
      {OS_O_NOFOLLOW, O_NOFOLLOW}, {OS_O_CLOEXEC, O_CLOEXEC},     {OS_O_NONBLOCK, O_NONBLOCK},
      {OS_O_DIRECT, O_DIRECT},     {OS_O_LARGEFILE, O_LARGEFILE},
  };
  for (const map& m : kMap) {
    if (flags & m.from) o |= m.to;
  }
  return o;
}

uint32_t os_wopen_flags(uint32_t access, uint32_t disposition) {
  uint32_t pf = 0;
  const bool rd = (access & (OS_W_GENERIC_READ | OS_W_GENERIC_EXECUTE)) != 0;
  const bool wr = (access & OS_W_GENERIC_WRITE) != 0;
  if (rd) {
    pf = wr ? OS_PF_RW : OS_PF_RO;
  } else if (wr) {
    pf = OS_PF_WO;
  }
  switch (disposition) {
    case OS_W_CREATE_NEW:
      pf |= OS_PF_CREAT | OS_PF_EXCL;
      break;
    case OS_W_CREATE_ALWAYS:
      pf |= OS_PF_CREAT | OS_PF_TRUNC;
      break;
    case OS_W_OPEN_ALWAYS:
      pf |= OS_PF_CREAT;
      break;
    case OS_W_TRUNCATE_EXISTING:
      pf |= OS_PF_TRUNC;
      break;
    default:
      break;
  }
  return pf;
}

int os_wopen_is_write(uint32_t access, uint32_t disposition, uint32_t flags_attrs) {
  if (access & 0x500d0000u) return 1;
  if (disposition == 1 || disposition == 2 || disposition == 4 || disposition == 5) return 1;
  return (flags_attrs & 0x04000000u) != 0 ? 1 : 0;
}
