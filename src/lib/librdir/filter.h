// The include and exclude rules of a listing job and the test every listed entry passes.
//
// A filter has a file half and a directory half, each with an include and an exclude list of
// case-insensitive glob rules ("*" also crosses "/"; a rule may hold several patterns split by
// "|"). In the directory half a rule also matches a directory path it begins with, so the
// directories on the way to an included (or excluded) subtree are themselves kept (or dropped).
// A built filter is only read; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct os_dirent;

struct rdir_filter_half {
  std::vector<std::string> include;  // no duplicates
  std::vector<std::string> exclude;
  uint32_t mode;  // bit 0: include rules present; bit 1: exclude rules present
};

struct rdir_filter {
  rdir_filter_half half[2];  // [0] files, [1] directories
};

// Fills f from the four tab-separated rule texts (NULL or empty: no rules). 0.
int rdir_filter_init(rdir_filter* f, const char* fil, const char* fel, const char* dil,
                     const char* del);
// 1 keep, 0 drop, for path (a directory path ends with "/") in half 0 (files) or 1
// (directories); trace logs every decision at debug level.
int filter_rule_match(const rdir_filter* f, int half, const char* path, bool trace);

// The entry test of both walk styles for an entry of the directory whose path relative to the
// listing root is rel ("" for the root): "." and ".." are skipped, the path "rel/name" (with a
// "/" after a directory, every "\" turned to "/") goes through the filter, and a kept symbolic
// link gets size 0. 1 keep, 0 drop (also when there is no memory to build the path).
int lsdir_entry_keep(const rdir_filter* f, const char* rel, os_dirent* e, bool trace);
