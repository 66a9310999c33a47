// The confined open: how the service opens a path for a user whose rules limit what it may open.
// The path is taken from the allow directory that covers it (the rule's directory) with the
// OS layer's os_open_beneath, so the kernel keeps every step, links included, under that
// directory; the rules are then checked again on what was really opened, so deny rules and file
// patterns see the resolved object, never the client's text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_beneath.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_rule.h"

namespace {

constexpr const char* TAG = "sdsrv";


std::string join(const std::vector<std::string>& names, size_t from, bool absolute) {
  std::string s;
  for (size_t i = from; i < names.size(); i++) {
    if (!s.empty() || absolute) s += '/';
    s += names[i];
  }
  return s.empty() && absolute ? "/" : s;
}

// The names with ".." taken lexically: only for the first look at the rules, which decides
// whether anything is opened at all.
std::string folded(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(n);
    }
  }
  return join(out, 0, true);
}

// The allow directory whose names begin the path's (the longest), as its number of names, or -1.
int covering_dir(const sd_rule_set* set, const std::vector<std::string>& names,
                 std::vector<std::string>* dir) {
  int best = -1;
  for (const std::string& pat : set->dir.include) {
    std::vector<std::string> p = qv::path_names(pat);
    if (p.size() > names.size() || static_cast<int>(p.size()) <= best) continue;
    bool same = true;
    for (size_t i = 0; i < p.size() && same; i++) same = p[i] == names[i];
    if (same) {
      best = static_cast<int>(p.size());
      *dir = std::move(p);
    }
  }
  return best;
}

