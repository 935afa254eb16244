// execute(text, callback, timeout): a band at the top of the page with the text and a countdown;
// the callback runs when the time is up unless cancelled (a tap on the band cancels). Declared
// in a page, as on the phone.
import QtQuick 2.6
import "."

Rectangle {
    id: remorse
    readonly property bool pending: timer.running
    property string text
    signal triggered()
    signal canceled()
    property var _callback
    property real _left
    width: parent ? parent.width : 540
    height: Theme.itemSizeSmall
    color: Theme.highlightBackgroundColor
    visible: pending
    z: 10

    function execute(text, callback, timeout) {
        remorse.text = text
        _callback = callback
        timer.interval = timeout === undefined ? 5000 : timeout
        _left = timer.interval
        timer.restart()
        tick.restart()
    }
    function cancel() { if (!pending) return; timer.stop(); tick.stop(); _callback = undefined; canceled() }
    function trigger() {
        timer.stop(); tick.stop()
        var c = _callback
        _callback = undefined
        triggered()
        if (c) c()
    }

    Timer { id: timer; onTriggered: remorse.trigger() }
    Timer { id: tick; interval: 1000; repeat: true; onTriggered: remorse._left -= interval }
    Text {
        anchors { left: parent.left; leftMargin: Theme.horizontalPageMargin; verticalCenter: parent.verticalCenter }
        text: remorse.text + "  " + Math.max(0, Math.ceil(remorse._left / 1000))
        color: Theme.primaryColor
        font.pixelSize: Theme.fontSizeMedium
    }
    MouseArea { anchors.fill: parent; onClicked: remorse.cancel() }
}
