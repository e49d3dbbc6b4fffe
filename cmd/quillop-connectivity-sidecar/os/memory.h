// How the process's allocator holds memory. The OS-specific part lives in memory_<os>.cc.
#pragma once

namespace sidecar {

// Called once at start, before other threads exist: one allocator arena for the few threads
// a session runs, so that the memory they free can be handed back.
void tuneAllocator();

// Called while a large answer is written, once or for each piece: the memory its buffers held
// is handed back to the system once no large answer has followed for a while. Right away would
// make the next large response fault every page in again, which costs more than the copies it
// carries.
void releaseFreedMemoryLater();

}  // namespace sidecar
