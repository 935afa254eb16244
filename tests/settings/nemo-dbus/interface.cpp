/*
 * Lets QML make D-Bus method calls and receive D-Bus signals on one service, object path and
 * interface on the session or system bus. JS arguments become D-Bus values either by guessing from
 * the JS type or from explicit type tags, and replies and signal arguments are unwrapped into
 * plain QVariants before they reach JS. Nothing touches the bus until componentComplete. From then
 * on, an optional service watcher keeps `status`, and one Introspect call finds the interface's
 * signals; only those with a matching QML function get connected. Changing service, path,
 * interface or bus disconnects the signals and bumps `m_generation`, so a late Introspect answer
 * for the old address is ignored.
 */
#include "interface.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QJSEngine>
#include <QJSValueIterator>
#include <QMetaMethod>
#include <QQmlEngine>
#include <QXmlStreamReader>
#include <QtDebug>

namespace {

// ---- JS to D-Bus ------------------------------------------------------------------------------

// What the real plugin does with an untyped value (QJSValue::toVariant): strings s, booleans b,
// whole numbers that fit i, other numbers d, objects a{sv}, arrays av. The pages type every
// number they send (typedCall), so only the tests rely on the guess.
QVariant from_js(const QJSValue& value) {
    // Each kind is tested in turn, so the first test that matches decides the result.
    if (value.isBool()) return value.toBool();
    if (value.isString()) return value.toString();
    if (value.isNumber()) {
        const double n = value.toNumber();
        // Whole numbers inside the qint32 range become qint32; anything else stays a double. For
        // example 7 becomes i 7, and 2.5 becomes d 2.5.
        if (n == static_cast<double>(static_cast<qint32>(n)) && n >= -2147483648.0 &&
            n <= 2147483647.0) {
            return static_cast<qint32>(n);
        }
        return n;
    }
    // Arrays must be tested before isObject, because a JS array is also an object and would
    // otherwise become a{sv} keyed by index.
    if (value.isArray()) {
        QVariantList list;
        const int n = value.property(QStringLiteral("length")).toInt();
        for (int i = 0; i < n; ++i) list << from_js(value.property(quint32(i)));
        return list;
    }
    if (value.isObject()) {
        QVariantMap map;
        QJSValueIterator it(value);
        while (it.hasNext()) {
            it.next();
            map.insert(it.name(), from_js(it.value()));
        }
        return map;
    }
    // Undefined, null and any other value give an invalid QVariant.
    return QVariant();
}

// A value of an explicit D-Bus type ({type: "s", value: ...}); invalid when the type is not one
// we know.
QVariant typed(const QString& type, const QJSValue& value) {
    if (type == QLatin1String("s")) return value.toString();
    if (type == QLatin1String("b")) return value.toBool();
    if (type == QLatin1String("i")) return value.toInt();
    if (type == QLatin1String("u")) return value.toUInt();
    if (type == QLatin1String("x")) return qlonglong(value.toNumber());
    if (type == QLatin1String("t")) return qulonglong(value.toNumber());
    if (type == QLatin1String("d")) return value.toNumber();
    // The narrowing casts wrap around: value 300 with type "y" becomes 44.
    if (type == QLatin1String("y")) return QVariant::fromValue(uchar(value.toUInt()));
    if (type == QLatin1String("n")) return QVariant::fromValue(short(value.toInt()));
    if (type == QLatin1String("q")) return QVariant::fromValue(ushort(value.toUInt()));
    if (type == QLatin1String("o")) return QVariant::fromValue(QDBusObjectPath(value.toString()));
    if (type == QLatin1String("g")) return QVariant::fromValue(QDBusSignature(value.toString()));
    // A variant's content is guessed with from_js, since the tag says nothing about its inner
    // type.
    if (type == QLatin1String("v")) return QVariant::fromValue(QDBusVariant(from_js(value)));
    if (type == QLatin1String("as")) return from_js(value).toStringList();
    // A value that does not convert to a map gives an empty map rather than failing.
    if (type == QLatin1String("a{sv}")) return from_js(value).toMap();
    // Callers treat an invalid result as an unsupported type.
    return QVariant();
}

// ---- D-Bus to JS ------------------------------------------------------------------------------

QVariant plain(const QVariant& value);

// Walks one D-Bus argument recursively. Structures become lists just as arrays do, so JS sees a
// struct (is) as [number, string].
QVariant parse(const QDBusArgument& arg) {
    switch (arg.currentType()) {
        case QDBusArgument::BasicType:
        case QDBusArgument::VariantType:
            // Basic and variant values may still hold wrappers such as QDBusObjectPath, so they go
            // through plain.
            return plain(arg.asVariant());
        case QDBusArgument::ArrayType: {
            QVariantList list;
            arg.beginArray();
            while (!arg.atEnd()) list << parse(arg);
            arg.endArray();
            return list;
        }
        case QDBusArgument::StructureType: {
            QVariantList list;
            arg.beginStructure();
            while (!arg.atEnd()) list << parse(arg);
            arg.endStructure();
            return list;
        }
        case QDBusArgument::MapType: {
            QVariantMap map;
            arg.beginMap();
            while (!arg.atEnd()) {
                arg.beginMapEntry();
                QVariant key = parse(arg);
                QVariant value = parse(arg);
                arg.endMapEntry();
                // Map keys are turned into strings, so a key 5 becomes "5", and a later duplicate
                // key overwrites an earlier one.
                map.insert(key.toString(), value);
            }
            arg.endMap();
            return map;
        }
        default:
            return QVariant();
    }
}

// Turns D-Bus wrapper types into values JS can use. Object paths and signatures become strings,
// and variants are unwrapped. Lists, maps and QDBusArgument contents are converted element by
// element. Anything else is returned unchanged.
QVariant plain(const QVariant& value) {
    const int type = value.userType();
    if (type == qMetaTypeId<QDBusArgument>()) return parse(value.value<QDBusArgument>());
    if (type == qMetaTypeId<QDBusVariant>()) return plain(value.value<QDBusVariant>().variant());
    if (type == qMetaTypeId<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    if (type == qMetaTypeId<QDBusSignature>()) return value.value<QDBusSignature>().signature();
    if (type == QMetaType::QVariantList) {
        QVariantList out;
        for (const QVariant& v : value.toList()) out << plain(v);
        return out;
    }
    if (type == QMetaType::QVariantMap) {
        QVariantMap out;
        const QVariantMap in = value.toMap();
        for (auto it = in.begin(); it != in.end(); ++it) out.insert(it.key(), plain(it.value()));
        return out;
    }
    return value;
}

// How long a call may take: QtDBus's default (25 s), as on the phone, unless the tests shorten
// it to see a daemon that does not answer without waiting that long.
int call_timeout() {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("NEMO_DBUS_STANDIN_TIMEOUT_MS", &ok);
    // -1 makes QtDBus use its default. An unset, non-numeric, zero or negative value also gives
    // -1.
    return ok && ms > 0 ? ms : -1;
}

void report_if_thrown(const QJSValue& result, const char* what) {
    // QJSValue::call returns an error value, not an exception, when the JS function throws, so the
    // error is only logged.
    if (result.isError()) qWarning().noquote() << what << "threw:" << result.toString();
}

QString signal_for(const QByteArray& function) {
    QString name = QString::fromLatin1(function);
    // "fooBar" becomes "FooBar", so functions named fooBar and FooBar both map to the D-Bus signal
    // FooBar.
    if (!name.isEmpty()) name[0] = name[0].toUpper();
    return name;
}

}  // namespace

DeclarativeDBusInterface::DeclarativeDBusInterface(QObject* parent) : QObject(parent) {}

QDBusConnection DeclarativeDBusInterface::connection() const {
    // Any bus type other than SystemBus means the session bus.
    return m_bus == DeclarativeDBus::SystemBus ? QDBusConnection::systemBus()
                                               : QDBusConnection::sessionBus();
}

void DeclarativeDBusInterface::setService(const QString& s) {
    if (s == m_service) return;
    m_service = s;
    emit serviceChanged();
    // updateWatch comes first, so the status for the new name is settled before resetSignals
    // checks it.
    updateWatch();
    resetSignals();
}

void DeclarativeDBusInterface::setPath(const QString& p) {
    if (p == m_path) return;
    m_path = p;
    emit pathChanged();
    resetSignals();
}

void DeclarativeDBusInterface::setIface(const QString& i) {
    if (i == m_iface) return;
    m_iface = i;
    emit ifaceChanged();
    resetSignals();
}

void DeclarativeDBusInterface::setBus(DeclarativeDBus::BusType b) {
    if (b == m_bus) return;
    // This must run before m_bus changes, because disconnectSignals uses connection(), and the
    // signals are connected on the old bus.
    disconnectSignals();
    m_bus = b;
    emit busChanged();
    updateWatch();
    resetSignals();
}

void DeclarativeDBusInterface::setSignalsEnabled(bool on) {
    if (on == m_signalsEnabled) return;
    m_signalsEnabled = on;
    emit signalsEnabledChanged();
    if (on) {
        introspectIfDue();
    } else {
        // Clearing m_introspected makes re-enabling introspect again instead of assuming the
        // signals are still connected.
        disconnectSignals();
        m_introspected = false;
    }
}

void DeclarativeDBusInterface::setWatchServiceStatus(bool on) {
    if (on == m_watch) return;
    m_watch = on;
    emit watchServiceStatusChanged();
    // Switching watching off makes the status Available, which may make introspection due now.
    updateWatch();
    introspectIfDue();
}

void DeclarativeDBusInterface::componentComplete() {
    // Before this point updateWatch and introspectIfDue return at once, so properties that QML
    // sets while building the object cause no bus traffic.
    m_complete = true;
    updateWatch();
    introspectIfDue();
}

void DeclarativeDBusInterface::setStatus(Status s) {
    if (s == m_status) return;
    m_status = s;
    emit statusChanged();
    // A service that appears (or comes back) gets introspected, if signals are wanted and not yet
    // set up.
    if (s == Available) introspectIfDue();
}

void DeclarativeDBusInterface::updateWatch() {
    if (!m_complete) return;
    // Deleting the old watcher also deletes its pending NameHasOwner watcher (its child), so an
    // answer about the old name never arrives.
    delete m_watcher;
    m_watcher = nullptr;
    if (!m_watch) {
        // Not watched: the service counts as there.
        setStatus(Available);
        return;
    }
    setStatus(Unknown);
    // With no service name, the status stays Unknown and nothing is watched.
    if (m_service.isEmpty()) return;
    m_watcher = new QDBusServiceWatcher(m_service, connection(),
                                        QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &DeclarativeDBusInterface::onOwnerChanged);
    // The first answer comes from the bus, asynchronously; a change seen before it wins.
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << m_service;
    auto* watch = new QDBusPendingCallWatcher(connection().asyncCall(ask), m_watcher);
    connect(watch, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* w) {
                QDBusPendingReply<bool> reply = *w;
                w->deleteLater();
                // An owner change that arrived first has already moved the status off Unknown, and
                // then this answer is dropped. On an error the status stays Unknown.
                if (m_status == Unknown && !reply.isError()) {
                    setStatus(reply.value() ? Available : Unavailable);
                }
            });
}

