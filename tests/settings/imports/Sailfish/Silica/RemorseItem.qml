// execute(item, text, callback, timeout): covers the item with the text and a countdown; the
// callback runs when the time is up unless cancelled (a tap on the cover cancels).
import QtQuick 2.6
import "."

Rectangle {
    id: remorse
    property bool pending: timer.running
    property string text
    property var _callback
    property real _left
    color: Theme.highlightBackgroundColor
    visible: pending
    z: 10

    function execute(item, text, callback, timeout) {
        parent = item
        anchors.fill = item
        remorse.text = text
        _callback = callback
        timer.interval = timeout === undefined ? 5000 : timeout
        _left = timer.interval
        timer.restart()
        tick.restart()
    }
    function cancel() { timer.stop(); tick.stop(); _callback = undefined }
    function trigger() { timer.stop(); tick.stop(); var c = _callback; _callback = undefined; if (c) c() }

    Timer { id: timer; onTriggered: remorse.trigger() }
    Timer { id: tick; interval: 1000; repeat: true; running: false; onTriggered: remorse._left -= interval }
    Text {
        anchors { left: parent.left; leftMargin: Theme.horizontalPageMargin; verticalCenter: parent.verticalCenter }
        text: remorse.text + "  " + Math.max(0, Math.ceil(remorse._left / 1000))
        color: Theme.primaryColor
        font.pixelSize: Theme.fontSizeMedium
    }
    MouseArea { anchors.fill: parent; onClicked: remorse.cancel() }
}
