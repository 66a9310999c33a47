// Helpers of the user table shared by its files and tests.
#pragma once

#include <string_view>

// 1 when given equals secret. The time taken depends only on the length of secret, never on where
// the texts differ or on the length of given.
int pwd_ct_equal(std::string_view secret, std::string_view given);
// 1 when text is a stored form: "{SHA}" and the 28-character standard Base64 text of 20 bytes,
// exactly as the encoder writes it.
int pwd_is_stored_form(std::string_view text);
