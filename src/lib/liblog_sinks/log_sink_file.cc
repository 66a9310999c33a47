// The log file sink: a text log file written through a buffered stream, one prefixed record per
// log call (a message's further lines follow it as tab-led continuation lines) and kept under its
// maximum size by dropping its oldest records, or a pcap file of binary log records when the name
// ends in ".pcap"; and the pruning of older log files of the same name pattern. The text stream is
// always opened readable and binary, since the size trim reads the newest half back through it
// byte for byte.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_reg.h"
#include "libbsvf/bsvf_pcap.h"
#include "liblog/internal/log_ctx.h"
#include "liblog_sinks/log_sink_int.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_var.h"
#include "libpal/vfile/qvfile.h"
#include "libpal/vfile/qvfile_drv.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr int kShare = 0x20;
// How often the sink looks whether its file was removed or replaced.
constexpr int64_t kCheckEveryUs = 10000;

using heap_text = qv::heap_ptr<char>;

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

// How long a text file whose write failed is left alone; the lines meanwhile are only counted.
constexpr int64_t kRetryEveryUs = 1000000;
// Log files are made readable by the owner and the group only: a mistyped login name, often a
// password, ends up in them.
constexpr mode_t kFileMode = 0640;

// Makes the file with the log file's mode when it does not exist yet (an existing file keeps its
// mode); the stream or pcap writer then opens it.
void create_private(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, kFileMode);
  if (fd >= 0) (void)close(fd);
}

// Opens the text file with mode ("w+b" or "a+b") and attaches the key when one is set.
qvfile_handle* open_text(log_sinks* s, const char* mode) {
  create_private(s->file_path);
  qvfile_handle* f = qvopen(s->file_path, mode, kShare);
  if (f != nullptr && s->file_key[0] != '\0') (void)qvfile_set_crypt_key(f, "", s->file_key);
  return f;
}

void unwatch_text(log_sinks* s) {
  if (s->file_watch >= 0) (void)close(s->file_watch);
  s->file_watch = -1;
}

void close_text(log_sinks* s) {
  unwatch_text(s);
  if (s->file_fp != nullptr) (void)qvclose(s->file_fp);
  s->file_fp = nullptr;
}

// True while the path names the file that is open.
bool path_is_open_file(const log_sinks* s) {
  struct stat st {};
  return stat(s->file_path, &st) == 0 && static_cast<uint64_t>(st.st_dev) == s->file_dev &&
         static_cast<uint64_t>(st.st_ino) == s->file_ino;
}

// Takes f as the open text file and watches it, so that the sink notices the file's removal or
// replacement without a path lookup per line: an unlink, or a rename over it, changes its link
// count (an attribute event), and a rename moves it. Without a watch (no inotify descriptor left)
// the timed look is a path lookup instead.
void attach_text(log_sinks* s, qvfile_handle* f) {
  s->file_fp = f;
  unwatch_text(s);
  struct stat st {};
  if (f == nullptr || fstat(qvfileno(f), &st) != 0) {
    s->file_dev = s->file_ino = 0;
    return;
  }
  s->file_dev = static_cast<uint64_t>(st.st_dev);
  s->file_ino = static_cast<uint64_t>(st.st_ino);
  qv::unique_fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  constexpr uint32_t kEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
  // The path may name another file already; then there is nothing to watch.
  if (!watch || inotify_add_watch(watch.get(), s->file_path, kEvents) < 0 ||
      !path_is_open_file(s)) {
    return;
  }
  s->file_watch = watch.release();
}

// True when the file was removed or replaced since it was opened, looked at no more than once
// every kCheckEveryUs (now_us: the line's time; a clock set back looks at once): a read of the
// watch, which finds nothing unless something happened to the file, and only then (or without a
// watch) a path lookup. Lines written between the removal and the look go to the removed file.
bool text_file_gone(log_sinks* s, int64_t now_us) {
  if (now_us < s->file_check_us && now_us > s->file_check_us - kCheckEveryUs) return false;
  s->file_check_us = now_us + kCheckEveryUs;
  if (s->file_watch < 0) return !path_is_open_file(s);
  alignas(inotify_event) char buf[4096];
  const ssize_t n = read(s->file_watch, buf, sizeof(buf));
  if (n < 0 && errno == EAGAIN) return false;
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
    // A watch the kernel dropped (the file system went away) reports nothing more.
    if (e->mask & IN_IGNORED) unwatch_text(s);
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  return !path_is_open_file(s);
}

