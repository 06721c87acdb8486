#pragma once
// The program's QApplication: every event it delivers on the main thread runs
// inside a span of the host's on-air gate (host/on_air_gate.h), so a cue
// decided off the main thread is never overtaken by the main thread's own work.
//
// Threads: notify runs on whichever thread delivers an event; only the main
// thread's events open a span. set_on_air_gate is called on the main thread,
// before the event loop runs; the gate must outlive the event loop.
#include <QApplication>

#include "host/on_air_gate.h"

namespace velmora::shell {

// Loads Qt's own Chinese texts (the file dialog's column heads and side bar,
// the standard buttons) into `app`, from Qt's translations folder; the
// program's own texts are Chinese already. Answers false, leaving Qt's
// English, when the translations are not installed. Main thread, after the
// application object exists.
bool install_qt_translations(QCoreApplication& app);

class Application final : public QApplication {
 public:
  Application(int& argc, char** argv);
  void set_on_air_gate(host::OnAirGate* gate) { gate_ = gate; }
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  host::OnAirGate* gate_ = nullptr;
};

}  // namespace velmora::shell
