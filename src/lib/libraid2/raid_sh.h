// The "raid" command: shows the RAID set an image project describes, or creates an md set
// (version 1.2 superblocks) on the members the project lists, and answers in a line-oriented
// text a program can parse:
//
//   RESULT\n0\tOK\n | RESULT\n-1\t<error>\n
//   \nRAID_INFO\n<type>\t<level>\t<chunk sectors>\t<disks>\t<size>\n      (after an open)
//   \nDISK_INFO\n<size>\t<sector size>\t<model>\t<OK or error>\n ...      (member lines)
//
// Members open through the block layer with the caller's bd_caller (its path check sees each
// member: read for "show_info", write for "create_mdadm").
#pragma once

struct str_tbuf;
struct bd_caller;
struct libsh_cmd;

// argv: "raid" [-m show_info|create_mdadm] [-p "1.2|<layout>|<chunk>"] [-h] <project>.
// 1 for -h or a missing project (usage on standard error); else the answer on standard output
// and 0, whatever the answer says.
int raid_main(int argc, char** argv);
// As raid_main with the members' opener given (NULL: the system's own).
int raid_main2(int argc, char** argv, const bd_caller* caller);
// The command's row for a shell's command table: the same words and answer as raid_main, the
// answer and the usage text written to the session, members opened by the system itself (the
// block layer is set up on the first run when nothing has done so yet).
extern const libsh_cmd raid_sh_cmd;
// Appends the answer for project path, parameters and mode to out.
void raid_cmd(const char* path, const char* params, const char* mode, str_tbuf* out,
              const bd_caller* caller);
