// A label and the chosen item's text; a tap moves to the next item of `menu` (the phone opens the
// menu instead).
import QtQuick 2.6
import "."

Item {
    id: combo
    property string label
    property string description
    property int currentIndex: 0
    property var menu
    readonly property string value: _item(currentIndex) ? _item(currentIndex).text : ""
    readonly property Item currentItem: _item(currentIndex)
    width: parent ? parent.width : 540
    height: Theme.itemSizeSmall + (description ? Theme.fontSizeExtraSmall : 0)
    opacity: enabled ? 1.0 : 0.5

    function _items() {
        var out = []
        if (!menu) return out
        var kids = menu.items !== undefined ? menu.items : menu.children
        for (var i = 0; i < kids.length; ++i) if (kids[i].text !== undefined) out.push(kids[i])
        return out
    }
    function _item(i) { var all = _items(); return i >= 0 && i < all.length ? all[i] : null }

    Row {
        x: Theme.horizontalPageMargin
        y: Theme.paddingLarge
        spacing: Theme.paddingMedium
        Text { text: combo.label; color: Theme.primaryColor; font.pixelSize: Theme.fontSizeMedium }
        Text { text: combo.value; color: Theme.highlightColor; font.pixelSize: Theme.fontSizeMedium }
    }
    Text {
        x: Theme.horizontalPageMargin
        y: Theme.paddingLarge + Theme.fontSizeMedium + Theme.paddingSmall
        text: combo.description
        color: Theme.secondaryColor
        font.pixelSize: Theme.fontSizeExtraSmall
    }
    MouseArea {
        anchors.fill: parent
        enabled: combo.enabled
        onClicked: {
            var n = combo._items().length
            if (n > 0) combo.currentIndex = (combo.currentIndex + 1) % n
        }
    }
    Component.onCompleted: if (menu) menu.visible = false
}
