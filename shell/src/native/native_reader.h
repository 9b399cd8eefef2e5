#pragma once

// The reader thread of one native host process: reply lines go to their waiting requesters,
// event lines to the page, and when the connection ends every request still waiting on that
// process is answered.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "desktop_common/line_protocol.h"
#include "shell/src/native/child_process.h"
#include "shell/src/native/native_host_client.h"

namespace shell {

// Runs until the connection ends; owns and closes `output`.
void native_reader_loop(std::shared_ptr<NativeHostShared> shared,
                        std::unique_ptr<ChildOutput> output, std::uint64_t generation);

}  // namespace shell
