#include "TlsLibrary.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace platform {

namespace {

// libcrypto's part, at load time: the first OPENSSL_init_crypto call of the process decides
// whether OpenSSL registers its exit handler. This takes well under a millisecond; libssl's part
// (configuration file, ciphers, texts) takes several and waits for the first user of TLS.
[[gnu::constructor(101)]] void InitCryptoAtLoad() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace

bool InitTlsLibrary() {
  // OpenSSL runs each part of its initialisation once, whichever thread asks first; a later
  // call returns at once. With the exit handler left out, a first initialisation that another
  // thread's exit() meets frees nothing under it.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
         OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace platform