// Reopens the text file for appending and records its size; false when it cannot be opened.
bool reopen_append(log_sinks* s) {
  close_text(s);
  attach_text(s, open_text(s, "a+b"));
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
  if (std::memchr(text, '\n', body) == nullptr && std::memchr(text, '\r', body) == nullptr) {
    return qvwrite(text, 1, len, f) == static_cast<int64_t>(len) ? static_cast<int64_t>(len) : -1;
  }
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

// Bounded appends into a text area; what does not fit is cut (cap includes the NUL).
struct text_out {
  char* p;
  size_t cap;
  size_t len = 0;

  void put(const char* s, size_t n) {
    n = std::min(n, cap - 1 - len);
    std::memcpy(p + len, s, n);
    len += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void pad(char c, size_t n) {
    while (n-- > 0 && len + 1 < cap) p[len++] = c;
  }
  void num(uint64_t v, int width) {
    char d[24];
    const auto r = std::to_chars(d, d + sizeof(d), v);
    const auto n = static_cast<size_t>(r.ptr - d);
    if (n < static_cast<size_t>(width)) pad('0', static_cast<size_t>(width) - n);
    put(d, n);
  }
};

// The local date and time of day of the last second seen by this thread, "YYYY-MM-DD hh:mm:ss.",
// so that the calendar is worked out once a second.
struct second_text {
  int64_t sec = INT64_MIN;
  char text[32] = {};
  size_t len = 0;
};
thread_local second_text t_second;

// The record prefix "YYYY-MM-DD hh:mm:ss.uuuuuu LEVEL pid --- [thread] tag " (local time ts,
// the level's file prefix padded to 5) into out (size bytes, at least 1); its length.
size_t make_prefix(char* out, size_t size, const os_timespec& ts, int level, const char* tag) {
  if (ts.tv_sec != t_second.sec) {
    const auto t = static_cast<time_t>(ts.tv_sec);
    struct tm tm {};
    t_second.len = 0;
    if (localtime_r(&t, &tm) != nullptr) {
      text_out d{t_second.text, sizeof(t_second.text)};
      d.num(static_cast<uint64_t>(tm.tm_year + 1900), 4);
      d.put("-", 1);
      d.num(static_cast<uint64_t>(tm.tm_mon + 1), 2);
      d.put("-", 1);
      d.num(static_cast<uint64_t>(tm.tm_mday), 2);
      d.put(" ", 1);
      d.num(static_cast<uint64_t>(tm.tm_hour), 2);
      d.put(":", 1);
      d.num(static_cast<uint64_t>(tm.tm_min), 2);
      d.put(":", 1);
      d.num(static_cast<uint64_t>(tm.tm_sec), 2);
      d.put(".", 1);
      t_second.len = d.len;
    }
    t_second.sec = ts.tv_sec;
  }
  text_out o{out, size};
  o.put(t_second.text, t_second.len);
  o.num(static_cast<uint64_t>(ts.tv_nsec / 1000), 6);
  o.put(" ", 1);
  const char* word = log_level_prefix(level);
  const size_t wlen = std::strlen(word);
  o.put(word, wlen);
  if (wlen < 5) o.pad(' ', 5 - wlen);
  o.put(" ", 1);
  o.num(os_getpid(), 0);
  o.put(" --- [", 6);
  char thread[256];
  o.put(os_thread_name_get(thread, sizeof(thread)));
  o.put("] ", 2);
  o.put(tag ? tag : "");
  o.put(" ", 1);
  out[o.len] = '\0';
  return o.len;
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

// Writes the n bytes at p to the start of the file fd and cuts the file after them, on the
// descriptor itself. Truncating the file to nothing through a reopen instead would make some file
// systems write the whole file out when it is next closed, stalling every logging thread.
bool move_to_front(int fd, const char* p, size_t n) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || ((fl & O_APPEND) && fcntl(fd, F_SETFL, fl & ~O_APPEND) != 0)) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  const bool ok = done == n && ftruncate(fd, static_cast<off_t>(n)) == 0;
  if (fl & O_APPEND) (void)fcntl(fd, F_SETFL, fl);
  return ok;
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
  const size_t kept = from < n ? n - from : 0;
  if (qvflush(s->file_fp) != 0 || !move_to_front(qvfileno(s->file_fp), buf + from, kept)) {
    log_dbg("log_file_write: trim of [%s] failed\n", s->file_path);
    close_text(s);
    return -1;
  }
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

// Writes one record and counts its bytes into file_end. On a failed write the stream is reopened
// and whatever part of the record reached the file is cut off again, so a record is in the file
// whole or not at all; with retry the record is then written once more. 0, or -1 with the stream
// closed.
int put_record(log_sinks* s, int level, const char* tag, const char* text, size_t len,
               const os_timespec& now, bool retry) {
  char prefix[8192];
  const size_t plen = make_prefix(prefix, sizeof(prefix), now, level, tag);
  const int64_t before = s->file_end;
  int64_t written = write_line(s->file_fp, prefix, plen, text, len);
  if (written < 0) {
    log_dbg("log_file_write: fwrite error\n");
    const bool reopened = reopen_append(s);
    if (reopened && s->file_end > before && before >= 0) {
      const int fd = qvfileno(s->file_fp);
      if (fd >= 0 && ftruncate(fd, before) == 0) {
        (void)qvseek(s->file_fp, 0, 2);
        s->file_end = before;
      }
    }
    if (!reopened || !retry) {
      close_text(s);
      return -1;
    }
    written = write_line(s->file_fp, prefix, plen, text, len);
    if (written < 0) {
      // What the failed try left is cut off once the stream's own flush at close is done.
      close_text(s);
      if (before >= 0) {
        struct stat st {};
        if (stat(s->file_path, &st) == 0 && st.st_size > before) {
          (void)truncate(s->file_path, before);
        }
      }
      return -1;
    }
  }
  s->file_end += written;
  return 0;
}

// A line that could not be written: dropped and counted, and the file left alone for a second.
int write_failed(log_sinks* s, int64_t now_us) {
  close_text(s);
  ++s->file_lost;
  s->file_retry_us = now_us + kRetryEveryUs;
  if (s->file_retry_us == 0) s->file_retry_us = 1;
  return -1;
}

}  // namespace

int log_file_open(log_sinks* s, const char* name) {
  PL_ASSERT("tag", name != nullptr);
  (void)log_file_close(s);

  heap_text expanded(str_expand_vars(name));
  heap_text wild(str_expand_vars_wild(name));
  if (expanded == nullptr || wild == nullptr ||
      !copy_text(s->file_pattern, sizeof(s->file_pattern), wild.get()) ||
      std::strlen(expanded.get()) >= kPathSize) {
    log_dbg("log_file_open: name too long\n");
    return -1;
  }

  char full[kPathSize];
  if (path_is_absolute(expanded.get()) || s->file_dir[0] == '\0') {
    (void)copy_text(full, sizeof(full), expanded.get());
  } else if (path_join(full, sizeof(full), s->file_dir, expanded.get()) == nullptr) {
    return -1;
  }
  if (!path_is_absolute(full)) {
    char exe[kPathSize];
    if (os_exe_get_dir(exe, sizeof(exe)) != 0 || path_append(exe, sizeof(exe), full) != 0) {
      return -1;
    }
    (void)copy_text(full, sizeof(full), exe);
  }
  log_dbg("rname=[%s] rpath=[%s]\n", expanded.get(), full);

  s->file_kind = ends_with(full, ".pcap") ? 1 : 2;
  const bool append = s->file_mode[0] == 'a';
  if (s->file_kind == 2) {
    (void)copy_text(s->file_path, sizeof(s->file_path), full);
    attach_text(s, open_text(s, append ? "a+b" : "w+b"));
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
  create_private(full);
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

int log_file_write(log_sinks* s, int level, const char* tag, const char* text, size_t len,
                   const os_timespec& now) {
  if (s->file_path[0] == '\0' || s->file_kind != 2) return 0;
  const int64_t now_us = now.tv_sec * 1000000 + now.tv_nsec / 1000;
  // After a failed write (a full file system, say) the file is tried again once a second; the
  // lines between cost nothing but their count (a clock set back tries at once).
  const bool failing = s->file_retry_us != 0;
  if (failing && now_us < s->file_retry_us && now_us > s->file_retry_us - kRetryEveryUs) {
    ++s->file_lost;
    return -1;
  }
  // A vanished (or replaced) file is recreated; so is a stream lost to an earlier failure.
  if (s->file_fp == nullptr || text_file_gone(s, now_us)) {
    if (!reopen_append(s)) return write_failed(s, now_us);
  }
  if (failing && s->file_lost > 0) {
    char note[128];
    const int n = snprintf(note, sizeof(note),
                           "log_file_write: %llu lines lost while the log file could not be "
                           "written\n",
                           static_cast<unsigned long long>(s->file_lost));
    if (put_record(s, LV_WARN, "log", note, static_cast<size_t>(n), now, false) < 0) {
      return write_failed(s, now_us);
    }
    s->file_lost = 0;
  }
  // The first failure gets one more try on a reopened file; a file that is failing gets none.
  if (put_record(s, level, tag, text, len, now, !failing) < 0) return write_failed(s, now_us);
  s->file_retry_us = 0;
  s->file_lost = 0;

  // The size is counted from the lines written; only a count that reaches the maximum is checked
  // against the file itself, so a line costs no seek.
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
  s->file_retry_us = 0;
  s->file_lost = 0;
  return 0;
}

int log_file_get_fd(const log_sinks* s) {
  return s->file_fp != nullptr ? qvfileno(s->file_fp) : -1;
}
