// mkupfw --genkey: an Ed25519 key pair in OpenSSL's PEM forms (host tool).
#pragma once

#include <string>

namespace mkupfw {

// Makes a key pair: PRIVATE (mode 0600 from its creation) and PUBLIC
// (0644), and prints "key id ID". Refuses (status 1, after its message)
// before making a key when either file exists and `force` is false, so
// that no half pair is left behind; `force` replaces both. The exit status.
int genkey(const std::string& private_path, const std::string& public_path, bool force);

}  // namespace mkupfw
