// A row that can be tapped, long-pressed for its `menu`, and covered by a RemorseItem.
import QtQuick 2.6
import "."

Item {
    id: listItem
    property real contentHeight: Theme.itemSizeSmall
    property var menu
    property bool menuOpen: _menuItem !== null && _menuItem.active
    property bool highlighted: mouse.pressed
    property Item _menuItem: null
    default property alias content: contentArea.data
    signal clicked()
    signal pressAndHold()
    width: parent ? parent.width : 540
    height: contentHeight + (menuOpen ? _menuItem.height : 0)

    Rectangle {
        anchors.fill: contentArea
        color: listItem.highlighted ? Theme.highlightBackgroundColor : "transparent"
    }
    Item {
        id: contentArea
        width: parent.width
        height: listItem.contentHeight
    }
    MouseArea {
        id: mouse
        anchors.fill: contentArea
        onClicked: listItem.clicked()
        onPressAndHold: { listItem.pressAndHold(); if (listItem.menu) listItem.openMenu() }
    }

    function openMenu() {
        if (!_menuItem) {
            _menuItem = (menu.createObject !== undefined) ? menu.createObject(listItem) : menu
            _menuItem.parent = listItem
        }
        _menuItem.y = Qt.binding(function() { return listItem.contentHeight })
        _menuItem.open()
    }
    function closeMenu() { if (_menuItem) _menuItem.close() }
}
