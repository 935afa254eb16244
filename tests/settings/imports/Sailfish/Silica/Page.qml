import QtQuick 2.6
import "."

Item {
    id: page
    property int status: PageStatus.Inactive
    property bool backNavigation: true
    property int allowedOrientations
    width: parent ? parent.width : 540
    height: parent ? parent.height : 960
}
