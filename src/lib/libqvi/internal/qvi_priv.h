// What the project and the write cache share: the log tag, a URL buffer that is wiped when it
// goes, the project's directory, the confinement of a project's names, and the project writer.
#pragma once

#include <memory>
#include <new>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_safe.h"

struct bd_image_opener;

inline constexpr const char* QVI_TAG = "qvi";

// An 8192-byte URL buffer, wiped when it goes: the URL may hold a volume key.
class qvi_url {
 public:
  static constexpr size_t kSize = 8192;
  qvi_url() : p_(new (std::nothrow) char[kSize]) {
    if (p_) p_[0] = '\0';
  }
  ~qvi_url() {
    if (p_) pl_wipe(p_.get(), kSize);
  }
  qvi_url(const qvi_url&) = delete;
  qvi_url& operator=(const qvi_url&) = delete;
  bool ok() const { return p_ != nullptr; }
  char* get() { return p_.get(); }
  bool set(const char* text) { return p_ && str_safecopy(p_.get(), kSize, text) == 0; }

 private:
  std::unique_ptr<char[]> p_;
};

// C++ helpers of the project readers; they throw std::bad_alloc, for callers inside the border.
namespace qv {
// The directory of the project file the URL names, ending in "/". false when the URL has no path.
bool qvi_project_dir(const char* proj_url, std::string* dir);
// true when name is a local path that lies beneath dir (both taken lexically, "." and ".."
// resolved); URLs and saved-session names never do.
bool qvi_beneath(const std::string& dir, const std::string& name);
}  // namespace qv
// Writes the project text of a write cache to path through the opener (created or replaced,
// parent directories made). 0, or -1 with errp filled.
int qvi_write_project(const char* path, const char* raw_file, const char* cache_path,
                      const bd_image_opener* opener, pl_errp* errp);
