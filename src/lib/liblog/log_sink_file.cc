// The log file sink: a text log file written through a buffered stream, one prefixed record per
// log call (a message's further lines follow it as tab-led continuation lines) and kept under its
// maximum size by dropping its oldest records, or a pcap file of binary log records when the name
// ends in ".pcap"; and the pruning of older log files of the same name pattern. The text stream is
// always opened readable and binary, since the size trim reads the newest half back through it
// byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_reg.h"
#include "libbsvf/bsvf_pcap.h"
#include "liblog/internal/log_ctx.h"
#include "liblog/log_sink_int.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_debug.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_var.h"
#include "libpal/vfile/qvfile.h"
#include "libpal/vfile/qvfile_drv.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr int kShare = 0x20;

struct heap_text {
  char* p;
  explicit heap_text(char* t) : p(t) {}
  ~heap_text() { os_free(p); }
  heap_text(const heap_text&) = delete;
  heap_text& operator=(const heap_text&) = delete;
};

bool copy_text(char* out, size_t size, const char* text) {
  const size_t n = std::strlen(text);
  if (n >= size) return false;
  std::memcpy(out, text, n + 1);
  return true;
}

bool ends_with(const char* s, const char* suffix) {
  const size_t n = std::strlen(s);
  const size_t m = std::strlen(suffix);
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// Opens the text file with mode ("w+b" or "a+b") and attaches the key when one is set.
qvfile_handle* open_text(log_sinks* s, const char* mode) {
  qvfile_handle* f = qvopen(s->file_path, mode, kShare);
  if (f != nullptr && s->file_key[0] != '\0') (void)qvfile_set_crypt_key(f, "", s->file_key);
  return f;
}

void close_text(log_sinks* s) {
  if (s->file_fp != nullptr) (void)qvclose(s->file_fp);
  s->file_fp = nullptr;
}

// Reopens the text file for appending and records its size; false when it cannot be opened.
bool reopen_append(log_sinks* s) {
  close_text(s);
  s->file_fp = open_text(s, "a+b");
  if (s->file_fp == nullptr) return false;
  if (qvseek(s->file_fp, 0, 2) == 0) s->file_end = qvtell(s->file_fp);
  return true;
}

// Writes the text as the rest of one record: a line break inside it continues the record on a
// line that begins with a tab, and a carriage return becomes the text "\r", so no message can
// start a line that reads as a record of its own. The line break that ends the text ends the
// record. The bytes written, or -1.
int64_t write_text(qvfile_handle* f, const char* text, size_t len) {
  const size_t body = len > 0 && text[len - 1] == '\n' ? len - 1 : len;
  int64_t out = 0;
  size_t from = 0;
  for (size_t i = 0; i < body; ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') continue;
    const char* mark = c == '\n' ? "\n\t" : "\\r";
    if (qvwrite(text + from, 1, i - from, f) != static_cast<int64_t>(i - from) ||
        qvwrite(mark, 1, 2, f) != 2) {
      return -1;
    }
    out += static_cast<int64_t>(i - from) + 2;
    from = i + 1;
  }
  if (qvwrite(text + from, 1, len - from, f) != static_cast<int64_t>(len - from)) return -1;
  return out + static_cast<int64_t>(len - from);
}

// Writes and flushes one record; the bytes written, or -1.
int64_t write_line(qvfile_handle* f, const char* prefix, size_t plen, const char* text,
                   size_t len) {
  if (qvwrite(prefix, 1, plen, f) != static_cast<int64_t>(plen)) return -1;
  const int64_t n = write_text(f, text, len);
  if (n < 0 || qvflush(f) != 0 || qverror(f) != 0) return -1;
  return static_cast<int64_t>(plen) + n;
}

// Where the first whole record of the n bytes at buf begins: after the first line break that
// is not followed by a continuation line; after the first line break when every line in reach
// continues a record; 1 without a line break.
size_t record_start(const char* buf, size_t n) {
  size_t first = 0;
  for (size_t at = 0; at < n;) {
    const void* nl = std::memchr(buf + at, '\n', n - at);
    if (nl == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
    if (first == 0) first = at;
    if (at < n && buf[at] != '\t') return at;
  }
  return first != 0 ? first : 1;
}

// Keeps the newest half of a file that reached the maximum size, starting at a record start.
int trim(log_sinks* s, int64_t size) {
  const int64_t half = s->file_max_size / 2;
  if (half <= 0 || size < half) return 0;
  auto* buf = static_cast<char*>(os_malloc(static_cast<size_t>(half)));
  if (buf == nullptr) return 0;
  heap_text keep(buf);
  if (qvseek(s->file_fp, size - half, 0) != 0) return 0;
  const size_t n = qvread(buf, 1, static_cast<size_t>(half), s->file_fp);
  if (n == 0) {
    // A failed read leaves the file as it is.
    (void)qvseek(s->file_fp, 0, 2);
    return 0;
  }
  const size_t from = record_start(buf, n);
  close_text(s);
  s->file_fp = open_text(s, "w+b");
  if (s->file_fp == nullptr) {
    log_dbg("log_file_write: reopen [%s] failed\n", s->file_path);
    return -1;
  }
  if (from < n) (void)qvwrite(buf + from, 1, n - from, s->file_fp);
  (void)qvflush(s->file_fp);
  if (qvseek(s->file_fp, 0, 2) == 0) s->file_end = qvtell(s->file_fp);
  return 0;
}

// The basename of the name pattern, when it is safe to prune by: it must begin with a literal
// part before its first variable (a pattern that begins with a wildcard, such as "?*.log", also
// matches other programs' files in a shared directory) and hold no "|" (a pattern list).
const char* prune_pattern(const log_sinks* s) {
  const char* slash = std::strrchr(s->file_pattern, '/');
  const char* base = slash ? slash + 1 : s->file_pattern;
  if (std::strchr(base, '|') != nullptr) return nullptr;
  if (base[0] == '\0' || std::strchr("?*[", base[0]) != nullptr) return nullptr;
  return base;
}

}  // namespace

int log_file_open(log_sinks* s, const char* name) {
  PL_ASSERT("tag", name != nullptr);
  (void)log_file_close(s);

  heap_text expanded(str_expand_vars(name));
  heap_text wild(str_expand_vars_wild(name));
  if (expanded.p == nullptr || wild.p == nullptr ||
      !copy_text(s->file_pattern, sizeof(s->file_pattern), wild.p) ||
      std::strlen(expanded.p) >= kPathSize) {
    log_dbg("log_file_open: name too long\n");
    return -1;
  }

  char full[kPathSize];
  if (path_is_absolute(expanded.p) || s->file_dir[0] == '\0') {
    (void)copy_text(full, sizeof(full), expanded.p);
  } else if (path_join(full, sizeof(full), s->file_dir, expanded.p) == nullptr) {
    return -1;
  }
  if (!path_is_absolute(full)) {
    char exe[kPathSize];
    if (os_exe_get_dir(exe, sizeof(exe)) != 0 || path_append(exe, sizeof(exe), full) != 0) {
      return -1;
    }
    (void)copy_text(full, sizeof(full), exe);
  }
  log_dbg("rname=[%s] rpath=[%s]\n", expanded.p, full);

  s->file_kind = ends_with(full, ".pcap") ? 1 : 2;
  const bool append = s->file_mode[0] == 'a';
  if (s->file_kind == 2) {
    (void)copy_text(s->file_path, sizeof(s->file_path), full);
    s->file_fp = open_text(s, append ? "a+b" : "w+b");
    if (s->file_fp == nullptr) {
      log_dbg("fopen [%s] failed\n", full);
      s->file_path[0] = '\0';
      return -1;
    }
    s->file_end = 0;
    if (qvseek(s->file_fp, 0, 2) == 0) s->file_end = qvtell(s->file_fp);
    log_dbg("ctx=%p log_txt=[%s]\n", static_cast<void*>(log_sink_ctx(s)), full);
    return 0;
  }

  (void)bsv_reg_log();
  s->file_pcap = bsvf_pcap_create_imp(full, append ? 1 : 0, bsv_reg_log_type());
  if (s->file_pcap == nullptr) {
    log_dbg("bsvf_pcap_file [%s] err\n", full);
    return -1;
  }
  bsv_set_file_hook(log_file_record, s);
  log_dbg("log_pcap=[%s]\n", full);
  (void)copy_text(s->file_path, sizeof(s->file_path), full);
  return 0;
}

int log_file_set_dir(log_sinks* s, const char* dir) {
  char out[kPathSize];
  out[0] = '\0';
  if (path_is_absolute(dir)) {
    if (!copy_text(out, sizeof(out), dir)) return 0;
  } else if (dir[0] == '.') {
    if (path_resolve_mode(1, dir, nullptr, out, sizeof(out)) == nullptr) return 0;
  } else {
    if (os_exe_get_dir(out, sizeof(out)) != 0 || path_append(out, sizeof(out), dir) != 0) {
      return 0;
    }
  }
  if (os_mkdirs(out) != 0) log_dbg("os_mkdirs %s failed\n", out);
  (void)copy_text(s->file_dir, sizeof(s->file_dir), out);
  log_dbg("log_file_set_dir=[%s]\n", out);
  return 0;
}

int log_file_set_max_size(log_sinks* s, int size) {
  s->file_max_size = size < 1024 ? 1024 : size;
  return 0;
}

int log_file_prune(log_sinks* s, int count) {
  s->file_max_num = count;
  if (count <= 1 || s->file_dir[0] == '\0') return 0;
  const char* pattern = prune_pattern(s);
  if (pattern == nullptr) {
    log_dbg("log_file_prune: pattern [%s] has no literal part, nothing removed\n", s->file_pattern);
    return 0;
  }
  if (os_dir_prune_files(s->file_dir, pattern, count) != 0) {
    log_dbg("log_file_prune [%s] in [%s] failed\n", pattern, s->file_dir);
  }
  return 0;
}

int log_file_set_key(log_sinks* s, const char* key) {
  if (!copy_text(s->file_key, sizeof(s->file_key), key)) return -1;
  if (s->file_fp == nullptr) return -1;
  return qvfile_set_crypt_key(s->file_fp, "", s->file_key);
}

int log_file_write(log_sinks* s, int level, const char* tag, const char* text, size_t len) {
  if (s->file_path[0] == '\0' || s->file_kind != 2) return 0;
  // A vanished (or replaced) file is recreated; so is a stream lost to an earlier failure.
  if (s->file_fp == nullptr || os_file_exist(s->file_path) != 1) {
    if (!reopen_append(s)) return -1;
  }

  char prefix[8192];
  char when[64];
  char thread[256];
  os_get_time_type(2, when, sizeof(when));
  os_thread_name_get(thread, sizeof(thread));
  int plen =
      std::snprintf(prefix, sizeof(prefix), "%s %-5s %d --- [%s] %s ", when,
                    log_level_prefix(level), static_cast<int>(os_getpid()), thread, tag ? tag : "");
  if (plen < 0) return -1;
  if (static_cast<size_t>(plen) >= sizeof(prefix)) plen = sizeof(prefix) - 1;

  const int64_t before = s->file_end;
  int64_t written = write_line(s->file_fp, prefix, static_cast<size_t>(plen), text, len);
  if (written < 0) {
    log_dbg("log_file_write: fwrite error\n");
    if (!reopen_append(s)) return -1;
    // Whatever part of the line reached the file is cut off again, so the line is written once.
    const int fd = qvfileno(s->file_fp);
    if (fd >= 0 && s->file_end > before && before >= 0 && ftruncate(fd, before) == 0) {
      (void)qvseek(s->file_fp, 0, 2);
      s->file_end = before;
    }
    written = write_line(s->file_fp, prefix, static_cast<size_t>(plen), text, len);
    if (written < 0) {
      close_text(s);
      return -1;
    }
  }

  // The size is counted from the lines written; only a count that reaches the maximum is checked
  // against the file itself, so a line costs no seek.
  s->file_end += written;
  if (s->file_end < s->file_max_size) return 0;
  if (qvseek(s->file_fp, 0, 2) != 0) return 0;
  const int64_t size = qvtell(s->file_fp);
  if (size < 0) return 0;
  s->file_end = size;
  if (size < s->file_max_size) return 0;
  return trim(s, size);
}

int log_file_record(int, const void* rec, int len, void* user) {
  auto* s = static_cast<log_sinks*>(user);
  if (s == nullptr || s->file_pcap == nullptr || rec == nullptr || len <= 0) return 0;
  int rc = bsvf_pcap_write(s->file_pcap, rec, static_cast<size_t>(len));
  if (bsvf_pcap_set_fsize(s->file_pcap, s->file_max_size) != 0) rc = -1;
  (void)bsvf_pcap_flush(s->file_pcap);
  return rc;
}

int log_file_close(log_sinks* s) {
  close_text(s);
  if (s->file_pcap != nullptr) {
    bsv_set_file_hook(nullptr, nullptr);
    (void)bsvf_pcap_close(s->file_pcap);
    s->file_pcap = nullptr;
  }
  s->file_path[0] = '\0';
  s->file_end = 0;
  return 0;
}

int log_file_get_fd(const log_sinks* s) {
  return s->file_fp != nullptr ? qvfileno(s->file_fp) : -1;
}
