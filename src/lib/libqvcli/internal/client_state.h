// The settings module's process-wide state as its own tests see it.
#pragma once

// Forgets both paths, so that the next qv_conf_env_init searches again. Only for a process that
// has not handed the paths to other threads (tests run it in a forked child).
void qv_conf_env_forget();
