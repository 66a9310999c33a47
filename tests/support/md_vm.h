// Linux's own md driver as the judge of md member images: scripts/md_vm.py boots Debian's kernel
// in an emulated machine, assembles each set with mdadm and reports what md made of it (mdadm's
// output, the level, the degraded count, each member's slot and state, digests of O_DIRECT reads
// of the assembled device, md's check). One call is one boot, about 15 s plus a second or two a
// set, so a test hands all its sets to one call. The images are attached with snapshot=on: the
// files on the host never change. The same machine also runs programs on that kernel
// (md_vm_exec).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/emulator.h"
#include "support/fs_fixture.h"

namespace qv_test {

struct md_vm_set {
  std::string name;  // letters, digits and _.:+- only
  std::vector<std::string> members;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, length in the assembled device
  bool check = true;                                 // md's check, then mismatch_cnt
};

struct md_vm_member {
  std::string path;
  int slot = -1;      // -1: md gave it none
  std::string state;  // as sysfs says ("in_sync", "faulty", "spare"...), "missing" when md did
                      // not take the member
};

struct md_vm_result {
  std::string name;
  int assemble_rc = -1;
  std::vector<std::string> assemble_out;  // mdadm's output, a line each
  std::string level;                      // "raid5", "linear"; empty when no set started
  int degraded = -1;                      // -1 where md keeps no such count (raid0, linear)
  std::vector<md_vm_member> members;      // in the set's order
  std::vector<std::string> read_sha256;   // in the order of the reads; "error" for a failed read
  long mismatch_cnt = -1;                 // -1 when the check did not run
  std::vector<std::string> mdstat;
};

inline std::string md_vm_script() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/scripts/md_vm.py";
}

// "" where the tool can run here, else the reason to skip.
inline std::string md_vm_unavailable() {
  if (emulator() != nullptr) return "the target's suite under its emulator boots no machines";
  int st = -1;
  std::string out = run_capture({python3(), md_vm_script(), "--available"}, &st);
  if (st == 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "scripts/md_vm.py --available failed" : out;
}

// Parses the tool's output into one result per set, in the order of sets; false when the output
// is not whole (no final "done") or names a set it was not given.
inline bool md_vm_parse(const std::string& out, const std::vector<md_vm_set>& sets,
                        std::vector<md_vm_result>* results) {
  results->assign(sets.size(), md_vm_result{});
  for (size_t i = 0; i < sets.size(); i++) (*results)[i].name = sets[i].name;
  std::istringstream in(out);
  bool done = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "done") {
      done = true;
      continue;
    }
    if (line.rfind("set ", 0) != 0) continue;
    const size_t name_end = line.find(' ', 4);
    if (name_end == std::string::npos) return false;
    const std::string name = line.substr(4, name_end - 4);
    md_vm_result* r = nullptr;
    for (md_vm_result& c : *results) {
      if (c.name == name) r = &c;
    }
    if (r == nullptr) return false;
    const size_t key_end = line.find(' ', name_end + 1);
    const std::string key = line.substr(name_end + 1, key_end - name_end - 1);
    const std::string rest = key_end == std::string::npos ? "" : line.substr(key_end + 1);
    if (key == "assemble_rc") {
      r->assemble_rc = std::atoi(rest.c_str());
    } else if (key == "assemble_out") {
      r->assemble_out.push_back(rest);
    } else if (key == "level") {
      r->level = rest;
    } else if (key == "degraded") {
      r->degraded = std::atoi(rest.c_str());
    } else if (key == "member") {
      // PATH slot N state S: the path may hold spaces, so the fields are taken from the right.
      const size_t st = rest.rfind(" state ");
      const size_t sl = rest.rfind(" slot ", st);
      if (st == std::string::npos || sl == std::string::npos) return false;
      md_vm_member m;
      m.path = rest.substr(0, sl);
      m.slot = std::atoi(rest.c_str() + sl + 6);
      m.state = rest.substr(st + 7);
      r->members.push_back(m);
    } else if (key == "read") {
      r->read_sha256.push_back(rest.substr(rest.rfind(' ') + 1));
    } else if (key == "mismatch_cnt") {
      r->mismatch_cnt = std::atol(rest.c_str());
    } else if (key == "mdstat") {
      r->mdstat.push_back(rest);
    }
  }
  return done;
}

