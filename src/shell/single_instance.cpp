#include "shell/single_instance.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include "shell/instance_socket.h"

namespace velmora::shell {

namespace {
const QByteArray kHello(kSecondStartHello.data(), static_cast<qsizetype>(kSecondStartHello.size()));
}  // namespace

QString instance_name() { return QString::fromStdString(instance_name_text()); }

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
  auto paths = instance_paths(name_.toStdString());
  if (!paths) {
    unavailable_ = QString::fromStdString(paths.error());
    return;
  }
  path_ = QString::fromStdString(paths->socket);
  lock_path_ = QString::fromStdString(paths->lock);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::hand_off_to_running() {
  if (path_.isEmpty()) return false;
  // Held from the check until listen(): a start racing this one waits here and
  // then finds the server. QLockFile takes over a lock whose owner died. Only
  // this user's starts can hold it (the folder is this user's alone).
  starting_ = std::make_unique<QLockFile>(lock_path_);
  starting_->setStaleLockTime(10000);
  if (!starting_->tryLock(15000)) starting_.reset();  // go on without it rather than never start
  const HandOff answer = hand_off_to_running_instance(path_.toStdString(), kHandOffWaitMs);
  if (answer == HandOff::no_instance) return false;
  queued_ = answer == HandOff::queued;
  starting_.reset();
  return true;
}

bool SingleInstance::listen(std::function<void()> on_second_start) {
  on_second_start_ = std::move(on_second_start);
  if (path_.isEmpty()) return false;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left by a killed instance would block listen; nobody answered
  // on it (hand_off_to_running failed), so it is stale.
  QLocalServer::removeServer(path_);
  const bool listening = server_->listen(path_);
  starting_.reset();
  if (!listening) return false;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) return;
        const bool hello = socket->readLine() == kHello;
        socket->disconnectFromServer();
        if (hello && on_second_start_) on_second_start_();
      });
    }
  });
  return true;
}

}  // namespace velmora::shell
