// The tool and shell sub-commands of "ioctl2" (sd_ioctl2_tools.cc), rows of the sub-command
// table in sd_ioctl2.cc.
#pragma once

struct sd_x2;

// 10100: the disk-health tool with the client's argument text; its output is the reply's data.
// Needs the device-listing right; the device must be one of the host listing that the user's
// rules let it read.
int x2_smctl(sd_x2& a);
// 10101: one line of the command shell; its output is the reply's data. Needs the shell right
// and the main user: the shell runs in the daemon and its commands do not pass path rules.
int x2_run_shell_cmd(sd_x2& a);
