/*
 * Converts between physical and logical pixels by dividing or multiplying by a screen's ratio,
 * then rounds and clamps every result to its target range.
 */
#include "shell/device_pixels.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::shell {

namespace {

template <class T>
T rounded_within(double v, double lo, double hi) {
  // Clamping must precede the cast, since converting an out-of-range double to an integer is
  // undefined. Halves round away from zero. NaN would pass through the clamp, so callers rule it
  // out first.
  return static_cast<T>(std::clamp(std::round(v), lo, hi));
}

constexpr double kMaxLogical = QWIDGETSIZE_MAX;

}  // namespace

int logical_coordinate(double v) {
  return std::isnan(v) ? 0 : rounded_within<int>(v, -kMaxLogical, kMaxLogical);
}

int logical_extent(double v) { return std::isnan(v) ? 0 : rounded_within<int>(v, 0, kMaxLogical); }

// A finite ratio above 0 keeps the divisions below from dividing by zero or yielding NaN.
DevicePixels::DevicePixels(double ratio) : ratio_(std::isfinite(ratio) && ratio > 0 ? ratio : 1.0) {}

DevicePixels DevicePixels::of(const QWidget& widget) {
  const QScreen* screen = widget.screen();
  return DevicePixels(screen ? screen->devicePixelRatio() : 1.0);
}

DevicePixels DevicePixels::of(const QScreen& screen) { return DevicePixels(screen.devicePixelRatio()); }

QPoint DevicePixels::to_logical(host::PhysicalPosition p) const {
  // At ratio 1.5, physical 300 becomes 200; at ratio 2, 101 gives 50.5 and becomes 51.
  return {rounded_within<int>(p.x / ratio_, -kMaxLogical, kMaxLogical),
          rounded_within<int>(p.y / ratio_, -kMaxLogical, kMaxLogical)};
}

QSize DevicePixels::to_logical(host::PhysicalSize s) const {
  return {rounded_within<int>(s.width / ratio_, 0, kMaxLogical),
          rounded_within<int>(s.height / ratio_, 0, kMaxLogical)};
}

host::PhysicalPosition DevicePixels::to_physical(QPoint p) const {
  // A double holds both 32-bit limits exactly, so the clamp bounds are not rounded.
  constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  return {rounded_within<int32_t>(p.x() * ratio_, lo, hi), rounded_within<int32_t>(p.y() * ratio_, lo, hi)};
}

host::PhysicalSize DevicePixels::to_physical(QSize s) const {
  constexpr double hi = std::numeric_limits<uint32_t>::max();
  // An invalid QSize has negative extents: none.
  return {rounded_within<uint32_t>(s.width() * ratio_, 0, hi),
          rounded_within<uint32_t>(s.height() * ratio_, 0, hi)};
}

}  // namespace velmora::shell
