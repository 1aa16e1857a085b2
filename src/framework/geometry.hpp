#pragma once
// Sizes and positions. Logical units are device-independent points; physical units are device
// pixels (logical times the scale factor).

#include <cstdint>

namespace vemo::fw {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

}  // namespace vemo::fw
