// The digest state of a hashing job: one row per running digest (how it starts from its saved
// text, writes that text, takes a block and gives its result) and one per per-block digest, and
// the texts built over them: saved-state lines, per-block lines and the algorithms' names.
#include "libpal/tframe/internal/file_hash_state.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_add.h"
#include "libpal/string/str_vec.h"
#include "libpal/tframe/internal/file_job_hook.h"

namespace {

// The longest state text of one algorithm.
constexpr size_t kStateMax = 4096;

// A running digest of the state.
struct running_algo {
  uint32_t bit;
  const char* name;
  size_t len;  // result bytes
  // The restore call named in the log line of a state text that does not restore, or NULL for
  // none.
  const char* logged_restore;
  // Starts the digest: restored from text, or afresh when text is empty. 0, or -1 when the text
  // does not restore.
  int (*start)(file_hash_state* s, const char* text);
  // The state text into buf. 0, or -1 when it does not fit.
  int (*save)(const file_hash_state* s, char* buf, size_t size);
  void (*update)(file_hash_state* s, const uint8_t* data, size_t len);
  // The result into out (len bytes), the state left as the saved text has it. 0 or -1.
  int (*result)(file_hash_state* s, uint8_t* out);
};

// The row of a digest whose context is a member of the state.
template <auto Ctx, auto Init, auto Set, auto Get, auto Update, auto Final>
constexpr running_algo ctx_algo(uint32_t bit, const char* name, size_t len,
                                const char* logged_restore = nullptr) {
  return {.bit = bit,
          .name = name,
          .len = len,
          .logged_restore = logged_restore,
          .start = [](file_hash_state* s, const char* text) {
            Init(&(s->*Ctx));
            return *text != '\0' && Set(&(s->*Ctx), text) != 0 ? -1 : 0;
          },
          .save = [](const file_hash_state* s, char* buf, size_t size) {
            return Get(&(s->*Ctx), buf, size);
          },
          .update = [](file_hash_state* s, const uint8_t* data, size_t n) {
            Update(&(s->*Ctx), data, n);
          },
          .result = [](file_hash_state* s, uint8_t* out) {
            // The final runs on a copy, so the state stays what the saved text has.
            auto c = s->*Ctx;
            Final(&c, out);
            return 0;
          }};
}

// Reads "%08x"-style CRC-32C state: 1 to 8 hex digits. -1 otherwise.
int parse_crc(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return -1;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return 0;
}

constexpr running_algo kRunning[] = {
    {.bit = FILE_HASH_CRC32C,
     .name = "crc32c",
     .len = 4,
     .logged_restore = nullptr,
     .start = [](file_hash_state* s, const char* text) {
       s->crc32c = 0;
       return *text != '\0' && parse_crc(text, &s->crc32c) != 0 ? -1 : 0;
     },
     .save = [](const file_hash_state* s, char* buf, size_t size) {
       snprintf(buf, size, "%08x", s->crc32c);
       return 0;
     },
     .update = [](file_hash_state* s, const uint8_t* data,
                  size_t n) { s->crc32c = hash_crc32c(data, n, s->crc32c); },
     // The value in the machine's byte order.
     .result = [](file_hash_state* s, uint8_t* out) {
       memcpy(out, &s->crc32c, 4);
       return 0;
     }},
    ctx_algo<&file_hash_state::md5, pl_md5_init, pl_md5_set_ctx, pl_md5_get_ctx, pl_md5_update,
             pl_md5_final>(FILE_HASH_MD5, "md5", 16, "pl_md5_set_ctx"),
    ctx_algo<&file_hash_state::sha1, pl_sha1_init, pl_sha1_set_ctx, pl_sha1_get_ctx,
             pl_sha1_update, pl_sha1_final>(FILE_HASH_SHA1, "sha1", 20),
    ctx_algo<&file_hash_state::sha256, pl_sha256_init, pl_sha256_set_ctx, pl_sha256_get_ctx,
             pl_sha256_update, pl_sha256_final>(FILE_HASH_SHA256, "sha256", 32),
    ctx_algo<&file_hash_state::sha512, pl_sha512_init, pl_sha512_set_ctx, pl_sha512_get_ctx,
             pl_sha512_update, pl_sha512_final>(FILE_HASH_SHA512, "sha512", 64),
    ctx_algo<&file_hash_state::sm3, pl_sm3_init, pl_sm3_set_ctx, pl_sm3_get_ctx, pl_sm3_update,
             pl_sm3_final>(FILE_HASH_SM3, "sm3", 32),
    // A heap context, made anew at every start.
    {.bit = FILE_HASH_XXH3,
     .name = "xxh3",
     .len = 16,
     .logged_restore = nullptr,
     .start = [](file_hash_state* s, const char* text) {
       pl_xxh3_128_free(s->xxh3);
       s->xxh3 = pl_xxh3_128_new();
       if (s->xxh3 == nullptr) return -1;
       return *text != '\0' && pl_xxh3_128_set_ctx(s->xxh3, text) != 0 ? -1 : 0;
     },
     .save = [](const file_hash_state* s, char* buf,
                size_t size) { return pl_xxh3_128_get_ctx(s->xxh3, buf, size); },
     .update = [](file_hash_state* s, const uint8_t* data,
                  size_t n) { pl_xxh3_128_update(s->xxh3, data, n); },
     // The final leaves the context as it is.
     .result = [](file_hash_state* s, uint8_t* out) { return pl_xxh3_128_final(s->xxh3, out); }},
};

// A per-block digest: its one-shot sum of a block, kept per record in the state's accumulator.
struct per_block_algo {
  uint32_t bit;
  const char* name;
  int32_t len;
  void (*sum)(const void*, size_t, uint8_t*);
};
constexpr per_block_algo kPerBlock[FILE_HASH_PER_BLOCK] = {
    {FILE_HASH_PMD5, "pmd5", 16, pl_md5_sum},
    {FILE_HASH_PSHA1, "psha1", 20, pl_sha1_sum},
    {FILE_HASH_PSHA256, "psha256", 32, pl_sha256_sum},
    {FILE_HASH_PSHA512, "psha512", 64, pl_sha512_sum},
    {FILE_HASH_PSM3, "psm3", 32, pl_sm3_sum},
    {FILE_HASH_PXXH3, "pxxh3", 16, pl_xxh3_128_sum},
};

// Calls fn(bit, name) for every algorithm in the one order.
template <typename Fn>
void for_each_name(Fn fn) {
  for (const auto& a : kRunning) fn(a.bit, a.name);
  for (const auto& a : kPerBlock) fn(a.bit, a.name);
}

// The state text of one algorithm from saved lines into buf (kStateMax + 1 bytes): the rest of
// the first line that starts with "name ", cut at kStateMax bytes. Empty when there is none.
const char* saved_line(const char* saved, const char* name, char* buf) {
  buf[0] = '\0';
  if (saved == nullptr) return buf;
  std::string_view all(saved);
  const size_t nlen = strlen(name);
  while (!all.empty()) {
    const size_t eol = all.find('\n');
    std::string_view line = all.substr(0, eol);
    if (line.size() > nlen && line.compare(0, nlen, name) == 0 && line[nlen] == ' ') {
      line.remove_prefix(nlen + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = line.substr(0, kStateMax);
      memcpy(buf, line.data(), line.size());
      buf[line.size()] = '\0';
      return buf;
    }
    if (eol == std::string_view::npos) break;
    all.remove_prefix(eol + 1);
  }
  return buf;
}

// Restores (or, with no line, starts) each running digest. 0, or -1 at the first line that does
// not restore.
int restore_running(file_hash_state* s, const char* saved) {
  char buf[kStateMax + 1];
  for (const auto& a : kRunning) {
    if (!(s->flags & a.bit)) continue;
    const char* text = saved_line(saved, a.name, buf);
    if (a.start(s, text) == 0) continue;
    if (a.logged_restore != nullptr) LOGE("pal", "%s [%s] failed\n", a.logged_restore, text);
    return -1;
  }
  return 0;
}

// Resets each per-block accumulator and restores its column sums from its line. 0, or -1 at the
// first line that does not restore.
int restore_per_block(file_hash_state* s, const char* saved) {
  char buf[kStateMax + 1];
  for (int i = 0; i < FILE_HASH_PER_BLOCK; ++i) {
    if (s->padd[i] == nullptr) continue;
    mem_add_reset(s->padd[i]);
    const char* text = saved_line(saved, kPerBlock[i].name, buf);
    if (*text != '\0' && mem_add_set_sum(s->padd[i], text) != 0) return -1;
  }
  return 0;
}

// Copies text into out with the strict rule (too small: empty) and drops its last character.
int put_text(const std::string& text, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  if (text.size() + 1 > size) {
    out[0] = '\0';
    return -1;
  }
  memcpy(out, text.data(), text.size());
  out[text.empty() ? 0 : text.size() - 1] = '\0';
  return 0;
}

}  // namespace

int file_hash_state_start(file_hash_state* s, uint64_t records, const char* saved,
                          pl_errp* errp) {
  if (restore_running(s, saved) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "saved state does not restore");
    return VERR_INVALID_PARAMETER;
  }
  for (int i = 0; i < FILE_HASH_PER_BLOCK; ++i) {
    if (!(s->flags & kPerBlock[i].bit)) continue;
    s->padd[i] = mem_add_malloc(kPerBlock[i].len, static_cast<int32_t>(records), nullptr);
    if (s->padd[i] == nullptr) {
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
      return VERR_NO_MEMORY;
    }
  }
  if (restore_per_block(s, saved) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "saved state does not restore");
    return VERR_INVALID_PARAMETER;
  }
  return 0;
}

