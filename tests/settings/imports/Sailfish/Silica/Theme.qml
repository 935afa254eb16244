// Sizes and colours of a 540x960 phone (pixel ratio 1) in a dark ambience. Not Silica's look:
// enough to lay the pages out and read them.
pragma Singleton
import QtQuick 2.6

QtObject {
    property real pixelRatio: 1.0
    property int paddingSmall: 6
    property int paddingMedium: 12
    property int paddingLarge: 24
    property int horizontalPageMargin: 24
    property int fontSizeTiny: 18
    property int fontSizeExtraSmall: 20
    property int fontSizeSmall: 24
    property int fontSizeMedium: 30
    property int fontSizeLarge: 40
    property int fontSizeExtraLarge: 50
    property int itemSizeExtraSmall: 60
    property int itemSizeSmall: 80
    property int itemSizeMedium: 100
    property int itemSizeLarge: 110
    property int itemSizeExtraLarge: 135
    property color primaryColor: "#ffffff"
    property color secondaryColor: "#a6ffffff"
    property color highlightColor: "#6fd3ff"
    property color secondaryHighlightColor: "#a66fd3ff"
    property color highlightBackgroundColor: "#3a6fd3ff"
    property color errorColor: "#ff6060"
    property color backgroundColor: "#1c2230"

    function rgba(c, opacity) { return Qt.rgba(c.r, c.g, c.b, opacity) }
}
