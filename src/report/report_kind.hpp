#pragma once
// The kinds of error report; the name is the exception type the event carries.

#include <string_view>

namespace vemo::report {

enum class ReportKind {
  StartFailed,     // the fatal start-up path
  Panic,           // the panic hook
  ServerStopped,   // the reading server stopped by itself
  PythonFellBack,  // the reading server came up under another interpreter than the bundle's
};

constexpr std::string_view report_kind_text(ReportKind kind) {
  switch (kind) {
    case ReportKind::StartFailed:
      return "StartFailed";
    case ReportKind::Panic:
      return "Panic";
    case ReportKind::ServerStopped:
      return "ServerStopped";
    case ReportKind::PythonFellBack:
      return "PythonFellBack";
  }
  return "";
}

}  // namespace vemo::report
