// Registration of the logger's settable variable "log.level" with a variable registry.
#pragma once

struct dvar_mgr;

// Registers "log.level" (an enumeration of the level names; setting an unknown name is refused with
// "invalid param [%s]\n" and leaves the level) in m; dvar_mgr_add's result. One descriptor serves
// the process: register it in one registry.
[[nodiscard]] int log_add_level_dvar(dvar_mgr* m);
