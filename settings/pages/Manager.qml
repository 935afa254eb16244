// The daemon as the pages see it: org.quelmar.Manager1 on the session bus, what it last said,
// and the calls the pages make. One instance lives on the first page and is handed to the others.
//
// Every answer replaces what was shown; a failed call never empties a list, it sets `failure`
// (the D-Bus error), which the pages show with a way to try again (`refresh`). The daemon's
// change signals and its coming and going on the bus refresh what they concern.
import QtQuick 2.6
import Nemo.DBus 2.0

Item {
    id: manager

    // The daemon's name is on the bus (it runs); false while that is unknown or when it stopped.
    readonly property bool running: bus.status === DBusInterface.Available
    readonly property bool stopped: bus.status === DBusInterface.Unavailable

    // Manager1's answers; `loaded` once the first round of them came back.
    property bool loaded
    property int connection: -1          // Status: 0 unknown, 1 idle, 2 online, 3 offline
    property string lastError
    // What kind of failure lastError is (the daemon's ErrorKind): "" when healthy, else one of
    // unreachable, timeout, network, tls, login, refused, server, other.
    property string lastErrorKind
    property date errorSeen              // when this page first saw lastError
    property var provider: ({})
    property bool recordPayloads
    property var activity: []
    property var registrations: []
    property bool registrationsLoaded    // registrations holds an answer, not a default
    // The apps that use push: a registration the user removed while the server could not be
    // told (removalPending) is on its way out, not in use.
    readonly property int appsInUse: {
        var n = 0
        for (var i = 0; i < registrations.length; ++i) if (!registrations[i].removalPending) ++n
        return n
    }

    // The last call that failed (empty when the last one of each kind worked), and its D-Bus
    // error name: org.freedesktop.DBus.Error.ServiceUnknown when the daemon cannot be started,
    // NoReply or TimedOut when it did not answer in time.
    property string failure
    property string failureName
    property int pending                 // calls under way
    readonly property bool busy: pending > 0

    // MessagesChanged for one registration.
    signal appMessagesChanged(string token)

    DBusInterface {
        id: bus
        bus: DBus.SessionBus
        service: "org.quelmar.Manager"
        path: "/org/quelmar/Manager"
        iface: "org.quelmar.Manager1"
        watchServiceStatus: true

        // The daemon started or stopped: what it holds may have changed with it, and what it
        // said before it stopped is no longer true.
        onStatusChanged: {
            if (status === DBusInterface.Available) {
                manager.refresh()
            } else if (status === DBusInterface.Unavailable) {
                manager.loaded = false
                manager.registrationsLoaded = false
                manager.registrations = []
            }
        }
    }

    // The change signals, on an interface of their own: the daemon's StatusChanged arrives as
    // statusChanged(), which on `bus` would stand beside the change signal of its `status`.
    //
    // Nemo.DBus connects an interface's signals only after one Introspect of the daemon, made
    // when the interface is created, and never tries again: if the daemon was not there (not yet
    // started, stopped, or too slow to answer), the page would never hear of a change. So the
    // interface is made anew whenever the page asks the daemon for everything again (refresh):
    // when the daemon appears, and on Start or Try again.
    Loader {
        id: changes
        active: false
        sourceComponent: Component {
            DBusInterface {
                bus: DBus.SessionBus
                service: "org.quelmar.Manager"
                path: "/org/quelmar/Manager"
                iface: "org.quelmar.Manager1"
                signalsEnabled: true

                function registrationsChanged() { manager.refreshRegistrations() }
                function statusChanged() { manager.refreshStatus() }
                function messagesChanged(token) {
                    manager.appMessagesChanged(token)
                    manager.refreshRegistrations()
                    manager.refreshActivity()
                }
                function settingsChanged() { manager.refreshSettings() }
            }
        }
    }
    function _listen() {
        changes.active = false
        changes.active = true
        settle.restart()
    }
    // The new interface's signals are connected only once its Introspect is answered, which
    // races the answers of refresh(): a change in between (a daemon that comes up and goes
    // Online within milliseconds) would be missed for good. Asking once more a moment later,
    // when the signals are surely connected, closes that window. Only after a refresh that was
    // answered: a daemon that does not answer is asked again by the user (Try again).
    Timer {
        id: settle
        interval: 1500
        onTriggered: {
            if (manager.pending > 0 || manager.failure !== "") return
            manager.refreshStatus()
            manager.refreshSettings()
            manager.refreshRegistrations()
            manager.refreshActivity()
        }
    }

    // One entry per method whose last call failed, so that an answer to one method never hides
    // the failure of another.
    property var _failures: ({})
    function _note(method, name, message) {
        var next = {}
        for (var k in _failures) if (k !== method) next[k] = _failures[k]
        if (name !== null) next[method] = { name: name || "", message: message || name || method }
        _failures = next
        var first = null
        for (k in next) { first = next[k]; break }
        failure = first ? first.message : ""
        failureName = first ? first.name : ""
    }
    function _call(method, args, onReply) {
        pending++
        bus.typedCall(method, args, function () {
            manager.pending--
            manager._note(method, null)
            if (onReply) onReply.apply(null, arguments)
        }, function (name, message) {
            manager.pending--
            manager._note(method, name, message)
        })
    }

    // A failure of the push server's connection, or a refused switch, in plain words by its kind
    // (ErrorKind's); the pages show the daemon's own text below it.
    function errorText(kind) {
        switch (kind) {
        case "login":
            //% "The push server did not accept the login. Check the user name and password."
            return qsTrId("settings-quelmar-la-error_login")
        case "timeout":
            //% "The push server did not answer."
            return qsTrId("settings-quelmar-la-error_no_answer")
        case "unreachable":
            //% "The push server cannot be reached."
            return qsTrId("settings-quelmar-la-error_unreachable")
        case "tls":
            //% "The push server's secure connection could not be checked."
            return qsTrId("settings-quelmar-la-error_tls")
        case "refused":
            //% "The push server refused the connection."
            return qsTrId("settings-quelmar-la-error_refused")
        case "server":
            //% "The push server is unavailable or ended the connection."
            return qsTrId("settings-quelmar-la-error_server")
        case "address":
            //% "The server address is not valid."
            return qsTrId("settings-quelmar-la-error_address")
        case "service":
            //% "The push service did not answer in time."
            return qsTrId("settings-quelmar-la-error_service")
        }
        //% "The connection to the push server broke off."
        return qsTrId("settings-quelmar-la-error_other")
    }

    // Everything again, with the change signals listened to anew first, so that a change after
    // these answers is heard.
    function refresh() {
        _listen()
        refreshStatus()
        refreshSettings()
        refreshRegistrations()
        refreshActivity()
    }
    function refreshStatus() {
        _call("Status", [], function (code) { manager.connection = code; manager.loaded = true })
        _call("ErrorMessage", [], function (text) {
            if (text !== manager.lastError && text.length > 0) manager.errorSeen = new Date()
            manager.lastError = text
        })
        _call("ErrorKind", [], function (kind) { manager.lastErrorKind = kind })
    }
    function refreshSettings() {
        _call("Provider", [], function (p) { manager.provider = p })
        _call("RecordPayloads", [], function (on) { manager.recordPayloads = on })
    }
    function refreshRegistrations() {
        _call("ListRegistrations", [], function (rows) {
            manager.registrations = rows
            manager.registrationsLoaded = true
        })
    }
    function refreshActivity() {
        _call("Activity", [], function (counts) { manager.activity = counts })
    }

    function reconnect() { _call("Reconnect", []) }
    function setRecordPayloads(on) { _call("SetRecordPayloads", [{ type: "b", value: on }]) }
    function removeRegistration(token) {
        _call("RemoveRegistration", [{ type: "s", value: token }])
    }
    function clearMessages(token) { _call("ClearMessages", [{ type: "s", value: token }]) }

    // The calls whose answer only one page wants: onReply(answer), onError(name, message).
    function listMessages(token, onReply, onError) {
        bus.typedCall("ListMessages", [{ type: "s", value: token }], onReply, onError)
    }
    function messagePayload(token, id, onReply, onError) {
        bus.typedCall("MessagePayload", [{ type: "s", value: token }, { type: "s", value: id }],
                      onReply, onError)
    }
    // onReply(kind, message): both empty when the daemon switched; else what kind of refusal it
    // is (as ErrorKind's) and the daemon's own text.
    function setProvider(kind, url, username, password, keepPassword, onReply, onError) {
        bus.typedCall("SwitchProvider", [
            { type: "s", value: kind }, { type: "s", value: url },
            { type: "s", value: username }, { type: "s", value: password },
            { type: "b", value: keepPassword }
        ], onReply, onError)
    }
    // onReply(steps): one {step, ok, seconds, detail} per step taken.
    function selfTest(onReply, onError) {
        bus.typedCall("SelfTest", [], onReply, onError)
    }

    Component.onCompleted: refresh()
}