uint64_t file_hash_state_cost(uint32_t flags, uint64_t records) {
  uint64_t n = 0;
  // Each accumulator: its records, its column sums (a word a byte), its text and its record.
  for (const auto& a : kPerBlock) {
    if (flags & a.bit) n += static_cast<uint64_t>(a.len) * (records + 7) + 256;
  }
  return n;
}

int file_hash_state_restore(file_hash_state* s, const char* saved) {
  const int rc = restore_running(s, saved);
  return rc != 0 ? rc : restore_per_block(s, saved);
}

void file_hash_state_free(file_hash_state* s) {
  for (auto*& a : s->padd) {
    mem_add_exit(a);
    a = nullptr;
  }
  pl_xxh3_128_free(s->xxh3);
  s->xxh3 = nullptr;
}

void file_hash_state_update(file_hash_state* s, const uint8_t* data, size_t len, uint64_t idx) {
  file_job_block_seen();
  for (const auto& a : kRunning) {
    if (s->flags & a.bit) a.update(s, data, len);
  }
  for (int i = 0; i < FILE_HASH_PER_BLOCK; ++i) {
    if (s->padd[i] == nullptr) continue;
    uint8_t d[64];
    kPerBlock[i].sum(data, len, d);
    mem_add_buf(s->padd[i], d, static_cast<int32_t>(idx));
  }
}

