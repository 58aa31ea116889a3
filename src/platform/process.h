// Ending the process.
#pragma once

namespace vaskerel::platform {

// Flushes standard output and error, then ends the process at once. Static destructors
// do not run: queues may still own threads (one may be blocked in the audio system),
// and tearing objects down under them would be worse than leaving it to the kernel.
[[noreturn]] void exitProcess(int code);

}  // namespace vaskerel::platform
