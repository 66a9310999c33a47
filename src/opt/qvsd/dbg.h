// The service's debug items: the views, settable variables and callable functions that qvsd adds
// to the shell's registries during its library start, with their aliases, the application
// command table ("raid"), and the shell's exit hook.
#pragma once

// Registers every item and the application commands with the shell (which libsh_init has set up)
// and installs exit_proc as the procedure the shell's "exit" runs. 0, or -1 when an item could
// not be added (logged; the items added before stay).
[[nodiscard]] int qvsd_dbg_init(void (*exit_proc)());
