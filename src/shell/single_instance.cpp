#include "shell/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

namespace velmora::shell {

namespace {
constexpr int kWaitMs = 500;
const QByteArray kHello = "velmora:second-start\n";
}  // namespace

QString instance_name() {
  const QByteArray env = qgetenv("VELMORA_INSTANCE_NAME");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  return QStringLiteral("velmora-%1").arg(::getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::hand_off_to_running() {
  // Held from the check until listen(): a start racing this one waits here and
  // then finds the server. QLockFile takes over a lock whose owner died.
  QString lock_name = name_;
  lock_name.replace('/', '_');
  starting_ = std::make_unique<QLockFile>(QDir::temp().filePath(lock_name + ".start-lock"));
  starting_->setStaleLockTime(10000);
  if (!starting_->tryLock(15000)) starting_.reset();  // go on without it rather than never start
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kWaitMs)) return false;
  socket.write(kHello);
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  // The first instance closes the connection once it has the message.
  socket.waitForDisconnected(kWaitMs);
  starting_.reset();
  return true;
}

bool SingleInstance::listen(std::function<void()> on_second_start) {
  on_second_start_ = std::move(on_second_start);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left by a killed instance would block listen; nobody answered
  // on it (hand_off_to_running failed), so it is stale.
  QLocalServer::removeServer(name_);
  const bool listening = server_->listen(name_);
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
