#pragma once
// One running program per user (or per VELMORA_INSTANCE_NAME). Main thread only;
// needs a QCoreApplication. The socket and the start-up lock are
// instance_paths(name), in a folder only this user can write; a second start
// asks on the socket before it builds anything (instance_socket.h), and again
// here under the start-up lock, for starts that raced it. Without such a
// folder the program runs without the guard (`unavailable` says why).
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
  // True when another instance answered on `name` and took the hand-off, or
  // the hello stays queued unread (`queued()`): this process should then end. Otherwise this process holds the
  // start-up lock until listen() ran, so two simultaneous starts cannot both
  // decide to be the first.
  bool hand_off_to_running();
  // Why there is no single-instance folder (instance_paths); empty when there is one.
  const QString& unavailable() const { return unavailable_; }
  // The hello was written and not read within the wait: the running program is
  // frozen or busy. This start ends, with hand_off_queued_text and status 1.
  bool queued() const { return queued_; }
  // How long a hand-off waits for the running program to read the hello.
  static constexpr int kHandOffWaitMs = 30000;
  // Listens for later starts; `on_second_start` runs on the main thread for
  // each. False when listening failed (the program then runs without it).
  bool listen(std::function<void()> on_second_start);

 private:
  QString name_;
  QString path_;       // the socket; empty without a private folder
  QString lock_path_;  // the start-up lock
  QString unavailable_;
  QLocalServer* server_ = nullptr;
  std::unique_ptr<QLockFile> starting_;
  std::function<void()> on_second_start_;
  bool queued_ = false;
};

}  // namespace velmora::shell
