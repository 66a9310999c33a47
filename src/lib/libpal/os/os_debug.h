// The check forms and the environment calls under their former common header. New code includes
// what it uses: libpal/basic/pl_check.h for the checks, libpal/env/env_var.h for the environment.
#pragma once

#include "libpal/basic/pl_check.h"
#include "libpal/env/env_var.h"
