/*
 * Zeroes a string's bytes up to size() with OPENSSL_cleanse; spare capacity is untouched.
 */
#include "zqconnect/wipe.h"

#include <openssl/crypto.h>

namespace zq {

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace zq
