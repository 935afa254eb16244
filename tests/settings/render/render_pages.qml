// Renders each page, with the stand-ins, to a PNG at a phone's size and pixel ratio (540x960 at 1,
// 1080x2160 at 2; the controller's RenderSize): run by scripts/render-settings, which serves the
// controller and a daemon with apps and a push. The stand-ins are not Silica's look; the pictures
// show layout and texts.
import QtQuick 2.6
import QtTest 1.2
import Sailfish.Silica 1.0
import Nemo.DBus 2.0

ApplicationWindow {
    id: window
    width: 540
    height: 960
    initialPage: Qt.resolvedUrl("../../../settings/pages/main.qml")

    DBusInterface {
        id: world
        service: "org.quelmar.SettingsTest"
        path: "/"
        iface: "org.quelmar.SettingsTest"
    }

    TestCase {
        name: "Render"
        when: windowShown

        function ask(method, args) {
            var call = { done: false, reply: undefined }
            world.typedCall(method, args || [], function (reply) { call.reply = reply; call.done = true },
                            function (name, message) { call.done = true; fail(name + ": " + message) })
            tryVerify(function () { return call.done }, 60000, method)
            return call.reply
        }
        function page() { return window.pageStack.currentPage }
        function settle(name) {
            tryVerify(function () { return page().objectName === name }, 10000, name)
            // Let the page's calls come back and the view lay itself out.
            tryVerify(function () { var m = page().manager; return !m || !m.busy }, 10000)
            wait(500)
        }
        // grabToImage: the offscreen software renderer has no window to grab.
        function save(file) {
            file = file.replace(".png", suffix + ".png")
            var saved = null
            verify(window.grabToImage(function (result) {
                saved = result.saveToFile(dir + "/" + file)
            }), "grabbing " + file)
            tryVerify(function () { return saved !== null }, 10000, "saving " + file)
            verify(saved, "saving " + file)
        }
        property string dir
        property string suffix

        function test_render() {
            dir = ask("RenderDir")
            var size = null
            world.typedCall("RenderSize", [], function (w, h, ratio) { size = [w, h, ratio] })
            tryVerify(function () { return size !== null }, 10000, "RenderSize")
            window.width = size[0]
            window.height = size[1]
            Theme.pixelRatio = size[2]
            suffix = size[0] === 540 ? "" : "-" + size[0]
            settle("statusPage")
            var selfTest = findChild(page(), "selfTest")
            selfTest.start()
            tryVerify(function () { return !selfTest.running }, 40000, "the test push")
            wait(300)
            save("status.png")
            // The lower half, with the test push's steps.
            var flick = findChild(page(), "statusFlickable")
            flick.contentY = Math.max(0, flick.contentHeight - flick.height)
            wait(300)
            save("status-lower.png")
            flick.contentY = 0

            window.pageStack.push(Qt.resolvedUrl("../../../settings/pages/AppsPage.qml"),
                                  { manager: page().manager })
            settle("appsPage")
            save("apps.png")

            var manager = page().manager
            window.pageStack.push(Qt.resolvedUrl("../../../settings/pages/AppPage.qml"),
                                  { manager: manager, token: "tok-chat" })
            settle("appPage")
            tryVerify(function () { return findChild(page(), "messagesList").count > 0 }, 10000)
            wait(300)
            save("app.png")

            var list = findChild(page(), "messagesList")
            var row = null
            for (var i = 0; i < list.contentItem.children.length; ++i) {
                var c = list.contentItem.children[i]
                if (c.objectName && c.objectName.indexOf("push_") === 0) row = c
            }
            mouseClick(row)
            settle("payloadPage")
            save("payload.png")
            window.pageStack.pop()
            window.pageStack.pop()
            window.pageStack.pop()

            window.pageStack.push(Qt.resolvedUrl("../../../settings/pages/ProviderPage.qml"),
                                  { manager: manager })
            settle("providerPage")
            save("provider.png")
            var kind = findChild(page(), "kind")
            mouseClick(kind)
            findChild(page(), "url").text = "https://ntfy.example.org"
            findChild(page(), "username").text = "alice"
            findChild(page(), "password").text = "secret"
            wait(300)
            save("provider-ntfy.png")
            window.pageStack.pop()

            // The server gone and a reconnect that fails: the error in plain words.
            ask("StopServer")
            settle("statusPage")
            findChild(page(), "reconnectMenu").clicked()
            tryVerify(function () { return findChild(page(), "connectionState").value === "Offline" },
                      20000, "Offline")
            wait(500)
            save("status-offline.png")

            // A removal while the server is gone waits for it.
            window.pageStack.push(Qt.resolvedUrl("../../../settings/pages/AppsPage.qml"),
                                  { manager: manager })
            settle("appsPage")
            manager.removeRegistration("tok-notes")
            tryVerify(function () {
                var rows = manager.registrations
                for (var i = 0; i < rows.length; ++i) if (rows[i].removalPending) return true
                return false
            }, 20000, "a removal waiting for the server")
            wait(500)
            save("apps-removing.png")
            window.pageStack.pop()

            ask("StopDaemon")
            settle("statusPage")
            wait(500)
            save("status-stopped.png")
        }
    }
}
