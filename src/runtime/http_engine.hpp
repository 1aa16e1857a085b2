#pragma once
// Inside the framework only: runs prepared transfers of the HTTP client on the shared run time.

#include <cstdint>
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

// The same for a transfer that no task awaits: it runs until `done` has run or it is ended.
// Gives the transfer's number, by which it is resumed or ended from any thread.
std::uint64_t start_transfer(void* easy, std::function<void(void* easy, int code)> done);
// Lets a transfer whose receiving paused (its body callback asked for it) go on. Harmless once it
// has ended.
void resume_transfer(std::uint64_t id);
// Ends a transfer at once, without its `done`; one in the middle of an answer has its connection
// closed rather than kept. Harmless once it has ended.
void end_transfer(std::uint64_t id);

}  // namespace vemo::rt::detail
