// The shell environment (NAME=value texts) and the alias table (39 buckets chained in insertion
// order). Every session of the process reads and changes both, so each sits under its own lock
// and readers get copies: a session clearing the aliases never frees a text another one is using.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libsh/internal/libsh_int.h"
#include "libsh/libsh.h"
#include "liblog/liblog.h"

namespace {

constexpr int kBuckets = 39;

struct alias_node {
  std::string name;
  std::string text;
};
// Freeing a chain or the environment swaps in an empty one, which takes no memory.
using alias_chain = std::vector<alias_node>;
using env_table = std::vector<std::string>;

qv::mutex g_alias_mu;
std::unique_ptr<alias_chain[]> g_alias GUARDED_BY(g_alias_mu);  // kBuckets chains; empty before alias_init

qv::mutex g_env_mu;
env_table g_env GUARDED_BY(g_env_mu);

unsigned bucket_of(std::string_view name) {
  if (name.empty()) return 0;
  unsigned sum = 16u * static_cast<unsigned char>(name[0]);
  for (char c : name) sum += static_cast<unsigned char>(c);
  return sum % kBuckets;
}

int copy_out(const std::string& s, char* out, size_t size) {
  if (out == nullptr || size == 0 || s.size() >= size) return -1;
  memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"a", "alias"},       {"c", "call"},       {"e", "exit"},       {"s", "show"},
    {"q", "quit"},        {"sc", "show config"}, {"sd", "show dvar"}, {"si", "show info"},
    {"sl", "show llog"},  {"sm", "show memory"},
};

// Index of name's entry, or -1. Caller holds g_env_mu.
ptrdiff_t env_find(std::string_view name) REQUIRES(g_env_mu) {
  for (size_t i = 0; i < g_env.size(); ++i) {
    const std::string& e = g_env[i];
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

}  // namespace

void alias_init() {
  bool ok = pl_border_void([] {
    const qv::lock lock(g_alias_mu);
    if (g_alias == nullptr) g_alias = std::make_unique<alias_chain[]>(kBuckets);
  });
  if (!ok) LOGC(LIBSH_TAG, "malloc failed\n");
  for (const auto& [name, text] : kDefaults) (void)alias_set(name, text);
}

void alias_clear() {
  const qv::lock lock(g_alias_mu);
  if (g_alias == nullptr) return;
  for (int i = 0; i < kBuckets; ++i) alias_chain().swap(g_alias[i]);
}

void alias_exit() {
  const qv::lock lock(g_alias_mu);
  g_alias.reset();
}

int alias_set(const char* name, const char* text) {
  if (name == nullptr || name[0] == 0 || text == nullptr) return -1;
  return pl_border(-1, [&] {
    alias_node node{name, text};
    const qv::lock lock(g_alias_mu);
    if (g_alias == nullptr) return -1;
    std::vector<alias_node>& chain = g_alias[bucket_of(name)];
    for (alias_node& n : chain) {
      if (n.name == name) {
        n.text.swap(node.text);
        return 0;
      }
    }
    chain.push_back(std::move(node));
    return 0;
  });
}

int alias_get(const char* name, char* out, size_t size) {
  if (name == nullptr) return -1;
  const qv::lock lock(g_alias_mu);
  if (g_alias == nullptr) return -1;
  for (const alias_node& n : g_alias[bucket_of(name)]) {
    if (n.name == name) return copy_out(n.text, out, size);
  }
  return -1;
}

int alias_del(const char* name) {
  if (name == nullptr) return -1;
  const qv::lock lock(g_alias_mu);
  if (g_alias == nullptr) return -1;
  std::vector<alias_node>& chain = g_alias[bucket_of(name)];
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].name == name) {
      chain.erase(chain.begin() + static_cast<ptrdiff_t>(i));
      return 0;
    }
  }
  return -1;
}

std::vector<std::pair<std::string, std::string>> qv::alias_list() {
  std::vector<std::pair<std::string, std::string>> out;
  const qv::lock lock(g_alias_mu);
  if (g_alias == nullptr) return out;
  for (int i = 0; i < kBuckets; ++i) {
    for (const alias_node& n : g_alias[i]) out.emplace_back(n.name, n.text);
  }
  return out;
}

int env_get(const char* name, char* out, size_t size) {
  if (name == nullptr) return -1;
  const qv::lock lock(g_env_mu);
  ptrdiff_t i = env_find(name);
  if (i < 0) return -1;
  const std::string& e = g_env[static_cast<size_t>(i)];
  return copy_out(e.substr(strlen(name) + 1), out, size);
}

int env_set(const char* name, const char* value) {
  if (name == nullptr || name[0] == 0) return -1;
  return pl_border(-1, [&] {
    std::string entry = std::string(name) + "=" + (value != nullptr ? value : "");
    const qv::lock lock(g_env_mu);
    ptrdiff_t i = env_find(name);
    if (i >= 0) {
      g_env[static_cast<size_t>(i)].swap(entry);
    } else {
      g_env.push_back(std::move(entry));
    }
    return 0;
  });
}

int env_unset(const char* name) {
  if (name == nullptr) return -1;
  const qv::lock lock(g_env_mu);
  ptrdiff_t i = env_find(name);
  if (i < 0) return -1;
  g_env.erase(g_env.begin() + i);
  return 0;
}

std::vector<std::string> env_list() {
  const qv::lock lock(g_env_mu);
  return g_env;
}

void init_envv(char* const* envv) {
  if (envv == nullptr) return;
  for (char* const* p = envv; *p != nullptr; ++p) {
    bool ok = pl_border_void([&] {
      const qv::lock lock(g_env_mu);
      g_env.emplace_back(*p);
    });
    if (!ok) {
      LOGE(LIBSH_TAG, "strdup error\n");
      return;
    }
  }
}

void env_free() {
  const qv::lock lock(g_env_mu);
  env_table().swap(g_env);
}