// Assembles every set in one boot of the machine, one after the other. Empty on failure, with the
// reason and the machine's console in *log; on success *log holds the console.
inline std::vector<md_vm_result> md_vm_assemble(const std::vector<md_vm_set>& sets,
                                                std::string* log = nullptr) {
  temp_dir work;
  std::string job;
  for (const md_vm_set& s : sets) {
    job += "set " + s.name + "\n";
    for (const std::string& m : s.members) job += "member " + m + "\n";
    for (const auto& [off, len] : s.reads) {
      job += "read " + std::to_string(off) + " " + std::to_string(len) + "\n";
    }
    job += std::string("check ") + (s.check ? "1" : "0") + "\nend\n";
  }
  std::vector<md_vm_result> results;
  if (!write_file(work.sub("job"), job)) {
    if (log != nullptr) *log = "md_vm_assemble: cannot write the job";
    return results;
  }
  std::vector<std::string> args = {python3(), md_vm_script(), "--work", work.sub("w")};
  if (const char* bin = std::getenv("QV_BINARY_DIR"); bin != nullptr && *bin != '\0') {
    args.insert(args.end(), {"--cache", std::string(bin) + "/md-vm"});
  }
  args.push_back(work.sub("job"));
  int st = -1;
  const std::string out = run_capture(args, &st);
  const std::string console = read_file(work.sub("w/console.log"));
  if (st == 0 && md_vm_parse(out, sets, &results)) {
    if (log != nullptr) *log = console;
    return results;
  }
  results.clear();
  if (log != nullptr) {
    std::string why = read_file(work.sub("w/error.txt"));
    if (why.empty()) why = "scripts/md_vm.py ended with status " + std::to_string(st) + "\n" + out;
    *log = why + "--- console ---\n" + console;
  }
  return results;
}

// Programs run in the same machine (scripts/md_vm.py --exec): a busybox sh script run as root on
// Debian's kernel, with the programs it names copied in, the loopback interface up, root and
// nobody (65534) as accounts, and kernel modules the machine loads when the kernel asks for them.
// One call is one boot, about 15 s before the script starts.
struct md_vm_exec_job {
  std::string script;                       // path of the script
  std::vector<std::string> programs;        // copied to /bin with the libraries they load
  std::vector<std::string> static_sources;  // C sources built static into /bin, without ".c"
  std::vector<std::string> modules;         // modules (with what they need) modprobe can load
};

struct md_vm_exec_result {
  std::string kernel;              // the version of the kernel the machine ran
  std::vector<std::string> lines;  // the script's standard output, a line each
  int status = -1;                 // the script's exit status
};

// Runs the job in one boot. True with *result filled and the machine's console in *log; false
// when the machine gave no whole result, with the reason and the console in *log.
inline bool md_vm_exec(const md_vm_exec_job& job, md_vm_exec_result* result,
                       std::string* log = nullptr) {
  temp_dir work;
  std::vector<std::string> args = {python3(), md_vm_script(), "--work", work.sub("w")};
  if (const char* bin = std::getenv("QV_BINARY_DIR"); bin != nullptr && *bin != '\0') {
    args.insert(args.end(), {"--cache", std::string(bin) + "/md-vm"});
  }
  args.insert(args.end(), {"--exec", job.script});
  for (const std::string& p : job.programs) args.insert(args.end(), {"--program", p});
  for (const std::string& c : job.static_sources) args.insert(args.end(), {"--static", c});
  for (const std::string& m : job.modules) args.insert(args.end(), {"--module", m});
  int st = -1;
  const std::string out = run_capture(args, &st);
  const std::string console = read_file(work.sub("w/console.log"));
  *result = md_vm_exec_result{};
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (st == 0 && lines.size() >= 2 && lines.front().rfind("kernel ", 0) == 0 &&
      lines.back().rfind("status ", 0) == 0) {
    result->kernel = lines.front().substr(7);
    result->status = std::atoi(lines.back().c_str() + 7);
    result->lines.assign(lines.begin() + 1, lines.end() - 1);
    if (log != nullptr) *log = console;
    return true;
  }
  if (log != nullptr) {
    std::string why = read_file(work.sub("w/error.txt"));
    if (why.empty()) why = "scripts/md_vm.py ended with status " + std::to_string(st) + "\n" + out;
    *log = why + "--- console ---\n" + console;
  }
  return false;
}

// The facts of an --exec script that writes one a line, each led by its round's name and key
// ("ROUND KEY VALUE"): round -> key -> the values, in the order the script wrote them.
using md_vm_facts = std::map<std::string, std::vector<std::string>>;

inline std::map<std::string, md_vm_facts> md_vm_rounds(const std::vector<std::string>& lines) {
  std::map<std::string, md_vm_facts> rounds;
  for (const std::string& line : lines) {
    const size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    const size_t b = line.find(' ', a + 1);
    const std::string key = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    rounds[line.substr(0, a)][key].push_back(b == std::string::npos ? "" : line.substr(b + 1));
  }
  return rounds;
}

// The one value of key, or "<key missing>" where it has none or several.
inline std::string md_vm_one(const md_vm_facts& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() || it->second.size() != 1 ? "<" + key + " missing>" : it->second[0];
}

}  // namespace qv_test
