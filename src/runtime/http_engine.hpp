#pragma once
// Inside the framework only: runs prepared transfers of the HTTP client on the shared run time.

#include <functional>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace vemo::rt::detail {

// Initialises the transport once per process; the error says why it cannot run.
Result<void> start_http_engine();

// Runs a configured transfer (a curl easy handle, owned by the engine from here on) to its end.
// `done` runs once the transfer has ended, with the transport's result code, while the handle
// can still be asked about the response; the handle is then cleaned up and the task resumes.
// When the awaiting task is aborted, the transfer is removed and operation_aborted is thrown.
Task<void> run_transfer(void* easy, std::function<void(void* easy, int code)> done);

}  // namespace vemo::rt::detail
