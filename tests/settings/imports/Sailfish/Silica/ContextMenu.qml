// Opened by a ListItem (its `menu`) or read by a ComboBox; a MenuItem's click closes it.
import QtQuick 2.6
import "."

Item {
    id: menu
    property bool active
    default property alias items: column.data
    signal closed()
    width: parent ? parent.width : 540
    height: active ? column.height : 0
    visible: active
    Rectangle { anchors.fill: parent; color: Theme.highlightBackgroundColor }
    Column {
        id: column
        width: parent.width
    }
    function open() { active = true }
    function close() { active = false; closed() }
    Component.onCompleted: {
        for (var i = 0; i < column.children.length; ++i) {
            var child = column.children[i]
            if (child.clicked) child.clicked.connect(menu.close)
        }
    }
}
