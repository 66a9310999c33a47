// The two pipeline commands' engines: system2 hands a pipeline to the host shell, system3 runs a
// pipeline of shell commands with the process's standard handles redirected into text buffers.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tbuf_io.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vec.h"
#include "libpal/vfile/qvfile.h"
#include "libpal/vfile/qvfile_drv.h"
#include "liblog/liblog.h"
#include "libsh/internal/libsh_int.h"
#include "libsh/libsh.h"

namespace {

// The standard handles are process-wide: one pipeline holds them at a time.
qv::mutex g_redirect_mu;

str_reader* g_in GUARDED_BY(g_redirect_mu);
str_writer* g_out GUARDED_BY(g_redirect_mu);
str_writer* g_err GUARDED_BY(g_redirect_mu);

// The redirected handles' operations. The stream layer calls them inside the pipeline's run,
// whose caller holds g_redirect_mu; the analysis cannot follow a lock through that call.
int64_t rd_in(uint64_t, void* buf, size_t len) NO_THREAD_SAFETY_ANALYSIS {
  return str_reader_read(g_in, buf, len);
}
int64_t wr_out(uint64_t, const void* buf, size_t len) NO_THREAD_SAFETY_ANALYSIS {
  return str_writer_write(g_out, buf, len);
}
int64_t wr_err(uint64_t, const void* buf, size_t len) NO_THREAD_SAFETY_ANALYSIS {
  return str_writer_write(g_err, buf, len);
}

}  // namespace

int libsh_system2(const char* pipeline, char** out, char** err) {
  *out = nullptr;
  *err = nullptr;
  str_vector items;
  str_vector_init(&items, 0);
  if (str_split_escape(pipeline, "|", "\"'", &items) != 0) {
    LOGE(LIBSH_TAG, "synatx error\n");
    str_vector_destroy(&items);  // the items split before the error
    return -1;
  }
  std::unique_ptr<char[]> line(new (std::nothrow) char[LIBSH_LINE_MAX]);
  if (!line) {
    str_vector_destroy(&items);
    return -1;
  }
  line[0] = 0;
  for (int64_t i = 0; i < items.top; ++i) {
    char* item = str_trim(items.items[i]);
    char word[256];
    str_get_first_word(item, word, sizeof(word));
    if (libsh_find_cmd(word) != nullptr) (void)str_safecat(line.get(), LIBSH_LINE_MAX, "vodi ");
    (void)str_safecat(line.get(), LIBSH_LINE_MAX, item);
    (void)str_safecat(line.get(), LIBSH_LINE_MAX, " |");
  }
  str_vector_destroy(&items);
  size_t n = strlen(line.get());
  if (n > 0 && line[n - 1] == '|') line[n - 1] = 0;
  return os_popen_output(line.get(), 1, out, err);
}

int libsh_system3(libsh_ctx* ctx, const char* pipeline, const char* input, char** out, char** err) {
  *out = nullptr;
  *err = nullptr;
  str_vector items;
  str_vector_init(&items, 0);
  if (str_split_escape(pipeline, "|", "\"'", &items) != 0) {
    LOGE(LIBSH_TAG, "synatx error\n");
    str_vector_destroy(&items);  // the items split before the error
    return -1;
  }
  const qv::lock hold(g_redirect_mu);
  g_in = str_reader_new(input != nullptr ? input : "", input != nullptr ? strlen(input) : 0);
  g_out = str_writer_new();
  g_err = str_writer_new();
  int rc = -1;
  if (g_in != nullptr && g_out != nullptr && g_err != nullptr) {
    if (g_sh.redirect_before != nullptr) g_sh.redirect_before(g_err);
    for (int64_t i = 0; i < items.top; ++i) {
      char* item = str_trim(items.items[i]);
      char word[256];
      str_get_first_word(item, word, sizeof(word));
      if (libsh_find_cmd(word) == nullptr) {
        LOGE(LIBSH_TAG, "func=[%s] not imp!\n", word);
        rc = -1;
        break;
      }
      if (i == 0) {
        (void)os_file_set_std_fd_proc(pl_fd_get(0), 0, rd_in, nullptr);
        (void)os_file_set_std_fd_proc(pl_fd_get(1), 1, nullptr, wr_out);
        (void)os_file_set_std_fd_proc(pl_fd_get(2), 2, nullptr, wr_err);
      } else {
        (void)str_reader_take(g_in, g_out);
        str_writer_clear(g_err);
      }
      qvfile_init_std_env();
      rc = item[0] == '#' ? 0 : exec_command2(ctx, item);
      // The standard streams buffer: what a command wrote must reach the writers before the
      // next command reads it as its input.
      qvflush(qv_stdout);
      qvflush(qv_stderr);
      if (rc != 0 || i == items.top - 1) {
        (void)str_writer_detach(g_out, out);
        (void)str_writer_detach(g_err, err);
        break;
      }
    }
    if (g_sh.redirect_after != nullptr) g_sh.redirect_after();
  }
  // The handles go back before the reader and writers they point at are freed.
  os_file_reset_std_fd_proc();
  str_reader_free(g_in);
  str_writer_free(g_out);
  str_writer_free(g_err);
  g_in = nullptr;
  g_out = nullptr;
  g_err = nullptr;
  str_vector_destroy(&items);
  return rc;
}
