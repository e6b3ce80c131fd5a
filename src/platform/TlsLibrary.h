// OpenSSL's process-wide state, shared by the HTTP client (through libcurl) and the HTTPS server.
//
// Left to itself, the first user of OpenSSL (libcurl's global initialisation, a TLS context) makes
// OpenSSL register an exit handler that frees its locks, tables and random generator. exit() runs
// that handler while other threads may still be inside OpenSSL (a request's handshake, a server
// connection's), and they then use freed locks and crash. Like the library's other process-wide
// objects, OpenSSL's state must therefore live to the process's end: it is initialised without
// that exit handler as soon as the library's code is loaded (before any thread of ours can run,
// and before any other code of the library uses OpenSSL), so that the first initialisation
// decides it and never races exit().
//
// A host that initialised OpenSSL itself before loading the library has already chosen: OpenSSL
// keeps that host's choice (see README.md, "TLS and the end of the process").
#pragma once

namespace platform {

// Makes sure OpenSSL (libcrypto and libssl) is initialised without an exit handler. Cheap after
// the first call; every user of OpenSSL in the library calls it before its first use, which also
// links this unit (and its initialisation at load time) into every program and library that can
// use OpenSSL. Returns false when OpenSSL could not be initialised.
bool InitTlsLibrary();

}  // namespace platform