void DeclarativeDBusInterface::onOwnerChanged(const QString&, const QString&,
                                              const QString& newOwner) {
    // An empty new owner means the name was released.
    setStatus(newOwner.isEmpty() ? Unavailable : Available);
}

void DeclarativeDBusInterface::disconnectSignals() {
    for (const QString& name : qAsConst(m_connected)) {
        // The address recorded when connecting is used, since service, path or interface may have
        // changed since then.
        connection().disconnect(m_connectedService, m_connectedPath, m_connectedIface, name, this,
                                SLOT(onSignal(QDBusMessage)));
    }
    m_connected.clear();
}

void DeclarativeDBusInterface::resetSignals() {
    disconnectSignals();
    m_introspected = false;
    // The generation is checked when the Introspect answer comes back, so an answer for the
    // previous address is not acted on.
    ++m_generation;
    introspectIfDue();
}

void DeclarativeDBusInterface::introspectIfDue() {
    if (!m_complete || !m_signalsEnabled || m_introspected) return;
    if (m_service.isEmpty() || m_path.isEmpty() || m_iface.isEmpty()) return;
    // While watching, introspection waits until the service is known to be there; setStatus calls
    // back here once it is Available.
    if (m_watch && m_status != Available) return;
    // Made once: from here on it counts as done, whatever its answer.
    m_introspected = true;
    QDBusMessage ask = QDBusMessage::createMethodCall(
        m_service, m_path, QStringLiteral("org.freedesktop.DBus.Introspectable"),
        QStringLiteral("Introspect"));
    auto* watcher =
        new QDBusPendingCallWatcher(connection().asyncCall(ask, call_timeout()), this);
    const quint64 generation = m_generation;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                QDBusPendingReply<QString> reply = *w;
                // No error path: a failed Introspect leaves the signals unconnected.
                if (reply.isError() || generation != m_generation) return;
                onIntrospected(reply.value());
            });
}

