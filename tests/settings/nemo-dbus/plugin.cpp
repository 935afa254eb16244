// The Nemo.DBus 2.0 stand-in's QML plugin: the types DBus (the bus enumeration) and
// DBusInterface.
//
// It also does the one thing of the phone's Settings app that the pages need to show their
// texts: loading the page's translation catalog (the compiled .qm named by
// QUELMAR_SETTINGS_CATALOG), as the Settings app does for the entry's "translation_catalog".
// Without it qsTrId would show the text ids.
#include <QCoreApplication>
#include <QQmlExtensionPlugin>
#include <QTranslator>
#include <QtQml>

#include "interface.hpp"

class NemoDBusStandIn : public QQmlExtensionPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

  public:
    void registerTypes(const char* uri) override {
        qmlRegisterUncreatableType<DeclarativeDBus>(uri, 2, 0, "DBus",
                                                    "DBus holds the bus types only");
        qmlRegisterType<DeclarativeDBusInterface>(uri, 2, 0, "DBusInterface");
    }

    void initializeEngine(QQmlEngine* engine, const char* uri) override {
        QQmlExtensionPlugin::initializeEngine(engine, uri);
        static bool loaded = false;
        const QString catalog = qEnvironmentVariable("QUELMAR_SETTINGS_CATALOG");
        if (loaded || catalog.isEmpty()) return;
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(catalog)) {
            QCoreApplication::installTranslator(translator);
            loaded = true;
        } else {
            qWarning().noquote() << "could not load the catalog" << catalog;
        }
    }
};

#include "plugin.moc"
