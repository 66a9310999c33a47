// The "ioctl2" sub-commands of sd_ioctl2_dir.cc: the entry of one path, the client's working
// directory arithmetic, the connection's file-creation mask, directory positioning, and the
// re-attach to a kept context. Each takes the sub-command's call (sd_ioctl2.h) and returns 0 or
// more on success, or a negative value with the status in the call's record.
#pragma once

struct sd_x2;

// 10006: "estr|x32" path and listing flags: the long directory-entry line of the path itself,
// links not followed, with its "\n" (the output length counts the NUL).
int srv_file_ldirent(sd_x2& a);
// 10007: "current directory\tpath": the current directory changed by the path (os_chdir_mt).
int srv_cdir_mt(sd_x2& a);
// 10008: "current directory\tpath": the path resolved against the current directory.
int srv_realpath_mt(sd_x2& a);
// 10009: "x32" mask: the file-creation mask of this connection alone; "%x" the previous one.
int srv_umask(sd_x2& a);
// 10050: entry index, "fd" a directory handle: its next read starts at that entry.
int srv_seekdir(sd_x2& a);
// 10051: "fd" a directory handle: "%lu" the entries handed out so far.
int srv_telldir(sd_x2& a);
// 104 / 105: a context id: re-attach this connection to that kept context of the same user;
// 105 sends that context's last reply again instead of this request's.
int srv_attach_ctx_noreply(sd_x2& a);
int srv_attach_ctx_reply(sd_x2& a);
