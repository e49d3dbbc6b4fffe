// How the process's allocator holds memory. The OS-specific part lives in memory_<os>.cc.
#pragma once

namespace sidecar {

// Called once at start, before other threads exist: fewer allocator arenas for the few
// threads a session runs.
void tuneAllocator();

}  // namespace sidecar
