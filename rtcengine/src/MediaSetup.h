// The engine's once-per-process media set-up: GStreamer (a plug-in registry scan on a fresh
// machine), the plug-ins and network modules a session loads, and the DTLS certificate WebRTC
// connections share. They take seconds when cold, and loading libraries stalls other threads of
// the process (the loader's lock), so they run on a thread of their own, started early; no engine
// operation waits for them.
#pragma once

namespace vxrtc {

// Starts the set-up if it has not started yet; returns at once.
void prepareMedia();

// Waits up to timeoutMs, or until stop() turns true (checked every few milliseconds), for the
// set-up started by prepareMedia. 1: ready; 0: not finished in time or stopped; -1: the
// machine lacks GStreamer or one of the elements the engine needs.
int waitForMedia(int timeoutMs, bool (*stop)(const void*), const void* context);

} // namespace vxrtc
