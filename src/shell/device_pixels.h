#pragma once
// The one conversion between the host seam's physical pixels and Qt's logical
// (device-independent) pixels: physical = logical × the device-pixel ratio of
// the screen a widget is on. Every QtHost member that takes or answers
// physical pixels goes through here. Main thread (reads a widget's screen).
#include <QPoint>
#include <QSize>

#include "host/host.h"

class QScreen;
class QWidget;

namespace velmora::shell {

// Logical values given as reals (host::WindowSpec, which may come from the
// settings file): rounded and held within what Qt takes, NaN as 0.
int logical_coordinate(double v);  // within ±QWIDGETSIZE_MAX
int logical_extent(double v);      // within 0..QWIDGETSIZE_MAX

class DevicePixels {
 public:
  // A ratio that is not a finite number above 0 counts as 1.
  explicit DevicePixels(double ratio);
  // The ratio of the widget's screen; 1 while it has none.
  static DevicePixels of(const QWidget& widget);
  static DevicePixels of(const QScreen& screen);

  double ratio() const { return ratio_; }

  // Rounded to the nearest logical pixel and held within what Qt takes:
  // coordinates within ±QWIDGETSIZE_MAX, sizes within 0..QWIDGETSIZE_MAX.
  QPoint to_logical(host::PhysicalPosition p) const;
  QSize to_logical(host::PhysicalSize s) const;
  // Rounded to the nearest physical pixel, held within i32 / u32.
  host::PhysicalPosition to_physical(QPoint p) const;
  host::PhysicalSize to_physical(QSize s) const;

 private:
  double ratio_;
};

}  // namespace velmora::shell
