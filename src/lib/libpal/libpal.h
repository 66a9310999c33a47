// Start and stop of the platform library.
#pragma once

[[nodiscard]] int pl_init();
[[nodiscard]] int pl_exit();