void DeclarativeDBusInterface::onIntrospected(const QString& xml) {
    // The signals iface has, by the introspection data.
    QStringList signalNames;
    QXmlStreamReader reader(xml);
    bool inIface = false;
    while (!reader.atEnd()) {
        reader.readNext();
        // Only signal elements inside the interface element whose name equals m_iface are
        // collected; other interfaces in the same XML are skipped.
        if (reader.isStartElement() && reader.name() == QLatin1String("interface")) {
            inIface = reader.attributes().value(QLatin1String("name")) == m_iface;
        } else if (reader.isEndElement() && reader.name() == QLatin1String("interface")) {
            inIface = false;
        } else if (inIface && reader.isStartElement() &&
                   reader.name() == QLatin1String("signal")) {
            signalNames << reader.attributes().value(QLatin1String("name")).toString();
        }
    }
    // Only functions declared in QML handle signals: fooBar (or FooBar) for FooBar.
    const QMetaObject* meta = metaObject();
    for (const QString& name : qAsConst(signalNames)) {
        bool handled = false;
        // Starting after staticMetaObject's methods skips this C++ class's own methods, so only
        // functions that QML added to the derived type count.
        for (int i = staticMetaObject.methodCount(); i < meta->methodCount() && !handled; ++i) {
            QMetaMethod method = meta->method(i);
            if (method.methodType() != QMetaMethod::Method &&
                method.methodType() != QMetaMethod::Slot) {
                continue;
            }
            handled = signal_for(method.name()) == name;
        }
        // Signals already connected are skipped, so a name is never connected twice.
        if (!handled || m_connected.contains(name)) continue;
        // A failed connect leaves the name out of m_connected, so disconnectSignals never tries to
        // undo it.
        if (connection().connect(m_service, m_path, m_iface, name, this,
                                 SLOT(onSignal(QDBusMessage)))) {
            m_connected << name;
        }
    }
    // Recorded even when no signal was connected, so the address is available for
    // disconnectSignals later.
    m_connectedService = m_service;
    m_connectedPath = m_path;
    m_connectedIface = m_iface;
}