void file_hash_state_drop_records(file_hash_state* s) {
  for (auto* a : s->padd) {
    if (a != nullptr) mem_add_drop_records(a);
  }
}

int file_hash_state_text(const file_hash_state* s, char* text, size_t size) {
  return pl_border(-1, [&] {
    std::string out;
    char buf[kStateMax];
    auto add = [&](const char* name, int rc) {
      if (rc != 0) return false;
      out += name;
      out += ' ';
      out += buf;
      out += '\n';
      return true;
    };
    for (const auto& a : kRunning) {
      if ((s->flags & a.bit) && !add(a.name, a.save(s, buf, sizeof(buf)))) return -1;
    }
    for (int i = 0; i < FILE_HASH_PER_BLOCK; ++i) {
      if (s->padd[i] == nullptr) continue;
      if (!add(kPerBlock[i].name, mem_add_get_sum(s->padd[i], buf, sizeof(buf)))) return -1;
    }
    return put_text(out, text, size);
  });
}

int file_hash_state_blocks(const file_hash_state* s, char* text, size_t size) {
  const int rc = pl_border(-1, [&] {
    std::string out;
    for (int i = 0; i < FILE_HASH_PER_BLOCK; ++i) {
      if (s->padd[i] == nullptr) continue;
      // The records go through the caller's buffer; a list that does not fit there cannot fit
      // the whole text either.
      if (mem_add_get_record(s->padd[i], text, size) != 0) return -1;
      out += kPerBlock[i].name;
      out += ' ';
      out += text;
      out += '\n';
    }
    return put_text(out, text, size);
  });
  if (rc != 0) text[0] = '\0';
  return rc;
}

int64_t file_hash_state_result(file_hash_state* s, uint32_t bit, uint8_t* out, size_t size) {
  const uint32_t both = s->flags & bit;
  for (const auto& a : kRunning) {
    if (!(both & a.bit)) continue;
    if (size < a.len || a.result(s, out) != 0) return -1;
    return static_cast<int64_t>(a.len);
  }
  for (int i = 0; i < FILE_HASH_PER_BLOCK; ++i) {
    if (!(both & kPerBlock[i].bit) || s->padd[i] == nullptr) continue;
    if (mem_add_get_digest(s->padd[i], out, size) != 0) return -1;
    return s->padd[i]->rec_len;
  }
  return -1;
}

const char* file_hash_flag_str(uint32_t flags) {
  static char buf[512];
  size_t n = 0;
  buf[0] = '\0';
  for_each_name([&](uint32_t bit, const char* name) {
    if (!(flags & bit)) return;
    n += static_cast<size_t>(snprintf(buf + n, sizeof(buf) - n, "%s%s", n ? "|" : "", name));
  });
  return buf;
}

int file_hash_flag_parse(const char* text) {
  if (text == nullptr) return -1;
  std::string_view all(text);
  int flags = 0;
  bool any = false;
  while (true) {
    const size_t comma = all.find(',');
    const std::string_view item = all.substr(0, comma);
    if (!item.empty()) any = true;
    for_each_name([&](uint32_t bit, const char* name) {
      if (item == name) flags |= static_cast<int>(bit);
    });
    if (comma == std::string_view::npos) break;
    all.remove_prefix(comma + 1);
  }
  return any && flags != 0 ? flags : -1;
}

int file_hash_line_items(const char* line, str_vector* v) {
  PL_CHK_ASSERT("pal", line != nullptr && v != nullptr, -1);
  const char* sp = strchr(line, ' ');
  if (sp == nullptr) return -1;
  std::string_view rest(sp + 1);
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  return pl_border(-1, [&] {
    while (true) {
      const size_t bar = rest.find('|');
      const std::string item(rest.substr(0, bar));
      if (str_vector_push_back(v, item.c_str()) != 0) return -1;
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    return 0;
  });
}
