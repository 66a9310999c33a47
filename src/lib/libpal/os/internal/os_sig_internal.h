// Shared between the signal handler and the panic dump set-up.
#pragma once

// The panic dump directory kept by os_panic_init_core_dump ("" before); read by the fault path.
const char* os_panic_dump_dir_text();