void DeclarativeDBusInterface::onSignal(const QDBusMessage& message) {
    QByteArray function = message.member().toLatin1();
    if (function.isEmpty()) return;
    // The lookup uses the member name with its first letter lowered: the signal "FooBar" calls a
    // QML function named fooBar.
    function[0] = char(QChar::fromLatin1(function[0]).toLower().toLatin1());
    const QMetaObject* meta = metaObject();
    for (int i = staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        QMetaMethod method = meta->method(i);
        if (method.name() != function) continue;
        QVariantList args;
        for (const QVariant& a : message.arguments()) args << plain(a);
        while (args.size() < method.parameterCount()) args << QVariant();
        QGenericArgument g[4];
        // At most four parameters get the QVariant arguments; QMetaMethod::invoke takes a fixed
        // list of generic arguments.
        for (int k = 0; k < method.parameterCount() && k < 4; ++k) {
            g[k] = Q_ARG(QVariant, args[k]);
        }
        // A direct connection runs the QML function synchronously, inside this slot.
        method.invoke(this, Qt::DirectConnection, g[0], g[1], g[2], g[3]);
        return;
    }
}

void DeclarativeDBusInterface::send(const QDBusMessage& message, const QJSValue& callback,
                                    const QJSValue& errorCallback) {
    auto* watcher =
        new QDBusPendingCallWatcher(connection().asyncCall(message, call_timeout()), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, callback, errorCallback](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                QDBusMessage reply = w->reply();
                // Without an owning JS engine (an object not created from QML or JS), neither
                // callback can run and the reply is dropped.
                QJSEngine* engine = qjsEngine(this);
                if (!engine) return;
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    if (errorCallback.isCallable()) {
                        // The error callback receives the D-Bus error name and then the message
                        // text.
                        report_if_thrown(
                            QJSValue(errorCallback)
                                .call({QJSValue(reply.errorName()), QJSValue(reply.errorMessage())}),
                            "error callback");
                    } else {
                        qWarning().noquote() << "D-Bus call failed:" << reply.errorName()
                                             << reply.errorMessage();
                    }
                    return;
                }
                // A successful reply with no callable callback is simply discarded.
                if (!callback.isCallable()) return;
                QJSValueList args;
                for (const QVariant& a : reply.arguments()) {
                    // Each reply argument becomes one callback argument, so a reply (si) calls
                    // callback(string, number).
                    args << engine->toScriptValue(plain(a));
                }
                report_if_thrown(QJSValue(callback).call(args), "callback");
            });
}

