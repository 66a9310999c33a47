// The command runner behind the host-command calls: starts a command (an argument list, or a line
// for "/bin/sh -c"), drains its standard output and error together, and collects its exit result
// with a bounded wait. The child inherits only its three standard streams.
#pragma once

// Runs cmd and captures both streams (*out / *err: heap texts freed with os_free, NULL when the
// stream was empty; either pointer may be NULL). Returns the exit code, the signal number of a
// killed child ("[%s] pid=%d killed by the %d signal" logged), the errno of a program that could
// not be started, or -1 when nothing could be started or the child did not end within 1000 ms
// after closing its streams ("waitpid pid=%d timeout_ms=%u..." logged), or when there was no memory
// to hold its output (errno ENOMEM; the child is still waited for).
int os_proc_run_capture(bool use_shell, const char* cmd, char** out, char** err);
