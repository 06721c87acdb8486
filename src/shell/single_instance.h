#pragma once
// One running program per user (or per VELMORA_INSTANCE_NAME). Main thread only;
// needs a QCoreApplication. The socket is instance_socket_path(name); a second
// start asks on it before it builds anything (instance_socket.h), and again
// here under the start-up lock, for starts that raced it.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

namespace velmora::shell {

// "velmora-<uid>", or the value of VELMORA_INSTANCE_NAME when it is set.
QString instance_name();

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QString name, QObject* parent = nullptr);
  ~SingleInstance() override;
  // True when another instance answered on `name` and took the hand-off; this
  // process should then end with status 0. Otherwise this process holds the
  // start-up lock until listen() ran, so two simultaneous starts cannot both
  // decide to be the first.
  bool hand_off_to_running();
  // How long a hand-off waits for the running program to read the hello.
  static constexpr int kHandOffWaitMs = 30000;
  // Listens for later starts; `on_second_start` runs on the main thread for
  // each. False when listening failed (the program then runs without it).
  bool listen(std::function<void()> on_second_start);

 private:
  QString name_;
  QString path_;
  QLocalServer* server_ = nullptr;
  std::unique_ptr<QLockFile> starting_;
  std::function<void()> on_second_start_;
};

}  // namespace velmora::shell
