// The sub-commands of "ioctl" beyond the codec choice and the probe (sd_ioctl_path.cc): paths,
// attributes, handles, the working directory, the self-update, shell mode and bundle sharing.
#pragma once

#include <cstdint>

#include "libqvsd/sd_ioctl.h"

// The row of cmd, or NULL.
const sd_ioctl_row* sd_ioctl_path_row(int32_t cmd);

// 10201, shell mode (sd_shell.cc): the connection becomes a remote shell session until it ends.
int srv_shell(sd_call& c, uint64_t fd, char* text);
