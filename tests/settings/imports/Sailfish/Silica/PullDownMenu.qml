// Hidden until pulled; the tests press its MenuItems (found by objectName) directly.
import QtQuick 2.6

Item {
    property bool busy
    property bool active
    default property alias items: column.data
    width: parent ? parent.width : 0
    height: 0
    visible: active
    Column { id: column; width: parent.width }
}