void DeclarativeDBusInterface::call(const QString& method, const QJSValue& arguments,
                                    const QJSValue& callback, const QJSValue& errorCallback) {
    QDBusMessage message = QDBusMessage::createMethodCall(m_service, m_path, m_iface, method);
    // An array supplies one argument per element, e.g. [1, "a"] sends an i and then an s. Any
    // other value except undefined and null is sent as a single argument.
    if (arguments.isArray()) {
        const int n = arguments.property(QStringLiteral("length")).toInt();
        for (int i = 0; i < n; ++i) message << from_js(arguments.property(quint32(i)));
    } else if (!arguments.isUndefined() && !arguments.isNull()) {
        message << from_js(arguments);
    }
    send(message, callback, errorCallback);
}

bool DeclarativeDBusInterface::typedCall(const QString& method, const QJSValue& arguments,
                                         const QJSValue& callback,
                                         const QJSValue& errorCallback) {
    QDBusMessage message = QDBusMessage::createMethodCall(m_service, m_path, m_iface, method);
    QJSValueList items;
    // A bare object is treated as a one-item list. A value that is neither an array nor an object
    // sends the call with no arguments.
    if (arguments.isArray()) {
        const int n = arguments.property(QStringLiteral("length")).toInt();
        for (int i = 0; i < n; ++i) items << arguments.property(quint32(i));
    } else if (arguments.isObject()) {
        items << arguments;
    }
    for (const QJSValue& item : items) {
        // Each item is {type, value}. For example {type: "u", value: 5} appends a uint32 5.
        const QString type = item.property(QStringLiteral("type")).toString();
        QVariant value = typed(type, item.property(QStringLiteral("value")));
        if (!value.isValid()) {
            qWarning().noquote() << "typedCall" << method << ": unsupported type" << type;
            // A single unsupported type aborts the whole call before anything is sent; the false
            // return tells the page.
            return false;
        }
        message << value;
    }
    send(message, callback, errorCallback);
    // true only means the call was handed to the bus; the reply arrives later through the
    // callbacks.
    return true;
}
