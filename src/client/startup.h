// What the client package sets up once per process, before any service runs.
#pragma once

namespace brindlow::client {

// Registers the proxy kinds with the proxy factory and the built-in client plugins. Without it every proxy starts
// with no kind behind it and closes each work connection the server sends. Safe to
// call more than once and from any thread.
void StartUp();

}  // namespace brindlow::client
