// DBusInterface of the Nemo.DBus 2.0 stand-in: the part of the phone's QML D-Bus plugin that the
// settings pages use, on QtDBus.
//
//   DBusInterface { bus: DBus.SessionBus; service; path; iface; signalsEnabled;
//                   watchServiceStatus; status (Unknown, Unavailable, Available) }
//   call(method, args, callback, errorCallback): args is one value or a JS array; strings go as
//     s, booleans as b, whole numbers as i (others as d), JS objects as a{sv}, arrays as av.
//   typedCall(method, [{type, value}, ...], callback, errorCallback): the D-Bus type is given.
//   Every call is asynchronous: callback(reply arguments...) or errorCallback(name, message).
//   A D-Bus signal FooBar of iface calls the object's JS function fooBar(arguments...), while
//   signalsEnabled is true.
// As strict as the phone's plugin where a kinder stand-in would hide a fault of the pages:
//   - signal handlers are connected only after one Introspect of the object has answered and
//     named the signal in iface. It is made once: when the component completes (with
//     watchServiceStatus, when the service first appears), and again only after service, path,
//     iface or bus changed. It counts as made when it is sent: if it fails, no signal is ever
//     connected, and nothing says so.
//   - with watchServiceStatus, status is Unknown until the bus has said whether the name has an
//     owner; without it the service counts as Available.
// Replies reach JS as the real plugin hands them over: a{sv} as objects, arrays as arrays,
// variants unwrapped, 64-bit integers as numbers.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJSValue>
#include <QObject>
#include <QQmlParserStatus>
#include <QStringList>

class QDBusServiceWatcher;

class DeclarativeDBus : public QObject {
    Q_OBJECT
  public:
    enum BusType { SystemBus, SessionBus };
    Q_ENUM(BusType)
};

class DeclarativeDBusInterface : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString service READ service WRITE setService NOTIFY serviceChanged)
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(QString iface READ iface WRITE setIface NOTIFY ifaceChanged)
    Q_PROPERTY(DeclarativeDBus::BusType bus READ bus WRITE setBus NOTIFY busChanged)
    Q_PROPERTY(bool signalsEnabled READ signalsEnabled WRITE setSignalsEnabled NOTIFY
                   signalsEnabledChanged)
    Q_PROPERTY(bool watchServiceStatus READ watchServiceStatus WRITE setWatchServiceStatus NOTIFY
                   watchServiceStatusChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)

  public:
    enum Status { Unknown, Unavailable, Available };
    Q_ENUM(Status)

    explicit DeclarativeDBusInterface(QObject* parent = nullptr);

    QString service() const { return m_service; }
    void setService(const QString& s);
    QString path() const { return m_path; }
    void setPath(const QString& p);
    QString iface() const { return m_iface; }
    void setIface(const QString& i);
    DeclarativeDBus::BusType bus() const { return m_bus; }
    void setBus(DeclarativeDBus::BusType b);
    bool signalsEnabled() const { return m_signalsEnabled; }
    void setSignalsEnabled(bool on);
    bool watchServiceStatus() const { return m_watch; }
    void setWatchServiceStatus(bool on);
    Status status() const { return m_status; }

    Q_INVOKABLE void call(const QString& method, const QJSValue& arguments,
                          const QJSValue& callback = QJSValue::UndefinedValue,
                          const QJSValue& errorCallback = QJSValue::UndefinedValue);
    Q_INVOKABLE bool typedCall(const QString& method, const QJSValue& arguments,
                               const QJSValue& callback = QJSValue::UndefinedValue,
                               const QJSValue& errorCallback = QJSValue::UndefinedValue);

    void classBegin() override {}
    void componentComplete() override;

  signals:
    void serviceChanged();
    void pathChanged();
    void ifaceChanged();
    void busChanged();
    void signalsEnabledChanged();
    void watchServiceStatusChanged();
    void statusChanged();

  private slots:
    void onSignal(const QDBusMessage& message);
    void onOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

  private:
    QDBusConnection connection() const;
    void send(const QDBusMessage& message, const QJSValue& callback,
              const QJSValue& errorCallback);
    void resetSignals();
    void introspectIfDue();
    void onIntrospected(const QString& xml);
    void disconnectSignals();
    void updateWatch();
    void setStatus(Status s);

    QString m_service, m_path, m_iface;
    DeclarativeDBus::BusType m_bus = DeclarativeDBus::SessionBus;
    bool m_signalsEnabled = false;
    bool m_watch = false;
    bool m_complete = false;
    Status m_status = Unknown;
    bool m_introspected = false;
    quint64 m_generation = 0;   // bumped when service/path/iface/bus change  // the one Introspect of this service/path/iface/bus was sent
    QStringList m_connected;      // D-Bus signal names we listen to
    QString m_connectedService, m_connectedPath, m_connectedIface;
    QDBusServiceWatcher* m_watcher = nullptr;
};
