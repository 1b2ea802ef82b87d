// The plugins this program carries, registered once at start.
#pragma once

namespace brindlow::plugin {

// Registers every built-in plugin type; safe to call more than once.
void RegisterBuiltinPlugins();

}  // namespace brindlow::plugin
