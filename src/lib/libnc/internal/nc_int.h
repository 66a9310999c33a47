// What the session's files share: the session record and the child's start.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "libnc/nc_srv.h"
#include "libpal/env/pl_mutex.h"

struct os_thread;

// Everything the child needs, resolved before the fork so that the child runs no code that
// allocates, locks or logs.
struct nc_child_plan {
  std::string path;               // the program to execute; "" when it was not found
  std::vector<std::string> args;  // its argument vector
  std::vector<char*> argv;        // pointers into args, NULL-terminated
  std::string line;               // the command line as text, for the log
  std::string wdir;               // the folder named, from the start below; "": none
  std::string home;               // the account's home, the start when it may enter it, else "/"
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool no_account = false;  // the named account does not exist: the child ends with 127
  // The child's whole environment, "NAME=value" (that of a login of the account), and the
  // NULL-terminated pointers into it that exec takes.
  std::vector<std::string> env;
  std::vector<char*> envp;
};

struct nc_session {
  qv::mutex mu;  // every use of the connection: reads, and each message whole
  net_handle* nc PT_GUARDED_BY(mu) = nullptr;
  std::atomic<bool> exited{false};  // the exit message went out (pipe mode)
  nc_output_fn output = nullptr;
  void* output_user = nullptr;
  std::vector<uint8_t> in;  // the input buffer (grows to a message's length)
  int use_pty = 0;
  std::string shell, wdir, user, command;
  std::atomic<pid_t> pid{-1};  // the shell; its process group has the same id
  int in_fd = -1;   // the shell's input: the terminal's master or the stdin pipe
  int out_fd = -1;  // pipe mode: standard output (terminal mode reads in_fd)
  int err_fd = -1;  // pipe mode: standard error
  os_thread* th[3] = {nullptr, nullptr, nullptr};
  std::atomic<int> readers{0};      // output threads still running
  std::atomic<bool> stop{false};    // the threads end
  std::atomic<bool> ended{false};   // the shell's end has been reported: the loop ends
  int wake[2] = {-1, -1};           // a byte here wakes the loop's wait (nc_session_end)
  int (*should_stop)(void* user) = nullptr;
  void* stop_user = nullptr;
  int32_t read_timeout = 0;  // the connection's read time-out, for the rest of a message
  // Connection bytes read ahead of the message loop.
  std::vector<uint8_t> rbuf;
  size_t rpos = 0, rlen = 0;
};

// What a spawn answers when the account could not enter the working directory: the child ended
// before it ran anything, and the session is refused.
inline constexpr int NC_SPAWN_NO_WDIR = -2;
// The refusal the client gets then.
inline constexpr const char* kNoWdirRefusal =
    "Shell execution is denied: the account cannot enter the working directory.";

// Starts the shell on a pseudo-terminal / on three pipes and the session's threads; sends no
// status. 0, or -1 (everything made so far closed or ended), or NC_SPAWN_NO_WDIR.
int nc_pty_spawn(nc_session* s, const nc_child_plan& plan);
int nc_sh_spawn(nc_session* s, const nc_child_plan& plan);
// Waits up to ms for the shell to end without reaping it. 1 ended, 0 still running, -1 no shell.
int nc_child_ended(pid_t pid, int ms);
// What every thread of a session shares (nc_session.cc), below the files that start, run and
// register sessions. One message, header and data together, written under the held session
// mutex (nc_srv_send takes it). 0, or -1.
int nc_send_locked(nc_session* s, int type, const void* data, int count) REQUIRES(s->mu);
// Sends n output bytes of one type as consecutive messages of at most NC_OUT_CHUNK bytes, all
// written together under the session mutex. 0, or -1.
int nc_srv_send_chunks(nc_session* s, int type, const uint8_t* data, size_t n);
// Marks the session ended and wakes the message loop. Any thread may call it until the session
// is freed (after its loop has left the registry).
void nc_session_end(nc_session* s);

// True when the session should end for a reason outside the connection.
bool nc_must_stop(nc_session* s);
// Runs the message loop of an opened session on the caller's thread, then closes it (its
// processes ended, its threads joined) and only then leaves the registry, if it entered one, and
// returns: nothing of the session writes to the connection after that.
void nc_session_run(nc_session* s);

// The registry (nc_registry.cc). Entering: true when a registry exists and now holds s.
bool nc_registry_enter(nc_session* s);
// The loop of s has closed it: s leaves the registry, and a removal waiting for it returns.
void nc_registry_leave(nc_session* s);
// Ends the session s of the registry and waits until its loop has closed it and left. False when
// s is not there (it has left, or another removal has it), or when its loop did not leave in time
// (it still closes the session when it ends).
bool nc_registry_remove(nc_session* s);
// How many sessions the registry holds now.
size_t nc_registry_count();
// Resolves the child's plan from the session's texts: the account (the one named, else the
// daemon's own), its login environment (HOME, USER, LOGNAME and SHELL from the user database, the
// system's default PATH, TERM in terminal mode, and the daemon's "proc_start_time" and "pid";
// nothing else of the daemon's environment), the program found on that PATH with its arguments
// ("--noediting" only for a program that is bash), and the working directory's text, whose
// references take the session's values first and the daemon's for any other name (the child
// enters it after it has become the account, from the account's home, else "/"). 0; -1 with the
// refusal text for the client when the session may not run (need_account without a usable
// account) or memory ran out (refusal left empty).
int nc_build_plan(const nc_session* s, bool need_account, nc_child_plan* p, std::string* refusal);