bool under(const std::string& path, const std::string& dir) {
  if (dir == "/") return path[0] == '/';
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

int refuse_rule(pl_errp* errp) {
  ERRP_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
  return -1;
}

int refuse_os(pl_errp* errp, int eno) {
  if (eno == EXDEV) return refuse_rule(errp);  // the path leads out of the rule's directory
  if (eno == 0) eno = EIO;
  errp_set(errp, __FILE__, __LINE__, "sd_open_confined", os_verr_get(eno), "%s",
           os_errno_msg(eno));
  return -1;
}

// One confined open, the rules already passed on the client's text.
class confined {
 public:
  confined(const sd_rule_set* set, int debug, int flags) : set_(set), debug_(debug), flags_(flags) {}
  ~confined() {
    if (base_ >= 0) close(base_);
  }
  confined(const confined&) = delete;
  confined& operator=(const confined&) = delete;

  int open(const std::vector<std::string>& names, int oflags, unsigned mode, std::string* opened,
           pl_errp* errp) {
    std::string rest;
    if (start(names, &rest, errp) != 0) return -1;
    // The file is cut only once the rules have seen what was opened.
    // O_PATH takes no other flags beside the resolution ones.
    const int first = (oflags & ~(O_CREAT | O_EXCL | O_TRUNC)) | ((oflags & O_PATH) ? 0 : O_NOCTTY);
    for (int tries = 0; tries < 3; tries++) {
      int fd = os_open_beneath(base_, base_real_.c_str(), rest.c_str(), first, 0);
      if (fd >= 0 && (oflags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        close(fd);
        return refuse_os(errp, EEXIST);
      }
      if (fd < 0 && errno == ENOENT && (oflags & O_CREAT)) {
        fd = create(rest, oflags, mode, errp);
        if (fd == -2) continue;  // made by someone else meanwhile: open what is there
        if (fd < 0) return -1;
      }
      if (fd < 0) return refuse_os(errp, errno);
      return finish(fd, oflags, opened, errp);
    }
    return refuse_os(errp, EAGAIN);
  }

  // The directory that holds the last name, opened (O_PATH) beneath the rule's directory; the
  // rules are checked on its real path with the name. The rule's directory itself is reached
  // from its own parent, which lies outside what the user may change.
  int parent(const std::vector<std::string>& names, std::string* leaf, std::string* real,
             pl_errp* errp) {
    std::string rest;
    if (start(names, &rest, errp) != 0) return -1;
    int pfd = -1;
    std::string named;
    if (rest.empty()) {
      if (base_real_ == "/") return refuse_rule(errp);
      const size_t cut = base_real_.rfind('/');
      *leaf = base_real_.substr(cut + 1);
      const std::string up = cut == 0 ? "/" : base_real_.substr(0, cut);
      pfd = ::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (pfd < 0) return refuse_os(errp, errno);
      named = base_text_;
      *real = base_real_;
    } else {
      const size_t slash = rest.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : rest.substr(0, slash);
      *leaf = slash == std::string::npos ? rest : rest.substr(slash + 1);
      if (*leaf == "..") return refuse_os(errp, EINVAL);
      pfd = os_open_beneath(base_, base_real_.c_str(), dir.c_str(), O_PATH | O_DIRECTORY, 0);
      if (pfd < 0) return refuse_os(errp, errno);
      char buf[PATH_MAX];
      if (os_fd_path(pfd, buf, sizeof buf) != 0) {
        const int eno = errno;
        close(pfd);
        return refuse_os(errp, eno);
      }
      if (!rule_path(buf, &named)) {
        close(pfd);
        return refuse_rule(errp);
      }
      named += named == "/" ? *leaf : "/" + *leaf;
      *real = std::string(buf) + (strcmp(buf, "/") == 0 ? "" : "/") + *leaf;
    }
    if (!allows(named)) {
      close(pfd);
      return refuse_rule(errp);
    }
    return pfd;
  }

 private:
  // Opens the rule's directory that covers the path; the rest of the path below it into rest.
  int start(const std::vector<std::string>& names, std::string* rest, pl_errp* errp) {
    std::vector<std::string> dir;
    const int depth = covering_dir(set_, names, &dir);
    base_text_ = depth > 0 ? join(dir, 0, true) : "/";
    base_ = ::open(base_text_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base_ < 0) return refuse_os(errp, errno);
    char real[PATH_MAX];
    if (os_fd_path(base_, real, sizeof real) != 0) return refuse_os(errp, errno);
    base_real_ = real;
    *rest = join(names, depth > 0 ? static_cast<size_t>(depth) : 0, false);
    return 0;
  }

  // The path of what was really opened in the rules' terms: beneath the rule's directory it is
  // named from that directory as the rule names it. false when it lies elsewhere.
  bool rule_path(const std::string& real, std::string* out) const {
    if (base_text_ == "/") {
      *out = real;
      return real[0] == '/';
    }
    if (!under(real, base_real_)) return false;
    const std::string tail = base_real_ == "/" ? real : real.substr(base_real_.size());
    *out = base_text_ + (tail == "/" ? "" : tail);
    return true;
  }

  bool allows(const std::string& path) const {
    return sd_rule_set_allows(set_, path.c_str(), flags_, debug_) != 0;
  }

  // Creates the last name in its directory, opened confined: the rules are checked on the
  // directory's real path with the new name, and the name is never followed when it is a
  // link (creating through a link would create whatever it names). The descriptor; -2 when the
  // name exists by now; -1 with errp filled.
  int create(const std::string& rest, int oflags, unsigned mode, pl_errp* errp) {
    const size_t slash = rest.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rest.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (leaf.empty() || leaf == "..") return refuse_os(errp, ENOENT);
    const int pfd = os_open_beneath(base_, base_real_.c_str(), parent.c_str(),
                                    O_PATH | O_DIRECTORY, 0);
    if (pfd < 0) return refuse_os(errp, errno);
    const qv::unique_fd pdir(pfd);
    char real[PATH_MAX];
    std::string named;
    if (os_fd_path(pfd, real, sizeof real) != 0) return refuse_os(errp, errno);
    std::string parent_real = real;
    if (!rule_path(parent_real, &named)) return refuse_rule(errp);
    named += named == "/" ? leaf : "/" + leaf;
    if (!allows(named)) return refuse_rule(errp);
    const int fd = openat(pfd, leaf.c_str(),
                          (oflags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == ELOOP) return refuse_rule(errp);
    if (errno == EEXIST && !(oflags & O_EXCL)) return -2;
    return refuse_os(errp, errno);
  }

  // The rules on what fd really is, then the cut the open asked for.
  int finish(int fd, int oflags, std::string* opened, pl_errp* errp) {
    qv::unique_fd owner(fd);
    char real[PATH_MAX];
    std::string named;
    if (os_fd_path(fd, real, sizeof real) != 0) return refuse_os(errp, errno);
    if (!rule_path(real, &named) || !allows(named)) return refuse_rule(errp);
    if ((oflags & O_TRUNC) && (oflags & O_ACCMODE) != O_RDONLY) {
      struct stat st {};
      if (fstat(fd, &st) != 0) return refuse_os(errp, errno);
      if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) return refuse_os(errp, errno);
    }
    *opened = real;
    return owner.release();
  }

  const sd_rule_set* set_;
  int debug_;
  int flags_;
  int base_ = -1;
  std::string base_text_, base_real_;
};

}  // namespace

bool sd_rights_confined(const sd_user_rights* rights) {
  if (rights == nullptr) return true;
  const sd_rule_set* set = rights->rules;
  return set != nullptr && (set->file.mode != 0 || set->dir.mode != 0);
}

namespace {

// The client's text as the names of an absolute path (cleaned, relative to cwd), once the write
// right and the rules on the text as written allow it. 0, or -1 with errp filled.
int prepared_names(const qvsd_conf* conf, const sd_user_rights* rights, const char* cwd,
                   const char* path, int flags, std::vector<std::string>* names, pl_errp* errp) {
  std::string text(path != nullptr ? path : "");
  const int debug = rights->path_rule_debug_enable;
  // A URL or a path that must not be cleaned cannot be opened as a local path under a rule.
  if ((flags & SD_CHK_NO_FMT) || text.empty() || !url_is_plain_path(text.c_str()) ||
      text.rfind("///", 0) == 0) {
    if (debug) LOGD(TAG, "[%s] %s", text.c_str(), "No Allow");
    return refuse_rule(errp);
  }
  text.push_back(0);
  path_clean(text.data());
  text.resize(strlen(text.c_str()));
  if ((flags & SD_CHK_WRITE) && !sd_check_write(conf, rights, errp)) return -1;
  if (text.empty()) return refuse_rule(errp);
  if (text[0] != '/') {
    std::string wd;
    if (cwd != nullptr && *cwd != 0) {
      wd = cwd;
    } else {
      char buf[PATH_MAX];
      if (getcwd(buf, sizeof buf) == nullptr) return refuse_os(errp, errno);
      wd = buf;
    }
    text = wd + "/" + text;
  }
  *names = qv::path_names(text);
  const sd_rule_set* set = rights->rules;
  // Nothing is opened for a path the rules refuse as the client wrote it.
  if (set != nullptr && !sd_rule_set_allows(set, folded(*names).c_str(), flags, debug)) {
    return refuse_rule(errp);
  }
  return 0;
}

const sd_rule_set kNoRules;

}  // namespace

int sd_open_confined(const qvsd_conf* conf, const sd_user_rights* rights, const char* cwd,
                     const char* path, int flags, int oflags, unsigned mode, char* opened,
                     size_t size, pl_errp* errp) {
  errp_clear(errp);
  if (rights == nullptr) return refuse_rule(errp);
  return pl_border(-1, [&]() -> int {
    std::vector<std::string> names;
    if (prepared_names(conf, rights, cwd, path, flags, &names, errp) != 0) return -1;
    const sd_rule_set* set = rights->rules;
    confined c(set != nullptr ? set : &kNoRules, rights->path_rule_debug_enable, flags);
    std::string real;
    const int fd = c.open(names, oflags, mode, &real, errp);
    if (fd < 0) return -1;
    if (real.size() >= size) {
      close(fd);
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "path is too long");
      return -1;
    }
    memcpy(opened, real.c_str(), real.size() + 1);
    return fd;
  });
}

int sd_open_parent_confined(const qvsd_conf* conf, const sd_user_rights* rights, const char* cwd,
                            const char* path, int flags, std::string* leaf, std::string* real,
                            pl_errp* errp) {
  errp_clear(errp);
  if (rights == nullptr) return refuse_rule(errp);
  return pl_border(-1, [&]() -> int {
    std::vector<std::string> names;
    if (prepared_names(conf, rights, cwd, path, flags, &names, errp) != 0) return -1;
    const sd_rule_set* set = rights->rules;
    confined c(set != nullptr ? set : &kNoRules, rights->path_rule_debug_enable, flags);
    return c.parent(names, leaf, real, errp);
  });
}
