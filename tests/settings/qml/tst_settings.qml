// The settings page driven as a user would, against the real daemon; run one function at a time
// by tests/integration/test_settings_page.py, which serves the controller (`world`) that changes
// the world around the page and tells what the daemon holds.
import QtQuick 2.6
import QtTest 1.2
import Sailfish.Silica 1.0
import Nemo.DBus 2.0

ApplicationWindow {
    id: window
    initialPage: Qt.resolvedUrl("../../../settings/pages/main.qml")

    DBusInterface {
        id: world
        service: "org.quelmar.SettingsTest"
        path: "/"
        iface: "org.quelmar.SettingsTest"
    }

    TestCase {
        name: "Settings"
        when: windowShown

        // ---- helpers ---------------------------------------------------------------------

        // Calls the controller and waits for its answer.
        function ask(method, args) {
            var call = { done: false, reply: undefined, error: "" }
            world.typedCall(method, args || [], function (reply) {
                // Several out arguments come as an array.
                call.reply = arguments.length > 1 ? Array.prototype.slice.call(arguments) : reply
                call.done = true
            }, function (name, message) {
                call.error = name + ": " + message
                call.done = true
            })
            tryVerify(function () { return call.done }, 60000, "the controller's " + method)
            if (call.error) fail(method + ": " + call.error)
            return call.reply
        }
        function s(v) { return { type: "s", value: v } }
        function b(v) { return { type: "b", value: v } }

        function page() { return window.pageStack.currentPage }
        function item(name) {
            var found = findChild(page(), name)
            verify(found, "no item " + name + " on " + page().objectName)
            return found
        }
        // Waits until the item `name` of the current page has `property` == `value`; fails
        // saying what it has instead.
        function shows(name, property, value, timeout) {
            var deadline = Date.now() + (timeout || 20000)
            var found = null
            while (Date.now() < deadline) {
                found = findChild(page(), name)
                if (found && found[property] === value) return found
                wait(50)
            }
            fail(name + "." + property + " is " + (found ? JSON.stringify(found[property]) : "(no item)")
                 + ", not " + JSON.stringify(value))
        }
        function showsItem(name, timeout) {
            tryVerify(function () {
                var found = findChild(page(), name)
                return found && found.visible
            }, timeout || 20000, name + " is shown")
            return findChild(page(), name)
        }
        function goesAway(name, timeout) {
            tryVerify(function () {
                var found = findChild(page(), name)
                return !found || !found.visible
            }, timeout || 20000, name + " goes away")
        }
        function click(name) {
            var target = showsItem(name)
            verify(target.enabled, name + " is enabled")
            mouseClick(target)
        }
        // A pull-down or context menu item: the stand-in's menus are pressed directly.
        function choose(name) {
            var target = item(name)
            verify(target.enabled, name + " is enabled")
            target.clicked()
        }
        function openApps() {
            click("appsEntry")
            pushed("appsPage")
        }
        function longPress(target) {
            mousePress(target)
            wait(1000)
            mouseRelease(target)
        }
        // Waits for the page; every page shows where it is scrolled to, as Silica pages do.
        function pushed(objectName) {
            tryVerify(function () { return page().objectName === objectName }, 10000,
                      objectName + " is shown")
            verify(findScrollDecorator(page()), objectName + " has a scroll decorator")
        }
        function findScrollDecorator(item) {
            if (item.flickable !== undefined && item.flickable) return item
            var kids = item.children || []
            for (var i = 0; i < kids.length; ++i) {
                var found = findScrollDecorator(kids[i])
                if (found) return found
            }
            return null
        }
        // The texts the item shows, as the user sees them: visible, not faded out.
        function visibleTexts(item) {
            var out = []
            if (!item.visible || item.opacity === 0) return out
            if (item.text !== undefined && item.font !== undefined && item.text.length > 0)
                out.push(item.text)
            for (var i = 0; i < item.children.length; ++i)
                out = out.concat(visibleTexts(item.children[i]))
            return out
        }
        // A BusyIndicator that stopped leaves no empty band: it is hidden, not just faded out.
        function noIdleBusyBand(name) {
            var busy = item(name)
            tryVerify(function () { return !busy.running }, 20000, name + " stops")
            verify(!busy.visible, name + " is hidden once it stopped")
        }
        // The label shows its text as plain text: as wide as the same text in a Text that is
        // told it is plain (markup rendered as rich text takes the width of what is left).
        function showsAsPlainText(label) {
            var plain = Qt.createQmlObject("import QtQuick 2.6; Text { textFormat: Text.PlainText }",
                                           window)
            plain.font = label.font
            plain.text = label.text
            var wide = plain.implicitWidth
            plain.destroy()
            verify(label.implicitWidth >= wide - 1,
                   label.objectName + " shows '" + label.text + "' as plain text ("
                   + label.implicitWidth + " < " + wide + ")")
        }

        // ---- the scenarios -----------------------------------------------------------------

        function test_the_dbus_stand_in_converts_as_the_phone_does() {
            var got = { done: false }
            function wait_for(call) {
                tryVerify(function () { return got.done }, 10000, call)
                got.done = false
                return got.value
            }
            function store() { got.value = arguments.length > 1 ? Array.prototype.slice.call(arguments) : arguments[0]; got.done = true }
            // call(): strings s, booleans b, whole numbers i, others d, objects a{sv}, arrays
            // av; one value alone or none at all.
            world.call("Signature", ["x", true, 3, 2.5, { a: "b", n: 1 }, [1, "two"]], store)
            compare(wait_for("call"), "sbida{sv}av")
            world.call("Signature", "alone", store)
            compare(wait_for("one value"), "s")
            world.call("Signature", undefined, store)
            compare(wait_for("no value"), "")
            // typedCall(): the types given.
            world.typedCall("Signature", [{ type: "i", value: 3 }, { type: "x", value: 5 },
                                          { type: "u", value: 6 }, { type: "as", value: ["a"] },
                                          { type: "a{sv}", value: { k: "v" } }], store)
            compare(wait_for("typedCall"), "ixuasa{sv}")
            // Answers: dictionaries as objects (variants unwrapped), arrays as arrays, 64-bit
            // integers as numbers, several out arguments as several callback arguments.
            world.call("Values", [], store)
            var v = wait_for("Values")
            compare(v.length, 5)
            compare(v[0].s, "text")
            compare(v[0].b, true)
            compare(v[0].u, 7)
            compare(v[0].x, 1099511627776)
            compare(JSON.stringify(v[0].v), "[1,2]")
            compare(JSON.stringify(v[1]), '[{"n":1},{"n":2}]')
            compare(v[2], -5)
            compare(JSON.stringify(v[3]), '["a","b"]')
            // Errors: the D-Bus error name and message.
            world.call("NoSuchMethod", [], store, function (name, message) {
                got.value = [name, message]
                got.done = true
            })
            var e = wait_for("an error")
            compare(e[0], "org.freedesktop.DBus.Error.UnknownMethod")
            verify(e[1].indexOf("NoSuchMethod") >= 0, e[1])
        }

        function test_status_follows_the_push_server() {
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            shows("connectionState", "value", "Online")
            goesAway("lastError")
            verify(item("providerInUse").value === "Default push server")

            // The server closes the session: the daemon waits to connect again.
            ask("StopServer")
            shows("connectionState", "value", "Connecting")
            // Reconnect now, with the server still gone: the attempt fails, and the page says
            // why in plain words, with the daemon's own text.
            choose("reconnectMenu")
            shows("connectionState", "value", "Offline")
            var status = ask("DaemonStatus")
            compare(status[0], 3)
            verify(status[1].length > 0)
            var detail = showsItem("lastErrorDetail")
            verify(detail.text.indexOf(status[1]) >= 0, detail.text + " shows " + status[1])
            compare(showsItem("lastError").text, "The push server cannot be reached.")

            ask("StartServer")
            choose("reconnectMenu")
            shows("connectionState", "value", "Online")
            goesAway("lastError")
        }

        function test_registering_app_appears() {
            openApps()
            showsItem("noApps")
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            ask("RegisterApp", [s("org.example.Notes"), s("tok-notes"), s("")])
            var chat = showsItem("app_tok-chat")
            var notes = showsItem("app_tok-notes")
            goesAway("noApps")
            compare(findChild(chat, "appTitle").text, "Chat")
            compare(findChild(notes, "appTitle").text, "org.example.Notes")
            // Chat has a service file: the phone starts it for a push; Notes only gets them
            // while it runs. Neither has received a push.
            compare(findChild(chat, "appDetails").text,
                    "The phone starts it for a push · 0 kept, 0 in all")
            compare(findChild(notes, "appDetails").text,
                    "Gets pushes only while it runs · 0 kept, 0 in all")
            compare(JSON.stringify(ask("DaemonTokens").sort()), '["tok-chat","tok-notes"]')
        }

        function test_remove_unregisters_after_the_remorse() {
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            ask("RegisterApp", [s("org.example.Notes"), s("tok-notes"), s("Notes")])
            openApps()
            var row = showsItem("app_tok-chat")
            longPress(row)
            var remove = showsItem("removeMenu")
            remove.clicked()
            var remorse = findChild(row, "remorse")
            verify(remorse.pending, "the remorse timer runs")
            // Nothing happens before the timer is up.
            wait(2000)
            compare(JSON.stringify(ask("DaemonTokens").sort()), '["tok-chat","tok-notes"]')
            verify(findChild(page(), "app_tok-chat"))
            // Then the daemon unregisters it, and the row goes with the change signal.
            goesAway("app_tok-chat", 20000)
            compare(JSON.stringify(ask("DaemonTokens")), '["tok-notes"]')
            verify(showsItem("app_tok-notes"))
        }

        function test_push_arrives_and_its_payload_opens() {
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            // A push while the contents are not kept.
            var early = ask("Push", [s("org.example.Chat"), s("tok-chat"), s("not kept")])
            // Keep the contents: the switch, as the user turns it on.
            var keep = showsItem("recordPayloads")
            shows("recordPayloads", "enabled", true)
            compare(keep.checked, false)
            mouseClick(keep)
            shows("recordPayloads", "checked", true)

            openApps()
            mouseClick(showsItem("app_tok-chat"))
            pushed("appPage")
            verify(item("endpoint").text.indexOf("http://127.0.0.1:") === 0, item("endpoint").text)
            click("copyEndpoint")
            compare(Clipboard.text, item("endpoint").text)
            // "Copied" says so for a moment, then the button offers to copy again.
            shows("copyEndpoint", "text", "Copied")
            shows("copyEndpoint", "text", "Copy to clipboard", 10000)

            var id = ask("Push", [s("org.example.Chat"), s("tok-chat"), s("hello from the server")])
            tryCompare(findChild(page(), "messagesList"), "count", 2, 20000)
            var row = showsItem("push_" + id)
            tryCompare(findChild(row, "taken"), "text", "Taken by the app", 20000)
            mouseClick(row)
            pushed("payloadPage")
            shows("payloadText", "text", "hello from the server")
            goesAway("payloadExplanation")
            noIdleBusyBand("payloadBusy")
            window.pageStack.pop()
            pushed("appPage")

            // The push from before says why its content cannot be shown.
            mouseClick(showsItem("push_" + early))
            pushed("payloadPage")
            shows("payloadExplanation", "text", "The content of this push was not kept. "
                  + "Turn on keeping the contents of pushes to see those of the next ones.")
            goesAway("payloadText")
            window.pageStack.pop()

            // The first page counts both pushes among the last 24 hours.
            window.pageStack.pop()
            window.pageStack.pop()
            pushed("statusPage")
            shows("activityTotal", "text", "Pushes: 2")

            // Clear history empties the app's list in the daemon and on the page, counts
            // included.
            openApps()
            mouseClick(showsItem("app_tok-chat"))
            pushed("appPage")
            tryCompare(findChild(page(), "messagesList"), "count", 2, 20000)
            // After a remorse: nothing is cleared while it runs.
            choose("clearMenu")
            verify(item("clearRemorse").pending, "the remorse runs")
            wait(2000)
            compare(findChild(page(), "messagesList").count, 2)
            showsItem("noPushes", 20000)
            window.pageStack.pop()
            window.pageStack.pop()
            shows("activityTotal", "text", "Pushes: 0")
        }

        function test_refused_switch_shows_why_and_changes_nothing() {
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            ask("RequireNtfyLogin", [s("Basic " + Qt.btoa("alice:right"))])
            var url = ask("ServerUrl")
            choose("providerMenu")
            pushed("providerPage")
            goesAway("switchWarning")
            // Nothing changed yet: nothing to switch.
            goesAway("switchButton")
            mouseClick(item("kind"))
            compare(item("kind").value, "My ntfy server")
            // The empty fields say what they are for.
            verify(visibleTexts(item("username")).indexOf("User name (empty for an access token)") >= 0,
                   JSON.stringify(visibleTexts(item("username"))))
            verify(visibleTexts(item("password")).indexOf("Access token") >= 0,
                   JSON.stringify(visibleTexts(item("password"))))
            item("url").text = url
            item("username").text = "alice"
            item("password").text = "wrong"
            // Before switching, the page says what a switch costs.
            showsItem("switchWarning")
            click("switchButton")
            // The refusal in plain words by its kind, the daemon's own text below.
            shows("switchResult", "text", "Not switched. The push server did not accept the login. "
                  + "Check the user name and password.", 30000)
            shows("switchDetail", "text", "ntfy refused the login (HTTP 401)")
            noIdleBusyBand("switchBusy")
            compare(ask("DaemonProvider").kind, "autopush")
            compare(JSON.stringify(ask("DaemonTokens")), '["tok-chat"]')
            // The password stays for the user to correct, hidden.
            compare(item("password").echoMode, TextInput.Password)
        }

        function test_the_push_server_row_opens_its_page() {
            var provider = ask("DaemonProvider")
            click("providerRow")
            pushed("providerPage")
            // The hint names the server in use: here the local one the daemon was started with.
            var hint = showsItem("serverHint")
            verify(hint.text.indexOf(provider.autopushUrl) >= 0, hint.text)
        }

        function test_changing_the_user_keeps_the_stored_password() {
            var url = ask("ServerUrl")
            ask("RequireNtfyLogin", [s("Basic " + Qt.btoa("alice:secret"))])
            compare(ask("DaemonSetNtfy", [s(url), s("alice"), s("secret"), b(false)]), "")
            choose("providerMenu")
            pushed("providerPage")
            shows("url", "text", url)
            shows("username", "text", "alice")
            compare(item("password").text, "")
            // The server now wants bob with the same password; the user changes the name only.
            ask("RequireNtfyLogin", [s("Basic " + Qt.btoa("bob:secret"))])
            item("username").text = "bob"
            goesAway("switchWarning")
            click("switchButton")
            // The same server: no app was unregistered.
            shows("switchResult", "text", "Switched.", 30000)
            var provider = ask("DaemonProvider")
            compare(provider.username, "bob")
            compare(provider.hasPassword, true)
        }

        function test_daemon_stops_and_starts() {
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            shows("connectionState", "value", "Online")
            ask("StopDaemon")
            shows("problemTitle", "text", "The push service is not running")
            // No activation here: starting it by a call fails the way a broken install would.
            click("retryButton")
            shows("problemTitle", "text", "The push service cannot be started")
            verify(item("retryButton").text === "Try again")
            // It comes back by itself: the page follows without being asked.
            ask("StartDaemon")
            goesAway("statusProblem")
            shows("connectionState", "value", "Online")
            openApps()
            showsItem("app_tok-chat")
        }

        function test_daemon_not_answering() {
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            shows("connectionState", "value", "Online")
            ask("FreezeDaemon", [b(true)])
            openApps()
            // The list asks again on the way; with no answer the page says so, never "no apps".
            page().manager.refresh()
            shows("problemTitle", "text", "The push service did not answer in time", 15000)
            verify(!findChild(page(), "noApps").visible)
            ask("FreezeDaemon", [b(false)])
            click("retryButton")
            goesAway("appsProblem")
            showsItem("app_tok-chat")
        }

        function test_self_test_shows_each_step() {
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            shows("connectionState", "value", "Online")
            click("selfTestButton")
            shows("selfTestResult", "text", "The test push arrived.", 40000)
            var steps = ["register", "endpoint", "push", "delivery", "unregister"]
            for (var i = 0; i < steps.length; ++i) {
                var step = item("selfTestStep_" + steps[i])
                verify(step.ok, steps[i])
                // In milliseconds: a step of a few ms does not read "0.00 s".
                var texts = visibleTexts(step)
                verify(/^[0-9,]+ ms$/.test(texts[texts.length - 1]), JSON.stringify(texts))
            }
            noIdleBusyBand("selfTestBusy")
            // The test app is gone again; the user's app is untouched.
            compare(JSON.stringify(ask("DaemonTokens")), '["tok-chat"]')
        }

        // Run once per order of events (StartCondition): the daemon ran when the page opened,
        // or started only later, or was too slow to answer then. Each time the page must go on
        // hearing of changes, also after the daemon stopped and started again.
        function test_live_updates_whatever_the_daemon_did_first() {
            var start = ask("StartCondition")
            if (start === "stopped") {
                // Asked at once, and not startable here (no activation): it says so.
                shows("problemTitle", "text", "The push service cannot be started")
                ask("StartDaemon")
            } else if (start === "frozen") {
                shows("problemTitle", "text", "The push service did not answer in time", 15000)
                ask("FreezeDaemon", [b(false)])
                click("retryButton")
            }
            goesAway("statusProblem")
            shows("connectionState", "value", "No apps")
            // Heard without asking: an app registers, the status changes.
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            shows("connectionState", "value", "Online")
            openApps()
            showsItem("app_tok-chat")
            // Stopped and started again: still heard.
            ask("StopDaemon")
            showsItem("appsProblem")
            ask("StartDaemon")
            goesAway("appsProblem")
            showsItem("app_tok-chat")
            ask("RegisterApp", [s("org.example.Notes"), s("tok-notes"), s("Notes")])
            showsItem("app_tok-notes")
            window.pageStack.pop()
            pushed("statusPage")
            shows("activityTotal", "text", "Pushes: 0")
            ask("Push", [s("org.example.Notes"), s("tok-notes"), s("hi")])
            shows("activityTotal", "text", "Pushes: 1")
        }

        function test_removal_waits_for_the_server() {
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Chat")])
            ask("RegisterApp", [s("org.example.Notes"), s("tok-notes"), s("Notes")])
            shows("connectionState", "value", "Online")
            ask("StopServer")
            shows("connectionState", "value", "Connecting")
            openApps()
            var row = showsItem("app_tok-chat")
            longPress(row)
            showsItem("removeMenu").clicked()
            // The removal is made, and waits for the server: the row says so and stays.
            tryVerify(function () {
                return findChild(row, "appDetails").text
                       === "Being removed: the push server is told once it can be reached"
            }, 20000, "the row says it is being removed")
            compare(JSON.stringify(ask("DaemonTokens").sort()), '["tok-chat","tok-notes"]')
            // It has nothing left to offer.
            longPress(row)
            var again = findChild(row, "removeMenu")
            verify(!again || !again.visible, "no Remove for a removal under way")
            window.pageStack.pop()
            pushed("statusPage")
            shows("appsEntryText", "text", "Apps using push: 1")
            // The server is back: the removal is done and the row goes.
            ask("StartServer")
            choose("reconnectMenu")
            openApps()
            goesAway("app_tok-chat", 30000)
            showsItem("app_tok-notes")
        }

        function test_markup_shows_as_text() {
            var markup = "<b>bold</b> <img src='http://127.0.0.1:9/x.png' width=400>"
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("<i>Chat</i>")])
            page().manager.setRecordPayloads(true)
            tryVerify(function () { return page().manager.recordPayloads }, 20000)
            var id = ask("Push", [s("org.example.Chat"), s("tok-chat"), s(markup)])
            openApps()
            var row = showsItem("app_tok-chat")
            tryCompare(findChild(row, "appTitle"), "text", "<i>Chat</i>")
            showsAsPlainText(findChild(row, "appTitle"))
            mouseClick(row)
            pushed("appPage")
            mouseClick(showsItem("push_" + id, 20000))
            pushed("payloadPage")
            showsAsPlainText(shows("payloadText", "text", markup))
        }

        function test_apps_by_their_desktop_names_and_icons() {
            ask("InstallDesktopEntry", [s("org.example.Chat"), s("Chat Pro"), s("png")])
            ask("InstallDesktopEntry", [s("org.example.Mail"), s("<b>Mail</b>"), s("mail-icon")])
            ask("RegisterApp", [s("org.example.Chat"), s("tok-chat"), s("Messages")])
            ask("RegisterApp", [s("org.example.Notes"), s("tok-notes"), s("")])
            ask("RegisterApp", [s("org.example.Mail"), s("tok-mail"), s("")])
            openApps()
            var chat = showsItem("app_tok-chat")
            tryCompare(findChild(chat, "appTitle"), "text", "Chat Pro")
            compare(findChild(chat, "appSubtitle").text, "Messages · org.example.Chat")
            tryCompare(findChild(chat, "appIcon"), "status", Image.Ready)
            // No desktop entry: the D-Bus name, and no icon.
            var notes = showsItem("app_tok-notes")
            compare(findChild(notes, "appTitle").text, "org.example.Notes")
            verify(!findChild(notes, "appSubtitle").visible)
            compare(findChild(notes, "appIcon").width, 0)
            var mail = showsItem("app_tok-mail")
            compare(findChild(mail, "appIcon").source.toString(), "image://theme/mail-icon")
            showsAsPlainText(findChild(mail, "appTitle"))
            // The app's page is headed by its name; one that could be taken for markup gives
            // its place to the D-Bus name.
            mouseClick(chat)
            pushed("appPage")
            compare(page().headerName, "Chat Pro")
            window.pageStack.pop()
            mouseClick(mail)
            pushed("appPage")
            compare(page().headerName, "org.example.Mail")
        }
    }
}
