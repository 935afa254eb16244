// Pushes per hour over the last 24 hours, oldest on the left, as 24 bars.
import QtQuick 2.6
import Sailfish.Silica 1.0

Item {
    id: chart
    property var counts: []
    readonly property int maximum: {
        var m = 0
        for (var i = 0; i < counts.length; ++i) m = Math.max(m, counts[i])
        return m
    }
    width: parent ? parent.width : 0
    height: Theme.itemSizeLarge + axis.height

    Row {
        id: bars
        objectName: "activityBars"
        x: Theme.horizontalPageMargin
        width: chart.width - 2 * Theme.horizontalPageMargin
        height: Theme.itemSizeLarge
        spacing: 2
        Repeater {
            model: 24
            Item {
                readonly property int count: index < chart.counts.length ? chart.counts[index] : 0
                width: (bars.width - 23 * bars.spacing) / 24
                height: bars.height
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: chart.maximum > 0 ? Math.max(count > 0 ? 3 : 1, parent.height * count / chart.maximum) : 1
                    color: count > 0 ? Theme.highlightColor : Theme.rgba(Theme.secondaryColor, 0.4)
                }
            }
        }
    }
    Item {
        id: axis
        anchors.top: bars.bottom
        x: bars.x
        width: bars.width
        height: Theme.fontSizeExtraSmall + Theme.paddingSmall
        Label {
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            //% "24 h ago"
            text: qsTrId("settings-quelmar-la-chart_start")
            color: Theme.secondaryColor
            font.pixelSize: Theme.fontSizeExtraSmall
        }
        Label {
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            //% "now"
            text: qsTrId("settings-quelmar-la-chart_end")
            color: Theme.secondaryColor
            font.pixelSize: Theme.fontSizeExtraSmall
        }
    }
}
