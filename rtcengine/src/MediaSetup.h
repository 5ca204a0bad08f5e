// The engine's once-per-process media set-up: GStreamer (a plug-in registry scan on a fresh
// machine) and the plug-ins and network modules a session loads. They take seconds when cold, and
// loading libraries stalls other threads of the process (the loader's lock), so they run on a
// thread of their own, started early; no engine operation waits for them.
#pragma once

#include <string>

namespace vxrtc {

// The process exits: no certificate is made from now on (OpenSSL may be gone).
void mediaExiting();

// GStreamer's DTLS makes its certificate (an RSA key) once per process, when the first DTLS
// element is made. A session makes it first thing, on its own thread, so that it is never made
// on a thread of webrtcbin's while the process exits. Not part of the early set-up: a host
// program (libobs) may clean OpenSSL up while unloading its modules, before exit handlers run.
void makeCertificate();

// Waits for a certificate being made on another thread (none is started here). An engine's
// release calls it: a process may end right after, and OpenSSL goes before its exit handlers
// could wait.
void finishCertificate();

// The first element that sound needs and the machine lacks (empty: none). After the set-up.
std::string missingSoundElement();

// The set-up has finished (without waiting).
bool mediaReady();

// Starts the set-up if it has not started yet; returns at once.
void prepareMedia();

// Waits up to timeoutMs, or until stop() turns true (checked every few milliseconds), for the
// set-up started by prepareMedia. 1: ready; 0: not finished in time or stopped; -1: the
// machine lacks GStreamer or one of the elements the engine needs.
int waitForMedia(int timeoutMs, bool (*stop)(const void*), const void* context);

} // namespace vxrtc
