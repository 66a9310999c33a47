// Seams for the cipher's tests and benchmarks (not part of the cipher's interface).
#pragma once

#include <cstdint>

#include "libcrypt/crypt_bs2.h"

// cipher_bs_open with the given number of workers (the pool split depends on it).
cipher_bs_ctx* cipher_bs_open_workers(const char* alg, int32_t workers);
