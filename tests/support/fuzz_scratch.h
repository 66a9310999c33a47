// A fuzz target's scratch directory: made once per run, in memory when the host has a shared-
// memory file system (else in /tmp), and removed with everything in it when the run ends, so
// neither a fuzzing run nor a corpus replay leaves one behind.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv_fuzz {

inline std::string& scratch_path() {
  static std::string path;
  return path;
}

inline void scratch_remove() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_path(), ec);
}

// The program's scratch directory ("/dev/shm/<prefix>XXXXXX" or "/tmp/<prefix>XXXXXX", without a
// trailing "/"), made at the first call; later calls give the same one. Aborts when neither can
// be made.
inline const std::string& scratch_dir(const char* prefix) {
  std::string& dir = scratch_path();
  if (!dir.empty()) return dir;
  for (const char* base : {"/dev/shm/", "/tmp/"}) {
    std::string tmpl = std::string(base) + prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) continue;
    dir = tmpl;
    // Registered after the path was made, so it runs before the path goes.
    if (std::atexit(scratch_remove) != 0) std::abort();
    return dir;
  }
  std::abort();
}

}  // namespace qv_fuzz
